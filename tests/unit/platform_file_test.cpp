// The platform layer's file primitives, called directly: reading only
// regular files without blocking, reading and closing them, renames that
// never replace and those that do, numeric address texts, wiping, the
// removal of new files that a killed host left behind, and the store
// lock. Also cross-built
// for Windows (tests/win), where what needs links, FIFOs or fork is left
// out (tests/win/platform_win_test.cpp has the Windows forms).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "testutil.h"

#include <re.h>

namespace {

using testutil::exists;
using testutil::read_file;
using testutil::write_file;

class PlatformFiles : public ::testing::Test {
protected:
	testutil::TempDir dir{"platform-files"};
	std::string at(const std::string &name) const { return dir / name; }
};

#ifndef _WIN32
TEST_F(PlatformFiles, OnlyRegularFilesAreOpenedAndNoneWaits)
{
	ASSERT_TRUE(write_file(at("file"), "12345"));
	ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0600));
	ASSERT_EQ(0, symlink("/dev/zero", at("zero").c_str()));
	ASSERT_EQ(0, symlink(at("file").c_str(), at("link").c_str()));
	ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));
	ASSERT_EQ(0, mkdir(at("folder").c_str(), 0700));

	struct Case {
		const char *name;
		bool follow;
		int err;
	} cases[] = {
		{"file", true, 0},
		{"file", false, 0},
		{"link", true, 0},
		{"link", false, ELOOP},
		{"fifo", true, kCorplatNotRegular},
		{"zero", true, kCorplatNotRegular},
		{"zero", false, ELOOP},
		{"folder", true, kCorplatNotRegular},
		{"dangling", true, ENOENT},
		{"missing", true, ENOENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) +
			     (c.follow ? "" : " (no links)"));
		int fd = -1;
		unsigned long long size = 0;
		EXPECT_EQ(c.err, corplat_open_regular(at(c.name).c_str(),
						      c.follow, &fd, &size));
		if (!c.err) {
			EXPECT_EQ(5u, size);
			EXPECT_GE(fd, 0);
			close(fd);
		}
	}
}

TEST_F(PlatformFiles, ReadingIsBoundedAndAddsNothingOnFailure)
{
	ASSERT_TRUE(write_file(at("ten"), "0123456789"));
	ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0600));
	ASSERT_EQ(0, symlink("/dev/zero", at("zero").c_str()));
	struct Case {
		const char *name;
		size_t max;
		int err;
	} cases[] = {
		{"ten", 10, 0},
		{"ten", 9, EFBIG},
		{"fifo", 100, kCorplatNotRegular},
		{"zero", 1u << 20, kCorplatNotRegular},
		{"missing", 100, ENOENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max));
		Ref<struct mbuf> mb(mbuf_alloc(4));
		ASSERT_EQ(0, mbuf_write_str(mb.get(), "head"));
		EXPECT_EQ(c.err, corplat_read_file(mb.get(), at(c.name).c_str(),
						   c.max));
		EXPECT_EQ(c.err ? "head" : "head0123456789",
			  std::string(reinterpret_cast<char *>(mb->buf),
				      mb->end));
	}
}

#endif  // !_WIN32

TEST_F(PlatformFiles, ARenameNeverReplaces)
{
	ASSERT_TRUE(write_file(at("a"), "a"));
	ASSERT_TRUE(write_file(at("b"), "b"));
	EXPECT_EQ(EEXIST,
		  corplat_rename_noreplace(at("a").c_str(), at("b").c_str()));
	EXPECT_EQ("a", read_file(at("a")));
	EXPECT_EQ("b", read_file(at("b")));
	EXPECT_EQ(0,
		  corplat_rename_noreplace(at("a").c_str(), at("c").c_str()));
	EXPECT_FALSE(exists(at("a")));
	EXPECT_EQ("a", read_file(at("c")));
	EXPECT_EQ(ENOENT,
		  corplat_rename_noreplace(at("a").c_str(), at("d").c_str()));
}

TEST_F(PlatformFiles, ARenameReplaces)
{
	ASSERT_TRUE(write_file(at("a"), "a"));
	ASSERT_TRUE(write_file(at("b"), "b"));
	EXPECT_EQ(0, corplat_rename(at("a").c_str(), at("b").c_str()));
	EXPECT_FALSE(exists(at("a")));
	EXPECT_EQ("a", read_file(at("b")));
	EXPECT_EQ(ENOENT, corplat_rename(at("a").c_str(), at("c").c_str()));
	EXPECT_FALSE(exists(at("c")));
	EXPECT_EQ(EINVAL, corplat_rename(nullptr, at("c").c_str()));
}

