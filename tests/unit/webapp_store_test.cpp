// The store files shared by the engines on one folder, called directly:
// the merge of one engine's changes onto what the file holds, row by row
// of its rules; a save that finds the store lock taken by another process
// or the file held by another program, which neither waits nor writes
// over what it could not read; and store locks that are no usable file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine_log.h"

#include "core/base/mem_ref.h"
#include "lock_holder.h"
#include "testutil.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"

namespace {

Ref<struct odict> parse(const std::string &text)
{
	Ref<struct odict> od;
	EXPECT_EQ(0, webapp_json_decode(od.out(), text.data(), text.size()))
		<< text;
	return od;
}

std::string encode(const struct odict *od)
{
	Ref<struct mbuf> mb(mbuf_alloc(256));
	EXPECT_EQ(0, webapp_json_encode(mb.get(), od));
	return std::string(reinterpret_cast<const char *>(mb->buf), mb->end);
}

std::string keys(const struct odict *od)
{
	std::string k;
	for (struct le *le = list_head(&od->lst); le; le = le->next)
		k += std::string(k.empty() ? "" : ",") +
		     odict_entry_key(webapp_entry_of(le));
	return k;
}

// Records "A", "B" ... as the file holds them
std::string rec(const char *name)
{
	return std::string("{\"n\":\"") + name + "\"}";
}

struct MergeCase {
	const char *rule;
	bool records;
	std::string on_disk, mine, before;  // before: the keys changed here
	std::string merged;
	const char *pending;  // the keys still to be written
};

TEST(WebappStoreMerge, EachRuleOfTheTable)
{
	const std::string A = rec("A"), A2 = rec("A2"), B = rec("B"),
			  C = rec("C");
	const MergeCase cases[] = {
		{"not changed here: the file's", true,
		 "{\"0\":" + B + ",\"1\":" + C + "}", "{\"0\":" + A + "}", "{}",
		 "{\"0\":" + B + ",\"1\":" + C + "}", ""},
		{"not changed here, the same texts: this engine's object with "
		 "its marks",
		 true, "{\"0\":" + A + "}",
		 "{\"0\":{\"n\":\"A\",\"status\":true}}", "{}",
		 "{\"0\":{\"n\":\"A\",\"status\":true}}", ""},
		{"removed here and unchanged there: removed", true,
		 "{\"0\":" + A + ",\"1\":" + B + "}", "{\"1\":" + B + "}",
		 "{\"0\":" + A + "}", "{\"1\":" + B + "}", "0"},
		// one engine deletes the account that another has since
		// edited and stored under the same key
		{"removed here but rewritten there: theirs stays", true,
		 "{\"0\":" + A2 + "}", "{}", "{\"0\":" + A + "}",
		 "{\"0\":" + A2 + "}", "0"},
		{"removed here but added there where nothing was: theirs "
		 "stays",
		 true, "{\"0\":" + B + "}", "{}", "{\"0\":null}",
		 "{\"0\":" + B + "}", "0"},
		{"removed here and there: removed", true, "{}", "{}",
		 "{\"0\":" + A + "}", "{}", "0"},
		{"added here and unchanged there: mine", true, "{}",
		 "{\"0\":" + A + "}", "{\"0\":null}", "{\"0\":" + A + "}", "0"},
		{"changed here and unchanged there: mine", true,
		 "{\"0\":" + A + "}", "{\"0\":" + A2 + "}", "{\"0\":" + A + "}",
		 "{\"0\":" + A2 + "}", "0"},
		{"added here before a key of the file's: in that place", true,
		 "{\"1\":" + B + "}", "{\"0\":" + A + ",\"1\":" + B + "}",
		 "{\"0\":null}", "{\"0\":" + A + ",\"1\":" + B + "}", "0"},
		{"changed here and removed there: mine", true, "{}",
		 "{\"0\":" + A2 + "}", "{\"0\":" + A + "}",
		 "{\"0\":" + A2 + "}", "0"},
		{"both changed alike: mine", true, "{\"0\":" + A + "}",
		 "{\"0\":" + A + "}", "{\"0\":null}", "{\"0\":" + A + "}", "0"},
		{"both changed: both, mine at a free key", true,
		 "{\"0\":" + B + "}", "{\"0\":" + A + "}", "{\"0\":null}",
		 "{\"0\":" + B + ",\"1\":" + A + "}", "1"},
		{"both changed, the next key taken too: mine at the first "
		 "free one",
		 true, "{\"0\":" + B + ",\"1\":" + C + "}",
		 "{\"0\":" + A2 + "}", "{\"0\":" + A + "}",
		 "{\"0\":" + B + ",\"1\":" + C + ",\"2\":" + A2 + "}", "2"},
		{"options: this engine's change wins", false,
		 "{\"monitoring\":\"x\",\"verbose\":\"true\"}",
		 "{\"monitoring\":\"y\",\"verbose\":\"false\"}",
		 "{\"verbose\":null}",
		 "{\"monitoring\":\"x\",\"verbose\":\"false\"}", "verbose"},
		{"options: set here, not in the file", false, "{}",
		 "{\"verbose\":\"true\"}", "{\"verbose\":null}",
		 "{\"verbose\":\"true\"}", "verbose"},
		{"options: removed here", false, "{\"mute\":\"1\"}", "{}",
		 "{\"mute\":null}", "{}", "mute"},
	};

	for (const MergeCase &c : cases) {
		SCOPED_TRACE(c.rule);
		auto on_disk = parse(c.on_disk), mine = parse(c.mine),
		     before = parse(c.before);
		WebappMerged out{};
		ASSERT_EQ(0, webapp_store_merge(on_disk.get(), mine.get(),
						before.get(), c.records,
						"s.json", &out));
		Ref<struct odict> merged(out.merged), pending(out.pending);
		EXPECT_EQ(c.merged, encode(merged.get()));
		EXPECT_EQ(c.pending, keys(pending.get()));
	}
}

// With every key taken, a record of this engine that met another's cannot
// be kept: the file's stay, and the log says so
TEST(WebappStoreMerge, AFullFileKeepsItsOwnRecords)
{
	std::string full = "{";
	for (int i = 0; i < 100; ++i)
		full += (i ? ",\"" : "\"") + std::to_string(i) +
			"\":" + rec("F");
	full += "}";
	auto on_disk = parse(full), mine = parse("{\"0\":" + rec("A") + "}"),
	     before = parse("{\"0\":null}");
	testutil::EngineLog log;
	log.start();
	WebappMerged out{};
	ASSERT_EQ(0, webapp_store_merge(on_disk.get(), mine.get(), before.get(),
					true, "s.json", &out));
	Ref<struct odict> merged(out.merged), pending(out.pending);
	EXPECT_EQ(full, encode(merged.get()));
	EXPECT_EQ(1u, log.count_part("s.json holds 100 records; a record "
				     "added here cannot be kept"))
		<< log.text();
}

// ------------------------------------------------- saves that cannot wait

class WebappStoreSync : public ::testing::Test {
protected:
	testutil::TempDir dir{"webapp-store"};
	std::string folder = dir.path();
	testutil::EngineLog log;
	WebappStoreFile sf{};
	Ref<struct odict> od;

