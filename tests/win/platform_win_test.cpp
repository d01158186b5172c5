// The Windows form of the platform layer and the engine's Windows
// changes, called directly under wine: files replaced whole by UTF-8
// paths of any letters, renames, the leftovers of killed writers, reads
// of regular files only, log files shared for reading only, the
// exclusive listener, shutting a connection down by its socket, the
// software string, the engine's file functions, error texts and socket
// table.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <algorithm>
#include <string>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "core/base/platform.h"
#include "core/base/platform_win.h"
#include "win_files.h"
#include "core/config/corconf.h"

namespace {

using wintest::put;
using wintest::read_all;
using wintest::wide;

bool exists(const std::string &path)
{
	return GetFileAttributesW(wide(path).c_str()) !=
	       INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> names_in(const std::string &folder)
{
	std::vector<std::string> names;
	WIN32_FIND_DATAW fd;
	const HANDLE h = FindFirstFileW(wide(folder + "\\*").c_str(), &fd);
	if (h == INVALID_HANDLE_VALUE)
		return names;
	do {
		char name[MAX_PATH * 4];
		WideCharToMultiByte(CP_UTF8, 0, fd.cFileName, -1, name,
				    sizeof(name), nullptr, nullptr);
		if (strcmp(name, ".") && strcmp(name, ".."))
			names.emplace_back(name);
	} while (FindNextFileW(h, &fd));
	FindClose(h);
	return names;
}

void remove_tree(const std::wstring &w)
{
	WIN32_FIND_DATAW fd;
	const HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
	if (h != INVALID_HANDLE_VALUE) {
		do {
			const std::wstring n = fd.cFileName;
			if (n == L"." || n == L"..")
				continue;
			if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
				remove_tree(w + L"\\" + n);
			else
				DeleteFileW((w + L"\\" + n).c_str());
		} while (FindNextFileW(h, &fd));
		FindClose(h);
	}
	RemoveDirectoryW(w.c_str());
}

// A fresh folder whose name holds letters outside every ANSI code page
class WinPlatform : public ::testing::Test {
protected:
	void SetUp() override
	{
		wchar_t tmp[MAX_PATH];
		ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
		char t[MAX_PATH * 4];
		WideCharToMultiByte(CP_UTF8, 0, tmp, -1, t, sizeof(t), nullptr,
				    nullptr);
		dir = std::string(t) +
		      "corvena-zo\xc3\xab-\xe6\x97\xa5\xe6\x9c\xac-" +
		      std::to_string(GetCurrentProcessId()) + "-" +
		      std::to_string(GetTickCount64());
		ASSERT_TRUE(CreateDirectoryW(wide(dir).c_str(), nullptr))
			<< dir;
	}
	void TearDown() override { remove_tree(wide(dir)); }
	std::string at(const std::string &name) const
	{
		return dir + "\\" + name;
	}

	std::string dir;
};

TEST_F(WinPlatform, StoredFilesAreReplacedWholeByTheirBytes)
{
	const std::string path = at("contacts.json");
	// bytes as given: no carriage return added, zero bytes kept
	const std::string first("one\nline\0x", 10);
	ASSERT_EQ(0,
		  corplat_write_file(path.c_str(), first.data(), first.size()));
	EXPECT_EQ(first, read_all(path));

	// while another open holds the old file, Windows refuses to rename
	// over it: the save fails, the old file stays whole and no new file
	// is left behind (the next save writes it)
	int reader = -1;
	ASSERT_EQ(0,
		  corplat_open_regular(path.c_str(), true, &reader, nullptr));
	const std::string second = "{\"z\":\"zo\xc3\xab\"}\n";
	const int held =
		corplat_write_file(path.c_str(), second.data(), second.size());
	char old[16];
	size_t got = 0;
	EXPECT_EQ(0, corplat_read(reader, old, sizeof(old), &got));
	EXPECT_EQ(first, std::string(old, got));
	corplat_close(reader);
	if (held) {
		EXPECT_EQ(first, read_all(path));
		EXPECT_EQ(1u, names_in(dir).size());
	}
	EXPECT_EQ(0, corplat_write_file(path.c_str(), second.data(),
					second.size()));
	EXPECT_EQ(second, read_all(path));

	EXPECT_EQ(0, corplat_write_file(at("empty").c_str(), "", 0));
	EXPECT_EQ("", read_all(at("empty")));

	// nothing else is left in the folder
	auto names = names_in(dir);
	std::sort(names.begin(), names.end());
	EXPECT_EQ((std::vector<std::string>{"contacts.json", "empty"}), names);

	// a folder that does not exist: an error, nothing written
	EXPECT_EQ(ENOENT, corplat_write_file(at("no\\such").c_str(), "x", 1));
	EXPECT_EQ(EINVAL, corplat_write_file("bad\xff", "x", 1));
}

TEST_F(WinPlatform, RenamesReplaceOrRefuseAsAsked)
{
	ASSERT_TRUE(put(at("a"), "A"));
	ASSERT_TRUE(put(at("b"), "B"));

	EXPECT_EQ(EEXIST,
		  corplat_rename_noreplace(at("a").c_str(), at("b").c_str()));
	EXPECT_EQ("A", read_all(at("a")));
	EXPECT_EQ("B", read_all(at("b")));

	EXPECT_EQ(0,
		  corplat_rename_noreplace(at("a").c_str(), at("c").c_str()));
	EXPECT_FALSE(exists(at("a")));
	EXPECT_EQ("A", read_all(at("c")));

	EXPECT_EQ(0, corplat_rename(at("c").c_str(), at("b").c_str()));
	EXPECT_EQ("A", read_all(at("b")));
	EXPECT_EQ(ENOENT, corplat_rename(at("c").c_str(), at("b").c_str()));

	EXPECT_EQ(0, corplat_remove(at("b").c_str()));
	EXPECT_EQ(ENOENT, corplat_remove(at("b").c_str()));
}

TEST_F(WinPlatform, LeftoversOfKilledWritersGoOthersStay)
{
	ASSERT_TRUE(put(at("accounts.json.corvena-partial.abc123"), "dead"));
	ASSERT_TRUE(put(at("accounts.json.corvena-partial.toolong1"), "keep"));
	ASSERT_TRUE(put(at("accounts.json"), "keep"));
	ASSERT_TRUE(CreateDirectoryW(
		wide(at("x.corvena-partial.folder")).c_str(), nullptr));

	// a writer still at work holds its new file open, unshared
	const HANDLE busy = CreateFileW(
		wide(at("options.json.corvena-partial.zz9zz9")).c_str(),
		GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
		FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(INVALID_HANDLE_VALUE, busy);

	EXPECT_EQ(1u, corplat_remove_stale_writes(dir.c_str()));
	EXPECT_FALSE(exists(at("accounts.json.corvena-partial.abc123")));
	EXPECT_TRUE(exists(at("accounts.json.corvena-partial.toolong1")));
	EXPECT_TRUE(exists(at("accounts.json")));
	EXPECT_TRUE(exists(at("x.corvena-partial.folder")));
	EXPECT_TRUE(exists(at("options.json.corvena-partial.zz9zz9")));
	CloseHandle(busy);

	EXPECT_EQ(1u, corplat_remove_stale_writes(dir.c_str()));
	EXPECT_EQ(0u, corplat_remove_stale_writes(at("missing").c_str()));
}

TEST_F(WinPlatform, OnlyRegularFilesAreReadUpToABound)
{
	ASSERT_TRUE(put(at("file"), "12345"));
	ASSERT_TRUE(CreateDirectoryW(wide(at("folder")).c_str(), nullptr));

	struct Case {
		const char *name;
		int err;
	} cases[] = {
		{"file", 0},
		{"folder", kCorplatNotRegular},
		{"missing", ENOENT},
	};
	for (const auto &c : cases) {
		int fd = -1;
		unsigned long long size = 0;
		EXPECT_EQ(c.err, corplat_open_regular(at(c.name).c_str(), false,
						      &fd, &size))
			<< c.name;
		if (!c.err) {
			EXPECT_EQ(5u, size);
			char buf[8];
			size_t got = 0;
			EXPECT_EQ(0, corplat_read(fd, buf, sizeof(buf), &got));
			EXPECT_EQ("12345", std::string(buf, got));
			corplat_close(fd);
		}
	}

	struct mbuf *mb = mbuf_alloc(16);
	ASSERT_NE(nullptr, mb);
	EXPECT_EQ(0, corplat_read_file(mb, at("file").c_str(), 5));
	EXPECT_EQ(5u, mb->end);
	EXPECT_EQ(EFBIG, corplat_read_file(mb, at("file").c_str(), 4));
	EXPECT_EQ(5u, mb->end);

	// a file another program opened sharing nothing: held, not read
	const HANDLE h =
		CreateFileW(wide(at("file")).c_str(), GENERIC_READ, 0, nullptr,
			    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(INVALID_HANDLE_VALUE, h);
	EXPECT_EQ(kCorplatHeld, corplat_read_file(mb, at("file").c_str(), 5));
	EXPECT_EQ(5u, mb->end);
	CloseHandle(h);
	EXPECT_EQ(0, corplat_read_file(mb, at("file").c_str(), 5));
	mem_deref(mb);
}

TEST_F(WinPlatform, LogFilesAreSharedForReadingOnly)
{
	const std::string path = at("corvena.0.log");
	ASSERT_TRUE(put(path, "earlier run\n"));
	EXPECT_FALSE(corplat_log_held(path.c_str()));
	EXPECT_EQ(CorplatLogState::free, corplat_log_state(path.c_str()));

	// a file that is there is never made anew
	FILE *f = nullptr;
	EXPECT_EQ(EEXIST, corplat_log_open(&f, path.c_str(), false, nullptr));
	EXPECT_EQ("earlier run\n", read_all(path));
	ASSERT_EQ(0, DeleteFileW(wide(path).c_str()) ? 0 : 1);

	ASSERT_EQ(0, corplat_log_open(&f, path.c_str(), false, nullptr));
	EXPECT_TRUE(corplat_log_held(path.c_str()));
	EXPECT_EQ(CorplatLogState::held, corplat_log_state(path.c_str()));
	fputs("first\n", f);
	fflush(f);

	// a second engine is refused and changes nothing
	FILE *g = nullptr;
	EXPECT_EQ(EBUSY, corplat_log_open(&g, path.c_str(), true, nullptr));
	EXPECT_EQ(nullptr, g);
	// a reader is welcome, and the text stream wrote CR LF
	EXPECT_EQ("first\r\n", read_all(path));

	fclose(f);
	EXPECT_FALSE(corplat_log_held(path.c_str()));
	unsigned long long size = 0;
	ASSERT_EQ(0, corplat_log_open(&g, path.c_str(), true, &size));
	EXPECT_EQ(7u, size);
	fputs("second\n", g);
	fclose(g);
	EXPECT_EQ("first\r\nsecond\r\n", read_all(path));

	ASSERT_TRUE(CreateDirectoryW(wide(at("dir.log")).c_str(), nullptr));
	EXPECT_NE(0,
		  corplat_log_open(&g, at("dir.log").c_str(), true, nullptr));
	EXPECT_NE(0,
		  corplat_log_open(&g, at("dir.log").c_str(), false, nullptr));
}

class WinSockets : public ::testing::Test {
protected:
	void SetUp() override
	{
		WSADATA wsa;
		ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
	}
	void TearDown() override { WSACleanup(); }
};

TEST_F(WinSockets, ListenerIsExclusiveAndNonBlocking)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	corplat_socket s = INVALID_SOCKET;
	ASSERT_EQ(0, corplat_listen_socket(&a, sizeof(a), &s));
	int len = sizeof(a);
	ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));

	// a second listener, even one asking to reuse the address, fails
	corplat_socket t = INVALID_SOCKET;
	EXPECT_NE(0, corplat_listen_socket(&a, sizeof(a), &t));
	const SOCKET r = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	const BOOL one = TRUE;
	setsockopt(r, SOL_SOCKET, SO_REUSEADDR,
		   reinterpret_cast<const char *>(&one), sizeof(one));
	EXPECT_NE(0, bind(r, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
	closesocket(r);

	// nobody connecting: accept does not wait
	EXPECT_EQ(INVALID_SOCKET, accept(s, nullptr, nullptr));
	EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());

	// shutting the sending side: the peer reads what came, then the end
	const SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
	SOCKET srv = INVALID_SOCKET;
	for (int i = 0; i < 1000 && srv == INVALID_SOCKET; ++i) {
		srv = accept(s, nullptr, nullptr);
		if (srv == INVALID_SOCKET)
			Sleep(5);
	}
	ASSERT_NE(INVALID_SOCKET, srv);
	u_long nb = 0;
	ioctlsocket(srv, FIONBIO, &nb);
	ASSERT_EQ(2, send(srv, "hi", 2, 0));
	EXPECT_EQ(0, corplat_socket_shutdown(srv, true));
	char buf[8];
	EXPECT_EQ(2, recv(c, buf, sizeof(buf), 0));
	EXPECT_EQ(0, recv(c, buf, sizeof(buf), 0));
	EXPECT_EQ(0, corplat_socket_shutdown(srv, false));
	EXPECT_EQ(EBADF, corplat_socket_shutdown(INVALID_SOCKET, false));

	closesocket(srv);
	closesocket(c);
	closesocket(s);

	EXPECT_TRUE(corplat_ip_literal("127.0.0.1", 9, false));
	EXPECT_TRUE(corplat_ip_literal("::1", 3, true));
	EXPECT_FALSE(corplat_ip_literal("fe80::1%1", 9, true));
	EXPECT_FALSE(corplat_ip_literal("localhost", 9, false));
}

// A connection shut down for a stop ends for its owner as soon as the
// peer answers by closing, as a browser does: select reports the socket
// readable and recv its end (a receiving side shut down would never be
// reported, and the stop would wait for its guard)
TEST_F(WinSockets, AShutDownConnectionSeesThePeersClose)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	corplat_socket s = INVALID_SOCKET;
	ASSERT_EQ(0, corplat_listen_socket(&a, sizeof(a), &s));
	int len = sizeof(a);
	ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &len));
	u_long nb = 0;
	ioctlsocket(s, FIONBIO, &nb);

	const SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)));
	const SOCKET srv = accept(s, nullptr, nullptr);
	ASSERT_NE(INVALID_SOCKET, srv);

	EXPECT_EQ(0, corplat_socket_shutdown(srv, false));
	// the peer reads the end and closes
	char buf[8];
	EXPECT_EQ(0, recv(c, buf, sizeof(buf), 0));
	closesocket(c);

	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(srv, &rd);
	timeval bound = {30, 0};  // only bounds a hang
	EXPECT_EQ(1, select(0, &rd, nullptr, nullptr, &bound));
	EXPECT_TRUE(FD_ISSET(srv, &rd));
	EXPECT_EQ(0, recv(srv, buf, sizeof(buf), 0));

	closesocket(srv);
	closesocket(s);
}