TEST_F(PlatformFiles, AnOpenFileIsReadPieceByPieceToItsEnd)
{
	ASSERT_TRUE(write_file(at("file"), "12345"));
	int fd = -1;
	ASSERT_EQ(0, corplat_open_regular(at("file").c_str(), false, &fd,
					  nullptr));

	char buf[4];
	size_t got = 99;
	EXPECT_EQ(0, corplat_read(fd, buf, sizeof(buf), &got));
	EXPECT_EQ("1234", std::string(buf, got));
	EXPECT_EQ(0, corplat_read(fd, buf, sizeof(buf), &got));
	EXPECT_EQ("5", std::string(buf, got));
	EXPECT_EQ(0, corplat_read(fd, buf, sizeof(buf), &got));
	EXPECT_EQ(0u, got);
	EXPECT_EQ(EINVAL, corplat_read(fd, buf, sizeof(buf), nullptr));
	corplat_close(fd);

	// a closed descriptor gives the read's error
	EXPECT_EQ(EBADF, corplat_read(fd, buf, sizeof(buf), &got));
}

TEST(PlatformNet, NumericAddressTextsAreTheSystemsOwn)
{
	struct Case {
		std::string text;
		bool ipv6;
		bool ok;
	} cases[] = {
		{"127.0.0.1", false, true},
		{"10.1.2.3", false, true},
		{"127.1", false, false},
		{"0x7f.0.0.1", false, false},
		{"127.0.0.1 ", false, false},
		{"", false, false},
		{"::1", false, false},
		{"::1", true, true},
		{"fe80::1", true, true},
		{"::ffff:1.2.3.4", true, true},
		{"1.2.3.4", true, false},
		{"fe80::1%lo", true, false},
		{"evil", true, false},
		{"", true, false},
		{"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text + (c.ipv6 ? " (IPv6)" : ""));
		EXPECT_EQ(c.ok, corplat_ip_literal(c.text.data(), c.text.size(),
						   c.ipv6));
	}
	EXPECT_FALSE(corplat_ip_literal(nullptr, 0, false));
}

TEST(PlatformMemory, AWipeClearsExactlyTheBytesNamed)
{
	char buf[16];
	memset(buf, 'x', sizeof(buf));
	corplat_wipe(buf + 2, 8);
	EXPECT_EQ(std::string("xx") + std::string(8, '\0') + "xxxxxx",
		  std::string(buf, sizeof(buf)));
	corplat_wipe(nullptr, 4);  // nothing to clear
	corplat_wipe(buf, 0);
	EXPECT_EQ('x', buf[0]);
}

#ifndef _WIN32
// The engine thread's raise: the thread's own nice value, the process's
// other threads left as they were; a system that refuses says EPERM and
// changes nothing
TEST(PlatformThread, AMediaThreadRunsAboveTheNormalOnes)
{
	const int before = getpriority(PRIO_PROCESS, 0);
	int err = -1, nice_after = 0;
	std::thread t([&] {
		err = corplat_media_thread("corvena");
		nice_after =
			getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
	});
	t.join();
	if (err == EPERM)
		EXPECT_EQ(before, nice_after);
	else {
		EXPECT_EQ(0, err);
		EXPECT_EQ(-10, nice_after);
	}
	EXPECT_EQ(before,
		  getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
}
#endif  // !_WIN32

#ifndef _WIN32
// A host killed while it wrote a file leaves the new file behind; the
// next start removes it. One still held by a running writer (another
// engine's) stays, and so does every other name.
TEST_F(PlatformFiles, NewFilesOfKilledWritersAreRemoved)
{
	const std::string stale1 = at("contacts.json.corvena-partial.a1B2c3");
	const std::string stale2 = at("config.corvena-partial.zzzzzz");
	ASSERT_TRUE(write_file(stale1, "{\"half"));
	ASSERT_TRUE(write_file(stale2, ""));
	const char *kept[] = {
		"contacts.json",
		"contacts.json.broken",
		"contacts.json.broken.1",
		"x.corvena-partial.abc",
		"x.corvena-partial.abcdefg",
		".corvena-partial.abcdef",
		"contacts.json.A1b2C3",
	};
	for (const char *k : kept)
		ASSERT_TRUE(write_file(at(k), "keep"));
	ASSERT_EQ(0, mkdir(at("d.corvena-partial.qwerty").c_str(), 0700));
	ASSERT_EQ(0, symlink(at("contacts.json").c_str(),
			     at("l.corvena-partial.qwerty").c_str()));

	// a writer that is still at work: a child holding its new file's lock
	const std::string live = at("options.json.corvena-partial.LIVE01");
	int ready[2];
	ASSERT_EQ(0, pipe(ready));
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const int fd = open(live.c_str(), O_WRONLY | O_CREAT, 0600);
		flock(fd, LOCK_EX);
		(void)!write(ready[1], "x", 1);
		pause();
		_exit(0);
	}
	char c;
	ASSERT_EQ(1, read(ready[0], &c, 1));

	EXPECT_EQ(2u, corplat_remove_stale_writes(dir.path().c_str()));
	EXPECT_FALSE(exists(stale1));
	EXPECT_FALSE(exists(stale2));
	EXPECT_TRUE(exists(live));
	for (const char *k : kept)
		EXPECT_EQ("keep", read_file(at(k))) << k;
	EXPECT_TRUE(exists(at("d.corvena-partial.qwerty")));
	struct stat st;
	EXPECT_EQ(0, lstat(at("l.corvena-partial.qwerty").c_str(), &st));

	// killed: its file is stale now
	kill(child, SIGKILL);
	int status;
	ASSERT_EQ(child, waitpid(child, &status, 0));
	EXPECT_EQ(1u, corplat_remove_stale_writes(dir.path().c_str()));
	EXPECT_FALSE(exists(live));
	close(ready[0]);
	close(ready[1]);
}
#endif  // !_WIN32

// The store lock has one holder at a time, also two in one process (each
// take is an own open of the lock file); giving it back lets the next one
// in; nothing is ever written into the lock file; a folder at its name is
// refused with nothing held
TEST_F(PlatformFiles, AStoreLockHasOneHolderAtATime)
{
	const std::string path = at("contacts.lock");
	CorplatLock first, second;
	ASSERT_EQ(0, corplat_lock_take(path.c_str(), 0, &first));
	EXPECT_NE(-1, first.handle);
	EXPECT_TRUE(exists(path));
	EXPECT_EQ(EBUSY, corplat_lock_take(path.c_str(), 0, &second));
	EXPECT_EQ(-1, second.handle);
	// held all along: a wait for it ends busy as well
	EXPECT_EQ(EBUSY, corplat_lock_take(path.c_str(), 30, &second));
	EXPECT_EQ(-1, second.handle);

	corplat_lock_give(&first);
	EXPECT_EQ(-1, first.handle);
	corplat_lock_give(&first);  // none held: nothing happens
	ASSERT_EQ(0, corplat_lock_take(path.c_str(), 0, &second));
	corplat_lock_give(&second);
	EXPECT_EQ("", read_file(path));

	ASSERT_EQ(0, testutil::make_dir(at("folder.lock")));
	CorplatLock none;
	const int err = corplat_lock_take(at("folder.lock").c_str(), 0, &none);
	EXPECT_NE(0, err);
	EXPECT_NE(EBUSY, err);
	EXPECT_EQ(-1, none.handle);
	EXPECT_EQ(EINVAL, corplat_lock_take(nullptr, 0, &none));
}

// A replacement leaves nothing beside the file, also when it fails
TEST_F(PlatformFiles, AReplacementLeavesNoNewFileBehind)
{
	ASSERT_EQ(0, corplat_write_file(at("f").c_str(), "one", 3));
	ASSERT_EQ(0, corplat_write_file(at("f").c_str(), "two", 3));
	EXPECT_EQ("two", read_file(at("f")));
	ASSERT_EQ(0, testutil::make_dir(at("dir")));
	ASSERT_TRUE(write_file(at("dir/x"), "x"));
	EXPECT_NE(0, corplat_write_file(at("dir").c_str(), "d", 1));
	int n = 0;
	for (const std::string &name : testutil::names_in(dir.path()))
		n += name != "f" && name != "dir";
	EXPECT_EQ(0, n);
}

}  // namespace
