#include "testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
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

bool valid_utf8(const std::string &text)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	const size_t n = text.size();
	for (size_t i = 0; i < n;) {
		const unsigned c = p[i];
		size_t len = 1;
		unsigned lo = 0x80, hi = 0xbf;
		if (c >= 0x80) {
			if (c >= 0xc2 && c <= 0xdf)
				len = 2;
			else if (c >= 0xe0 && c <= 0xef)
				len = 3;
			else if (c >= 0xf0 && c <= 0xf4)
				len = 4;
			else
				return false;
			if (c == 0xe0)
				lo = 0xa0;
			if (c == 0xed)
				hi = 0x9f;
			if (c == 0xf0)
				lo = 0x90;
			if (c == 0xf4)
				hi = 0x8f;
			if (i + len > n || p[i + 1] < lo || p[i + 1] > hi)
				return false;
			for (size_t k = 2; k < len; ++k)
				if ((p[i + k] & 0xc0) != 0x80)
					return false;
		}
		i += len;
	}
	return true;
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

TestMount TestMount::tmpfs(const std::string &folder, size_t bytes)
{
	TestMount m;
	const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
	if (mount("tmpfs", folder.c_str(), "tmpfs", 0, opts.c_str()) != 0)
		m.error_ = std::string("mount tmpfs: ") + strerror(errno);
	else
		m.at_ = folder;
	return m;
}

TestMount TestMount::read_only(const std::string &folder)
{
	TestMount m;
	if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) !=
	    0) {
		m.error_ = std::string("bind mount: ") + strerror(errno);
		return m;
	}
	m.at_ = folder;
	if (mount(nullptr, folder.c_str(), nullptr,
		  MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
		m.error_ = std::string("read-only remount: ") + strerror(errno);
		m.unmount();
	}
	return m;
}

void TestMount::unmount()
{
	if (!at_.empty())
		umount2(at_.c_str(), MNT_DETACH);
	at_.clear();
}

bool fill_up(const std::string &folder)
{
	const std::string path = folder + "/filler";
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	if (fd < 0)
		return false;
	const std::string chunk(65536, 'f');
	bool full = false;
	for (size_t piece = chunk.size(); piece >= 1; piece /= 2) {
		for (;;) {
			const ssize_t n = write(fd, chunk.data(), piece);
			if (n < 0 && errno == ENOSPC) {
				full = true;
				break;
			}
			if (n <= 0)
				break;
		}
		if (piece == 1)
			break;
	}
	close(fd);
	return full;
}

}  // namespace testutil