TEST(WinSystem, SoftwareStringFolderAndTexts)
{
	EXPECT_STREQ("\\", CORPLAT_SEP);
	EXPECT_NE(nullptr, strstr(corconf_software(), " (x86_64/Windows)"))
		<< corconf_software();

	char os[32];
	ASSERT_EQ(0, corplat_os_name(os, sizeof(os)));
	EXPECT_STREQ("Windows", os);

	struct tm tm = {};
	EXPECT_EQ(0, corplat_localtime(&tm));
	EXPECT_GE(tm.tm_year, 120);

	// the roaming application-data folder, as the shell names it
	char home[512];
	ASSERT_EQ(0, corplat_gethome(home, sizeof(home)));
	PWSTR w = nullptr;
	ASSERT_EQ(S_OK, SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0,
					     nullptr, &w));
	char expect[512];
	WideCharToMultiByte(CP_UTF8, 0, w, -1, expect, sizeof(expect), nullptr,
			    nullptr);
	CoTaskMemFree(w);
	EXPECT_STREQ(expect, home);

	char secret[] = "hunter2";
	corplat_wipe(secret, sizeof(secret));
	for (char c : secret)
		EXPECT_EQ(0, c);
}

TEST(WinEngine, ErrorTextsSayWhatHappened)
{
	struct Case {
		int code;
		const char *text;
	} cases[] = {
		{WSAECONNREFUSED, "Connection refused [10061]"},
		{WSAEADDRINUSE, "Address already in use [10048]"},
		{WSAETIMEDOUT, "Connection timed out [10060]"},
		{WSAECONNRESET, "Connection reset by peer [10054]"},
		{ECONNREFUSED, "Connection refused ["},
		{ETIMEDOUT, "Connection timed out ["},
		{ENOENT, "No such file or directory [2]"},
	};
	for (const auto &c : cases) {
		char buf[128];
		re_snprintf(buf, sizeof(buf), "%m", c.code);
		EXPECT_EQ(0, strncmp(buf, c.text, strlen(c.text)))
			<< c.code << ": " << buf;
	}
}

