/*
 * Implements the shared test helpers: scratch folders, whole-file reads and writes, folder
 * listings, a UTF-8 check, substring counting, HOME and provisioning setup, and root-only mounts
 * with a disk filler. Most file helpers pass their UTF-8 paths through native(), so the same calls
 * work on Windows. They take an error_code and report failure through their return value instead
 * of throwing; only TempDir throws, when it cannot make its folder. A TestMount holds either its
 * mount point or the reason it failed. fill_up pairs with a small tmpfs to give a test a full file
 * system.
 */
#include "testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#endif

namespace testutil {

namespace {

// A path of the tests (UTF-8) as the file system library takes it: on
// Windows its narrow strings are in the ANSI code page, so the path goes
// over as wide characters
std::filesystem::path native(const std::string &path)
{
#ifdef _WIN32
	// One UTF-8 byte never yields more than one UTF-16 unit, so size + 1 wide characters always
	// suffice; when the conversion fails, n is 0 and the path comes out empty.
	std::wstring w(path.size() + 1, L'\0');
	const int n =
		MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()),
				    w.data(), int(w.size()));
	w.resize(n > 0 ? size_t(n) : 0);
	return std::filesystem::path(w);
#else
	return std::filesystem::path(path);
#endif
}

}  // namespace

#ifdef _WIN32
// Under the system's temporary folder, with letters outside every ANSI
// code page in the name: every test of the Windows form that uses it
// also shows that such paths work
TempDir::TempDir(const char *tag)
{
	// The serial keeps each TempDir of this process on a fresh name: a name that already exists
	// makes create_directory return false with no error, and the loop tries the next one, while
	// any real error throws.
	static unsigned serial = 0;
	wchar_t tmp[MAX_PATH];
	const DWORD n = GetTempPathW(MAX_PATH, tmp);
	char t[MAX_PATH * 4];
	if (!n || !WideCharToMultiByte(CP_UTF8, 0, tmp, -1, t, sizeof(t),
				       nullptr, nullptr))
		throw std::runtime_error("no temporary folder");
	for (;;) {
		path_ = std::string(t) + tag + "-zo\xc3\xab-\xe6\x97\xa5-" +
			std::to_string(GetCurrentProcessId()) + "-" +
			std::to_string(++serial);
		std::error_code ec;
		if (std::filesystem::create_directory(native(path_), ec))
			break;
		if (ec)
			throw std::runtime_error("cannot create " + path_);
	}
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::remove_all(native(path_), ec);
}
#else
TempDir::TempDir(const char *tag)
{
	std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

TempDir::~TempDir()
{
	// Errors are collected in ec and ignored, so a partly removed tree never throws from the
	// destructor.
	std::error_code ec;
	// folders the tests made unwritable must not stop the clean-up
	for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
	     it != std::filesystem::recursive_directory_iterator();
	     it.increment(ec)) {
		// Each folder gets 0700 before remove_all runs, so one that a test left without write or
		// search permission can still be emptied.
		if (it->is_directory(ec))
			chmod(it->path().c_str(), 0700);
	}
	chmod(path_.c_str(), 0700);
	std::filesystem::remove_all(path_, ec);
}
#endif