	void SetUp() override
	{
		conf_path_set(folder.c_str());
		log.start();
	}
	std::string at(const char *name) const { return folder + "/" + name; }
	void load(const std::string &content)
	{
		ASSERT_TRUE(testutil::write_file(at("s.json"), content));
		ASSERT_EQ(0, webapp_store_load(&sf, "s.json", od.out()));
		sf.records = true;
		if (!od) {
			ASSERT_EQ(0, odict_alloc(od.out(), 32));
		}
	}
	// This engine's page adds a record under the first free key
	void add(const char *name)
	{
		char key[8];
		ASSERT_TRUE(webapp_odict_free_key(od.get(), key, sizeof(key)));
		webapp_store_touch(&sf, od.get(), key);
		ASSERT_EQ(0,
			  webapp_odict_store(od.get(), parse(rec(name)).get()));
	}
	int sync(WebappSync why)
	{
		struct odict *p = od.release();
		const int err = webapp_store_sync(&sf, &p, why);
		od.reset(p);
		return err;
	}
	void TearDown() override { webapp_store_forget(&sf); }
};

// A change while another process holds store.lock is neither waited for
// nor lost: it stays pending, nothing is written, and the next try after
// the lock is free stores it onto what the file holds
TEST_F(WebappStoreSync, AChangeWhileTheLockIsTakenWaitsForNothing)
{
	ASSERT_NO_FATAL_FAILURE(load("{\"0\":" + rec("A") + "}"));
	ASSERT_TRUE(testutil::write_file(at("s.json"),
					 "{\"0\":" + rec("A") +
						 ",\"1\":" + rec("B") + "}"));
	testutil::LockHolder holder(at(kWebappStoreLock));
	ASSERT_TRUE(holder.held());

	add("C");
	// the holder lets go only after this returns: a save that waited
	// for it would come back with the lock's error
	EXPECT_EQ(0, sync(WebappSync::change));
	EXPECT_TRUE(webapp_store_pending(&sf));
	EXPECT_EQ("{\"0\":" + rec("A") + ",\"1\":" + rec("B") + "}",
		  testutil::read_file(at("s.json")));
	EXPECT_EQ(0, sync(WebappSync::retry));

	holder.release();
	EXPECT_EQ(0, sync(WebappSync::retry));
	EXPECT_FALSE(webapp_store_pending(&sf));
	EXPECT_EQ("{\"0\":" + rec("A") + ",\"1\":" + rec("B") +
			  ",\"2\":" + rec("C") + "}",
		  testutil::read_file(at("s.json")));
	EXPECT_EQ(0u, log.count_part("could not save")) << log.text();
}

// The module's stop cannot try later: it saves without the lock (onto
// what the file holds) and says so
TEST_F(WebappStoreSync, TheLastSaveGoesOnWithoutATakenLock)
{
	ASSERT_NO_FATAL_FAILURE(load("{}"));
	testutil::LockHolder holder(at(kWebappStoreLock));
	ASSERT_TRUE(holder.held());
	add("A");
	EXPECT_EQ(0, sync(WebappSync::last));
	EXPECT_EQ("{\"0\":" + rec("A") + "}",
		  testutil::read_file(at("s.json")));
	EXPECT_EQ(1u, log.count_part(kWebappStoreLock +
				     std::string(" is held by another "
						 "program; ") +
				     at("s.json") + " is saved without it"))
		<< log.text();
}

// A store file another program holds (here a write lock of another open,
// as a program writing it takes) is not read: the engine starts without
// its records and never writes over it; a change meanwhile is not stored
// (told once), and once the file can be read its records and the change
// come together
TEST_F(WebappStoreSync, AFileHeldByAnotherProgramIsReadOnceItCanBe)
{
	ASSERT_TRUE(
		testutil::write_file(at("s.json"), "{\"0\":" + rec("A") + "}"));
	const int fd = open(at("s.json").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));