TEST_F(WinPlatform, EngineFileFunctionsTakeAnyLetters)
{
	const std::string sub = at("zo\xc3\xab");
	EXPECT_FALSE(fs_isdir(sub.c_str()));
	ASSERT_EQ(0, fs_mkdir(sub.c_str(), 0700));
	EXPECT_TRUE(fs_isdir(sub.c_str()));

	const std::string conf = sub + "\\config";
	ASSERT_TRUE(put(conf, "sip_listen\t127.0.0.1:5060\r\n"));
	EXPECT_TRUE(fs_isfile(conf.c_str()));

	struct conf *c = nullptr;
	ASSERT_EQ(0, conf_alloc(&c, conf.c_str()));
	struct pl v;
	ASSERT_EQ(0, conf_get(c, "sip_listen", &v));
	EXPECT_EQ(0, pl_strcmp(&v, "127.0.0.1:5060"));
	mem_deref(c);

	struct mbuf *mb = nullptr;
	ASSERT_EQ(0, conf_loadfile(&mb, conf.c_str()));
	mem_deref(mb);

	FILE *f = nullptr;
	ASSERT_EQ(0, fs_fopen(&f, (sub + "\\uuid").c_str(), "w"));
	fclose(f);
	EXPECT_TRUE(exists(sub + "\\uuid"));

	const int fd = fs_open(conf.c_str(), _O_RDONLY, 0);
	ASSERT_GE(fd, 0);
	_close(fd);
}

