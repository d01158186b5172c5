#include "testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testutil {

TempDir::TempDir(const char *tag)
{
	std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

TempDir::~TempDir()
{
	std::error_code ec;
	// folders the tests made unwritable must not stop the clean-up
	for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
	     it != std::filesystem::recursive_directory_iterator();
	     it.increment(ec)) {
		if (it->is_directory(ec))
			chmod(it->path().c_str(), 0700);
	}
	chmod(path_.c_str(), 0700);
	std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

bool write_file(const std::string &path, const std::string &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << data;
	return bool(f);
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

int count_of(const std::string &text, const std::string &what)
{
	if (what.empty())
		return 0;
	int n = 0;
	for (size_t p = text.find(what); p != std::string::npos;
	     p = text.find(what, p + 1))
		++n;
	return n;
}

void set_home(const std::string &path)
{
	setenv("HOME", path.c_str(), 1);
}

void keep_provisioning_local(const std::string &home)
{
	const std::string folder = home + "/.corvena-plugin";
	mkdir(folder.c_str(), 0700);
	// the discard port: nobody serves it on the loopback address
	write_file(folder + "/webapp.conf",
		   "cor_provisioning_host\t127.0.0.1:9\n");
}

void remove_all(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

}  // namespace testutil