	ASSERT_NO_FATAL_FAILURE(load("{\"0\":" + rec("A") + "}"));
	EXPECT_TRUE(webapp_store_unread(&sf));
	EXPECT_EQ("{}", encode(od.get()));
	EXPECT_EQ(1u, log.count_part(at("s.json") +
				     " is held by another program; it is "
				     "read again once it can be"))
		<< log.text();

	// nothing pending: nothing written, and nothing said again
	EXPECT_EQ(0, sync(WebappSync::retry));
	add("B");
	EXPECT_EQ(kCorplatHeld, sync(WebappSync::change));
	EXPECT_EQ(0, sync(WebappSync::retry));
	EXPECT_EQ("{\"0\":" + rec("A") + "}",
		  testutil::read_file(at("s.json")));
	EXPECT_FALSE(testutil::exists(at("s.json.broken")));
	EXPECT_EQ(1u, log.count_part("could not save")) << log.text();

	close(fd);
	EXPECT_EQ(0, sync(WebappSync::retry));
	EXPECT_FALSE(webapp_store_unread(&sf));
	EXPECT_EQ("{\"0\":" + rec("A") + ",\"1\":" + rec("B") + "}",
		  encode(od.get()));
	EXPECT_EQ(encode(od.get()), testutil::read_file(at("s.json")));
}