// The engine thread's raise: named, and above the normal threads (the
// priority Windows keeps for it; wine keeps it too, without carrying it
// out)
TEST(WinThread, AMediaThreadIsNamedAndAboveNormal)
{
	int err = -1, prio = 0;
	std::wstring name;
	std::thread t([&] {
		err = corplat_media_thread("corvena");
		prio = GetThreadPriority(GetCurrentThread());
		using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
		const auto get = reinterpret_cast<GetDescription>(
			reinterpret_cast<void *>(GetProcAddress(
				GetModuleHandleW(L"kernel32.dll"),
				"GetThreadDescription")));
		PWSTR w = nullptr;
		if (get && SUCCEEDED(get(GetCurrentThread(), &w)) && w) {
			name = w;
			LocalFree(w);
		}
	});
	t.join();
	EXPECT_EQ(0, err);
	EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, prio);
	EXPECT_EQ(L"corvena", name);
	EXPECT_EQ(THREAD_PRIORITY_NORMAL,
		  GetThreadPriority(GetCurrentThread()));
}

// The engine's socket table holds as many sockets as on Linux
TEST(WinEngine, SocketTableHoldsHundreds)
{
	ASSERT_EQ(0, libre_init());
	std::vector<struct udp_sock *> socks;
	struct sa local;
	sa_set_str(&local, "127.0.0.1", 0);
	int err = 0;
	for (int i = 0; i < 300 && !err; ++i) {
		struct udp_sock *us = nullptr;
		err = udp_listen(
			&us, &local,
			[](const struct sa *, struct mbuf *, void *) {},
			nullptr);
		if (!err)
			socks.push_back(us);
	}
	EXPECT_EQ(0, err) << socks.size() << " sockets";
	EXPECT_EQ(300u, socks.size());
	for (auto *us : socks)
		mem_deref(us);
	libre_close();
}

}  // namespace