std::string read_file(const std::string &path)
{
	std::ifstream f(native(path), std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

bool write_file(const std::string &path, const std::string &data)
{
	std::ofstream f(native(path), std::ios::binary | std::ios::trunc);
	f << data;
	return bool(f);
}

bool exists(const std::string &path)
{
	std::error_code ec;
	return std::filesystem::exists(native(path), ec);
}

bool valid_utf8(const std::string &text)
{
	const auto *p = reinterpret_cast<const unsigned char *>(text.data());
	const size_t n = text.size();
	for (size_t i = 0; i < n;) {
		const unsigned c = p[i];
		size_t len = 1;
		// lo and hi bound the second byte: E0 needs A0..BF (no overlong three-byte form), ED stops
		// at 9F (no surrogates), F0 needs 90..BF (no overlong four-byte form), and F4 stops at 8F
		// (nothing past U+10FFFF); e.g. ED A0 80 fails since A0 > 9F. Lead bytes C0, C1 and F5..FF
		// are refused above.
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
			// The length check comes before any read, so a sequence cut off at the end of the text
			// fails instead of reading past it.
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
	// Searching again from p + 1 rather than p + what.size() counts overlaps: "aa" in "aaa" gives
	// 2.
	for (size_t p = text.find(what); p != std::string::npos;
	     p = text.find(what, p + 1))
		++n;
	return n;
}

void set_home(const std::string &path)
{
#ifdef _WIN32
	// the prefix's roaming folder is %CORVENA_APPDATA%
	// (tests/wine/prepare-prefix)
	SetEnvironmentVariableW(L"CORVENA_APPDATA", native(path).c_str());
#else
	setenv("HOME", path.c_str(), 1);
#endif
}

void keep_provisioning_local(const std::string &home)
{
	const std::string folder = home + "/.corvena-plugin";
	std::error_code ec;
	// The error is ignored, so a folder that already exists is simply reused.
	std::filesystem::create_directory(native(folder), ec);
	// the discard port: nobody serves it on the loopback address
	write_file(folder + "/webapp.conf",
		   "cor_provisioning_host\t127.0.0.1:9\n");
}

void remove_all(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(native(path), ec);
}

int make_dir(const std::string &path)
{
#ifdef _WIN32
	std::error_code ec;
	if (std::filesystem::create_directory(native(path), ec))
		return 0;
	// create_directory returns false without an error when the folder already exists, which is
	// reported as EEXIST to match mkdir.
	return ec ? ec.value() : EEXIST;
#else
	return mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
#endif
}

bool is_folder(const std::string &path)
{
	std::error_code ec;
	return std::filesystem::is_directory(native(path), ec);
}

std::vector<std::string> names_in(const std::string &folder)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (auto it = std::filesystem::directory_iterator(native(folder), ec);
	     it != std::filesystem::directory_iterator(); it.increment(ec)) {
#ifdef _WIN32
		const std::wstring w = it->path().filename().wstring();
		std::string n(w.size() * 4, '\0');
		const int len = WideCharToMultiByte(
			CP_UTF8, 0, w.data(), int(w.size()), n.data(),
			int(n.size()), nullptr, nullptr);
		n.resize(len > 0 ? size_t(len) : 0);
		names.push_back(n);
#else
		names.push_back(it->path().filename().string());
#endif
	}
	return names;
}

#ifdef _WIN32
// no mounts on Windows: the tests that need one skip
TestMount TestMount::tmpfs(const std::string &, size_t)
{
	TestMount m;
	m.error_ = "no file system mounts on Windows";
	return m;
}

TestMount TestMount::read_only(const std::string &folder)
{
	return tmpfs(folder, 0);
}

void TestMount::unmount()
{
	at_.clear();
}

bool fill_up(const std::string &)
{
	return false;
}
#else

TestMount TestMount::tmpfs(const std::string &folder, size_t bytes)
{
	TestMount m;
	const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
	// Without root this fails; error_ then holds the reason and at_ stays empty, so mounted() is
	// false.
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
	// The read-only flag only takes effect by remounting the bind, so it is done in two steps; if
	// the remount fails, the bind made just before is undone.
	if (mount(nullptr, folder.c_str(), nullptr,
		  MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
		m.error_ = std::string("read-only remount: ") + strerror(errno);
		m.unmount();
	}
	return m;
}

void TestMount::unmount()
{
	// MNT_DETACH unmounts lazily, so files a test still holds open do not make this fail.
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
	// Pieces halve from 64 KiB down to 1 byte, so after ENOSPC at one size the smaller writes use
	// up the space still left; full records that ENOSPC was seen, and any other failure or a
	// zero-length write just moves on to the next size.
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

#endif

}  // namespace testutil