// What may stand at store.lock's name instead of a lock file of ours:
// saves go on, a name that can be given a new file gets one (a link's
// target left alone), and one that cannot is named once in the log
struct LockKind {
	const char *name;
	// makes it at path; false: the case cannot be made here
	bool (*make)(const std::string &path, const std::string &folder);
	bool replaced;  // a regular file of ours stands there after it
	const char *warning;
};

bool make_fifo(const std::string &p, const std::string &)
{
	return mkfifo(p.c_str(), 0600) == 0;
}
bool make_link(const std::string &p, const std::string &folder)
{
	return testutil::write_file(folder + "/target", "kept") &&
	       symlink((folder + "/target").c_str(), p.c_str()) == 0;
}
bool make_dangling(const std::string &p, const std::string &folder)
{
	return symlink((folder + "/nowhere").c_str(), p.c_str()) == 0;
}
bool make_folder(const std::string &p, const std::string &)
{
	return mkdir(p.c_str(), 0700) == 0 &&
	       testutil::write_file(p + "/inside", "x");
}
bool make_immutable(const std::string &p, const std::string &)
{
	return testutil::write_file(p, "") &&
	       std::system(("chattr +i '" + p + "' 2>/dev/null").c_str()) == 0;
}
bool make_foreign(const std::string &p, const std::string &)
{
	return testutil::write_file(p, "") &&
	       chown(p.c_str(), 65534, 65534) == 0 &&
	       chmod(p.c_str(), 0600) == 0;
}

TEST_F(WebappStoreSync, AStoreLockThatIsNoUsableFileStopsNoSave)
{
	const LockKind kinds[] = {
		{"a FIFO", make_fifo, true, "was no usable lock file"},
		{"a link to a file", make_link, true,
		 "was no usable lock file"},
		{"a dangling link", make_dangling, true,
		 "was no usable lock file"},
		{"a folder", make_folder, false,
		 "cannot be used as the store lock (Is a directory); saves "
		 "go on without it"},
		// read-only opens lock too: an immutable file (or one of
		// another owner that it can read) serves as it is
		{"an immutable file", make_immutable, false, nullptr},
		{"another owner's file", make_foreign, geteuid() != 0,
		 geteuid() != 0 ? "was no usable lock file" : nullptr},
	};
	const std::string lock = at(kWebappStoreLock);

	for (const LockKind &k : kinds) {
		SCOPED_TRACE(k.name);
		std::filesystem::remove_all(lock);
		std::filesystem::remove(at("target"));
		if (!k.make(lock, folder)) {
			std::cout << "  (" << k.name
				  << " cannot be made here)\n";
			continue;
		}
		struct stat was {};
		ASSERT_EQ(0, lstat(lock.c_str(), &was));
		log.clear();
		webapp_store_forget(&sf);
		ASSERT_NO_FATAL_FAILURE(load("{}"));

		add("A");
		EXPECT_EQ(0, sync(WebappSync::change));
		add("B");
		EXPECT_EQ(0, sync(WebappSync::change));
		EXPECT_EQ("{\"0\":" + rec("A") + ",\"1\":" + rec("B") + "}",
			  testutil::read_file(at("s.json")));

		struct stat st {};
		ASSERT_EQ(0, lstat(lock.c_str(), &st));
		EXPECT_EQ(k.replaced, st.st_ino != was.st_ino);
		if (k.replaced) {
			EXPECT_TRUE(S_ISREG(st.st_mode));
			EXPECT_EQ(0600u, st.st_mode & 0777);
		}
		if (k.warning) {
			EXPECT_EQ(1u, log.count_part(lock + " " + k.warning))
				<< log.text();
		} else {
			EXPECT_EQ(0u, log.count_part(lock)) << log.text();
		}
		if (std::string(k.name) == "a link to a file") {
			EXPECT_EQ("kept", testutil::read_file(at("target")));
		}
		(void)std::system(
			("chattr -i '" + lock + "' 2>/dev/null").c_str());
	}
}

}  // namespace
