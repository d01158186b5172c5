// Record collections, the strict JSON check and the stored files of the
// web control application, called directly.
// Also cross-built for Windows (tests/win), where what needs FIFOs,
// links, file modes or mounts is left out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_log.h"

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "testutil.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_ws.h"

namespace {

using testutil::read_file;
using testutil::write_file;

// Decodes text into a dictionary and flags a failing decode with the text that failed; the
// returned reference is then null, so callers that go on would test a null object.
Ref<struct odict> parse(const std::string &text)
{
	Ref<struct odict> od;
	EXPECT_EQ(0, webapp_json_decode(od.out(), text.data(), text.size()))
		<< text;
	return od;
}

// Renders the dictionary through re_snprintf's %H handler into an 8192-byte buffer; the objects in
// these tests are far smaller than that.
std::string encode(const struct odict *od)
{
	char buf[8192];
	EXPECT_GT(re_snprintf(buf, sizeof buf, "%H", json_encode_odict, od),
		  -1);
	return buf;
}

// One input and whether it must be accepted as a single JSON object.
struct JsonCase {
	const char *text;
	bool object;
};

TEST(WebappJson, OnlyOneObjectAndNothingAfterItIsTrusted)
{
	// Empty and blank input count as an object, the empty one. A top-level string or array,
	// anything after the object, a leading byte-order mark, leading zeros, a bare trailing dot, a
	// plus sign, trailing commas, bad escapes and raw line breaks inside strings are all refused.
	const JsonCase cases[] = {
		{"", true},
		{"  \n\t ", true},
		{"{}", true},
		{" {\"a\":\"b\"} \n", true},
		{"{\"a\":[1,-2.5e3,true,false,null,{\"b\":{}}],\"c\":"
		 "\"\\u00e9\\n\"}",
		 true},
		{"{\"k\":\"caf\xc3\xa9\"}", true},
		{"garbage", false},
		{"\"str\"", false},
		{"[1,2]", false},
		{"{} trailing", false},
		{"{}{}", false},
		{"{\"a\":1", false},
		{"{\"a\" 1}", false},
		{"{\"a\":1,}", false},
		{"{,}", false},
		{"{\"a\":01}", false},
		{"{\"a\":1.}", false},
		{"{\"a\":+1}", false},
		{"{\"a\":tru}", false},
		{"{\"a\":\"\\x\"}", false},
		{"{\"a\":\"\\u12\"}", false},
		{"{\"a\":\"line\nbreak\"}", false},
		{"{a:1}", false},
		{"{\"a\":[1 2]}", false},
		{"{\"a\":[1,]}", false},
		{"{\"a\":\"unterminated}", false},
		{"\xef\xbb\xbf{}", false},
	};
	// The checker and the decoder must agree on each case: a refused text makes the decoder return
	// EBADMSG and leave no object.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(c.object,
			  webapp_json_is_object(c.text, strlen(c.text)));
		Ref<struct odict> od;
		EXPECT_EQ(c.object ? 0 : EBADMSG,
			  webapp_json_decode(od.out(), c.text, strlen(c.text)));
		EXPECT_EQ(c.object, od.get() != nullptr);
	}
}

TEST(WebappJson, NestingStopsWhereTheDecoderStops)
{
	// The object counts as the first container, so nested(9) puts the value 1 inside eight arrays,
	// {"a":[[[[[[[[1]]]]]]]]}, and nested(10) inside nine.
	auto nested = [](int containers) {
		std::string s = "{\"a\":";
		for (int i = 1; i < containers; ++i)
			s += "[";
		s += "1";
		for (int i = 1; i < containers; ++i)
			s += "]";
		return s + "}";
	};
	// Nine levels pass both the checker and the decoder; ten are refused.
	EXPECT_TRUE(webapp_json_is_object(nested(9).data(), nested(9).size()));
	Ref<struct odict> od;
	EXPECT_EQ(0, webapp_json_decode(od.out(), nested(9).data(),
					nested(9).size()));
	EXPECT_FALSE(
		webapp_json_is_object(nested(10).data(), nested(10).size()));

	// a million open brackets is refused without recursing
	const std::string deep = "{\"a\":" + std::string(1 << 20, '[');
	// 1 << 20 is 1048576 open brackets with no closers; the check must refuse it without running
	// out of stack.
	EXPECT_FALSE(webapp_json_is_object(deep.data(), deep.size()));
}

TEST(WebappJson, DecodeTakesTheBufferFromItsReadPosition)
{
	Ref<struct mbuf> mb(mbuf_alloc(64));
	ASSERT_EQ(0, mbuf_write_str(mb.get(), "xx{\"command\":\"c\"}"));
	// Position 2 skips the leading "xx", so only the object after it is decoded.
	mb->pos = 2;
	Ref<struct odict> od;
	ASSERT_EQ(0, webapp_ws_decode(od.out(), mb.get()));
	EXPECT_STREQ("c", odict_string(od.get(), "command"));

	// Both an exhausted buffer and a null buffer decode as an empty object, not as an error.
	mb->pos = mb->end;  // nothing left: an empty object
	ASSERT_EQ(0, webapp_ws_decode(od.out(), mb.get()));
	EXPECT_EQ(0u, odict_count(od.get(), false));
	ASSERT_EQ(0, webapp_ws_decode(od.out(), nullptr));
	EXPECT_EQ(0u, odict_count(od.get(), false));
}

TEST(WebappJson, OnlyStringEntriesCountAsText)
{
	// A number, a boolean, null, an object or an array under a key reads as no text, just as a
	// missing key or a null dictionary does.
	auto od = parse("{\"s\":\"x\",\"n\":3,\"b\":true,\"z\":null,\"o\":{},"
			"\"a\":[]}");
	EXPECT_STREQ("x", odict_string(od.get(), "s"));
	for (const char *k : {"n", "b", "z", "o", "a", "missing"})
		EXPECT_EQ(nullptr, odict_string(od.get(), k)) << k;
	EXPECT_EQ(nullptr, odict_string(nullptr, "s"));
}

// ------------------------------------------------------------- the store

TEST(WebappStore, FirstFreeKeyAndInsertionOrder)
{
	// Keys 0 and 2 are taken, so the first free key is 1. It is appended after 2, not sorted in,
	// and the command entry of the record is not stored; a second store then takes 3.
	auto coll = parse("{\"0\":{\"name\":\"A\"},\"2\":{\"name\":\"C\"}}");
	auto rec = parse("{\"command\":\"addcontact\",\"name\":\"Ann\",\"sip\":"
			 "\"ann\"}");
	EXPECT_EQ(0, webapp_odict_store(coll.get(), rec.get()));
	EXPECT_EQ("{\"0\":{\"name\":\"A\"},\"2\":{\"name\":\"C\"},\"1\":{"
		  "\"name\":\"Ann\",\"sip\":\"ann\"}}",
		  encode(coll.get()));
	EXPECT_EQ(0, webapp_odict_store(coll.get(), rec.get()));
	EXPECT_NE(nullptr, odict_lookup(coll.get(), "3"));
}

TEST(WebappStore, OnlyStringEntriesAreCopied)
{
	auto coll = parse("{}");
	auto rec = parse("{\"n\":1,\"b\":false,\"z\":null,\"o\":{\"x\":\"y\"},"
			 "\"a\":[\"s\"]}");
	EXPECT_EQ(0, webapp_odict_store(coll.get(), rec.get()));
	// Every entry here is a number, boolean, null, object or array, so the stored record under key
	// 0 is empty.
	EXPECT_EQ("{\"0\":{}}", encode(coll.get()));

	// no record: nothing stored, no key taken
	EXPECT_EQ(EINVAL, webapp_odict_store(coll.get(), nullptr));
	// A null record fails with EINVAL and takes no key: the count stays at 1.
	EXPECT_EQ(1u, odict_count(coll.get(), false));
}

TEST(WebappStore, AllHundredKeysInUseStoresNothing)
{
	auto coll = parse("{}");
	auto rec = parse("{\"name\":\"n\"}");
	// One hundred stores fill keys 0 to 99; the next fails with ENOSPC and leaves the encoded
	// collection exactly as before.
	for (int i = 0; i < 100; ++i)
		ASSERT_EQ(0, webapp_odict_store(coll.get(), rec.get())) << i;
	EXPECT_NE(nullptr, odict_lookup(coll.get(), "99"));
	const std::string before = encode(coll.get());
	EXPECT_EQ(ENOSPC, webapp_odict_store(coll.get(), rec.get()));
	EXPECT_EQ(100u, odict_count(coll.get(), false));
	EXPECT_EQ(before, encode(coll.get()));

	// a freed key is taken again, appended at the end
	odict_entry_del(coll.get(), "42");
	// With key 42 deleted it is the only free key; the record stored there sits at the tail of the
	// list, which the next line reads directly.
	EXPECT_EQ(0, webapp_odict_store(coll.get(), rec.get()));
	EXPECT_EQ("42", std::string(odict_entry_key(
				static_cast<const struct odict_entry *>(
					coll->lst.tail->data))));
}

// ------------------------------------------------------------- the files

class WebappFiles : public ::testing::Test {
protected:
	testutil::TempDir dir{"webapp-files"};
	std::string folder = dir.path();
	// Store paths are built from this folder, so every test writes inside its own temporary
	// directory.
	void SetUp() override { conf_path_set(folder.c_str()); }
	// as the plug-in names them (with the system's separator)
	std::string at(const char *name) const
	{
		return folder + CORPLAT_SEP + name;
	}
	static mode_t mode(const std::string &p)
	{
		struct stat st {};
		// Only the permission bits are returned, and 0 when the path cannot be stat'ed.
		return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
	}
};

TEST_F(WebappFiles, JsonFilesAreTheCompactTextPrivateToTheUser)
{
	auto od = parse("{\"a\":\"q\\\"/\\t\\u0001\",\"n\":{}}");
	ASSERT_EQ(0, webapp_write_json(od.get(), at("x.json").c_str()));
	EXPECT_EQ("{\"a\":\"q\\\"\\/\\t\\u0001\",\"n\":{}}",
		  read_file(at("x.json")));
#ifndef _WIN32
	EXPECT_EQ(0600u, mode(at("x.json")));
#endif

	// numbers as the page reads them: six digits, cut
	Ref<struct odict> nums;
	// Doubles are written with six decimals, truncated rather than rounded. 1.15 is held as a
	// binary value just below 1.15, so it comes out 1.149999, while 0.05 comes out 0.050000.
	ASSERT_EQ(0, odict_alloc(nums.out(), 8));
	odict_entry_add(nums.get(), "one", ODICT_DOUBLE, 1.0);
	odict_entry_add(nums.get(), "tiny", ODICT_DOUBLE, 0.05);
	odict_entry_add(nums.get(), "cut", ODICT_DOUBLE, 1.15);
	odict_entry_add(nums.get(), "n", ODICT_INT, int64_t(-42));
	ASSERT_EQ(0, webapp_write_json(nums.get(), at("x.json").c_str()));
	EXPECT_EQ("{\"one\":1.000000,\"tiny\":0.050000,\"cut\":1.149999,\"n\":-"
		  "42}",
		  read_file(at("x.json")));

	auto empty = parse("{}");
	ASSERT_EQ(0, webapp_write_json(empty.get(), at("x.json").c_str()));
	EXPECT_EQ("{}", read_file(at("x.json")));
	// A null object writes an empty file, not "{}".
	ASSERT_EQ(0, webapp_write_json(nullptr, at("x.json").c_str()));
	EXPECT_EQ("", read_file(at("x.json")));

	// a text file: its lines end as the system's text files end them
	ASSERT_EQ(0, webapp_write_file("a\tb\n", at("t.conf").c_str()));
#ifdef _WIN32
	EXPECT_EQ("a\tb\r\n", read_file(at("t.conf")));
#else
	EXPECT_EQ("a\tb\n", read_file(at("t.conf")));
#endif
#ifndef _WIN32
	EXPECT_EQ(0600u, mode(at("t.conf")));
#endif
	// A file in a folder that does not exist fails with ENOENT rather than creating the folder.
	EXPECT_EQ(ENOENT,
		  webapp_write_file("x", (folder + "/missing/t").c_str()));
}

TEST_F(WebappFiles, ReadingAppendsTheWholeFile)
{
	const std::string body(3000, 'z');
	ASSERT_TRUE(write_file(at("r"), body));
	// The 16-byte buffer must grow to take the 3000 bytes, which land after the existing "head"
	// and do not replace it.
	Ref<struct mbuf> mb(mbuf_alloc(16));
	ASSERT_EQ(0, mbuf_write_str(mb.get(), "head"));
	ASSERT_EQ(0, webapp_read_file(mb.get(), at("r").c_str()));
	EXPECT_EQ("head" + body,
		  std::string(reinterpret_cast<char *>(mb->buf), mb->end));
	EXPECT_EQ(ENOENT, webapp_read_file(mb.get(), at("none").c_str()));
	ASSERT_TRUE(write_file(at("empty"), ""));
	const size_t before = mb->end;
	// An empty file succeeds and adds nothing to the buffer.
	EXPECT_EQ(0, webapp_read_file(mb.get(), at("empty").c_str()));
	EXPECT_EQ(before, mb->end);
}

struct StoreCase {
	const char *name;
	const char *content;  // nullptr: no file
	bool loads;           // an object comes back
	bool broken;          // kept as .broken by the next save
};

TEST_F(WebappFiles, StoreFilesThatDoNotLoadAreKeptBeforeTheFirstSave)
{
	// A missing file loads nothing but is not broken, and an empty file loads an object. Any
	// content that does not decode to one object loads nothing and marks the file broken.
	const StoreCase cases[] = {
		{"missing", nullptr, false, false},
		{"empty", "", true, false},
		{"good", "{\"0\":{\"name\":\"A\"}}", true, false},
		{"junk", "garbage", false, true},
		{"string", "\"str\"", false, true},
		{"array", "[1,2]", false, true},
		{"trailing", "{\"0\":{}} trailing", false, true},
		{"half written", "{\"0\":{\"name\":\"A\"},\"1\":{\"na", false,
		 true},
		{"binary", "\x01\x02\xff{", false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = at("s.json"), kept = path + ".broken";
		testutil::remove_all(path);
		// An older .broken copy already exists in every case, so a moved-aside file must take
		// .broken.1 and leave it untouched.
		ASSERT_TRUE(write_file(kept, "older"));
		const std::string content = c.content ? c.content : "";
		if (c.content) {
			ASSERT_TRUE(write_file(path, content));
		}

		WebappStoreFile sf;
		Ref<struct odict> od;
		// Loading succeeds even for a missing or broken file; the result shows only in the object
		// and in the broken flag, while sf.path holds the full path.
		ASSERT_EQ(0, webapp_store_load(&sf, "s.json", od.out()));
		EXPECT_EQ(path, sf.path);
		EXPECT_EQ(c.loads, od.get() != nullptr);
		EXPECT_EQ(c.broken, sf.broken);

		auto now = parse("{\"0\":{\"name\":\"B\"}}");
		ASSERT_EQ(0, webapp_store_save(&sf, now.get()));
		EXPECT_EQ("{\"0\":{\"name\":\"B\"}}", read_file(path));
		// an earlier copy is kept; this one takes the next number
		EXPECT_EQ("older", read_file(kept));
		EXPECT_EQ(c.broken, testutil::exists(kept + ".1"));
		if (c.broken) {
			EXPECT_EQ(content, read_file(kept + ".1"));
		}
		// only the first save moves it aside
		ASSERT_EQ(0, webapp_store_save(&sf, now.get()));
		EXPECT_EQ("older", read_file(kept));
		EXPECT_FALSE(testutil::exists(kept + ".2"));
		testutil::remove_all(kept + ".1");
	}
}

#ifndef _WIN32
// Anything at a store file's name that is no regular file is neither
// waited for nor read without end: a FIFO, a link to a device, a folder,
// or a file larger than a store file may be. It is kept aside by the first
// save (the FIFO stays a FIFO), with a warning naming it at the load.
TEST_F(WebappFiles, OnlyRegularFilesOfBoundedSizeAreRead)
{
	// Captures the engine log so that each case can count the warning its load gives.
	testutil::EngineLog log;
	log.start();
	struct Case {
		const char *name;
		std::function<void(const std::string &)> make;
		bool loads;
		const char *warning;  // part of the load's warning; "" none
		mode_t kept_type;     // of <name>.broken; 0: none
	} cases[] = {
		{"fifo", [](const std::string &p) { mkfifo(p.c_str(), 0600); },
		 false, "is not a regular file", S_IFIFO},
		{"link to /dev/zero",
		 [](const std::string &p) { symlink("/dev/zero", p.c_str()); },
		 false, "is not a regular file", S_IFLNK},
		{"link to a FIFO",
		 [&](const std::string &p) {
			 mkfifo(at("elsewhere").c_str(), 0600);
			 symlink(at("elsewhere").c_str(), p.c_str());
		 },
		 false, "is not a regular file", S_IFLNK},
		{"folder", [](const std::string &p) { mkdir(p.c_str(), 0700); },
		 false, "is not a regular file", S_IFDIR},
		{"too large",
		 [](const std::string &p) {
			 write_file(p, "{}");
			 // One byte over kWebappStoreMax; truncate pads the two-byte object with zero bytes.
			 truncate(p.c_str(), off_t(kWebappStoreMax) + 1);
		 },
		 false, "is larger than", S_IFREG},
		{"just the bound",
		 [](const std::string &p) {
			 write_file(p, "{}");
			 // Exactly at the bound the file is read whole, but the padding after "{}" makes it
			 // fail to parse, so it is broken without any size warning.
			 truncate(p.c_str(), off_t(kWebappStoreMax));
		 },
		 false, "", S_IFREG},  // read whole; does not parse
		{"link to a regular file",
		 [&](const std::string &p) {
			 // A link to a regular file is followed and loads, so nothing is moved aside.
			 write_file(at("real.json"), "{\"0\":{}}");
			 symlink(at("real.json").c_str(), p.c_str());
		 },
		 true, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = at("s.json");
		testutil::remove_all(path);
		testutil::remove_all(path + ".broken");
		// The FIFO made by the link case lives outside the store path and must be removed too
		// before the next case.
		testutil::remove_all(at("elsewhere"));
		c.make(path);
		log.clear();

		WebappStoreFile sf;
		Ref<struct odict> od;
		ASSERT_EQ(0, webapp_store_load(&sf, "s.json", od.out()));
		EXPECT_EQ(c.loads, od.get() != nullptr);
		EXPECT_EQ(!c.loads, sf.broken);
		// Each case's warning must name the full path followed by its reason.
		if (*c.warning) {
			EXPECT_EQ(1u, log.count_part(path + " " + c.warning));
		}

		auto now = parse("{}");
		ASSERT_EQ(0, webapp_store_save(&sf, now.get()));
		EXPECT_EQ("{}", read_file(path));
		struct stat st {};
		if (c.kept_type) {
			// lstat checks what stands at .broken itself, so a link is seen to be moved aside as a
			// link, not as its target.
			ASSERT_EQ(0, lstat((path + ".broken").c_str(), &st));
			EXPECT_EQ(c.kept_type, st.st_mode & S_IFMT);
		} else {
			EXPECT_NE(0, lstat((path + ".broken").c_str(), &st));
		}
	}
}

// A save that cannot be written says so in the log (the file and the
// reason), leaves the last saved file whole, and the next save writes the
// whole object again once it can
void expect_failed_save_and_retry(const std::string &folder,
				  testutil::TestMount &m, int reason)
{
	testutil::EngineLog log;
	log.start();
	const std::string path = folder + "/s.json";
	WebappStoreFile sf{};
	// The store file is set up with only its path and no load, so the first save goes straight to
	// writing.
	snprintf(sf.path, sizeof sf.path, "%s", path.c_str());

	auto first = parse("{\"0\":{\"name\":\"A\"}}");
	auto second = parse("{\"0\":{\"name\":\"A\"},\"1\":{\"name\":\"B\"}}");
	auto third = parse("{\"0\":{\"name\":\"A\"},\"1\":{\"name\":\"B\"},"
			   "\"2\":{\"name\":\"C\"}}");
	(void)first;

	// The save returns the errno of the write and marks the store failed; the log names the path
	// and the reason's text.
	EXPECT_EQ(reason, webapp_store_save(&sf, second.get()));
	EXPECT_TRUE(sf.failed);
	EXPECT_EQ(1u, log.count_part("webapp: could not save " + path + " (" +
				     strerror(reason)))
		<< log.text();
	EXPECT_EQ(1u, log.count_part("); it keeps what was last saved\n"));
	// The file still holds the last saved object, not the one the failed save carried.
	EXPECT_EQ("{\"0\":{\"name\":\"A\"}}", read_file(path));
	// nothing half-made is left beside it
	for (const auto &e : std::filesystem::directory_iterator(folder))
		EXPECT_EQ(std::string::npos,
			  e.path().string().find("corvena-partial"));

	// Unmounting reveals the underlying folder, where the next save succeeds, clears the failed
	// flag and writes the whole third object.
	m.unmount();
	EXPECT_EQ(0, webapp_store_save(&sf, third.get()));
	EXPECT_FALSE(sf.failed);
	EXPECT_EQ(encode(third.get()), read_file(path));
	EXPECT_EQ(1u, log.count("webapp: " + path + " saved\n"));
}

TEST_F(WebappFiles, ASaveIntoAFullFolderIsLoggedAndTriedAgain)
{
	const std::string sub = at("full");
	ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
	// A 64 KiB tmpfs is mounted over the subfolder; without permission to mount, the test is
	// skipped.
	auto m = testutil::TestMount::tmpfs(sub, 64 * 1024);
	if (!m.mounted())
		GTEST_SKIP() << m.error();
	ASSERT_TRUE(write_file(sub + "/s.json", "{\"0\":{\"name\":\"A\"}}"));
	// The file is written before the mount fills up, so a later save has no room to replace it.
	ASSERT_TRUE(testutil::fill_up(sub));
	// unmounting shows the folder's own (empty) content; the file is
	// written there again
	expect_failed_save_and_retry(sub, m, ENOSPC);
}

TEST_F(WebappFiles, ASaveIntoAReadOnlyFolderIsLoggedAndTriedAgain)
{
	const std::string sub = at("ro");
	ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
	ASSERT_TRUE(write_file(sub + "/s.json", "{\"0\":{\"name\":\"A\"}}"));
	// The file is written first and the folder is then mounted read-only over itself; where
	// mounting is refused, the test is skipped.
	auto m = testutil::TestMount::read_only(sub);
	if (!m.mounted())
		GTEST_SKIP() << m.error();
	expect_failed_save_and_retry(sub, m, EROFS);
}
#endif  // !_WIN32

// Contact and option texts reach the page as valid UTF-8: every byte that
// starts no valid sequence becomes U+FFFD, in keys, texts and nested
// containers; numbers, booleans and null stay as they are
TEST(WebappUtf8, ACopyOfADictionaryIsValidUtf8)
{
	Ref<struct odict> od;
	ASSERT_EQ(0, odict_alloc(od.out(), 8));
	Ref<struct odict> rec;
	ASSERT_EQ(0, odict_alloc(rec.out(), 8));
	odict_entry_add(rec.get(), "name", ODICT_STRING,
			"Ren\xe9"
			"e \xeb");
	odict_entry_add(rec.get(), "sip", ODICT_STRING, "caf\xc3\xa9@x");
	odict_entry_add(rec.get(), "k\xff", ODICT_STRING, "v");
	// Both keys clean to "k" plus U+FFFD, so this second one clashes with the first and is
	// dropped.
	odict_entry_add(rec.get(), "k\xfe", ODICT_STRING, "dropped: same key");
	// ED A0 80 would encode a surrogate, which is not valid UTF-8, so each of its three bytes
	// becomes U+FFFD.
	odict_entry_add(rec.get(), "surrogate", ODICT_STRING, "\xed\xa0\x80");
	odict_entry_add(rec.get(), "n", ODICT_INT, int64_t(7));
	odict_entry_add(rec.get(), "b", ODICT_BOOL, true);
	odict_entry_add(rec.get(), "z", ODICT_NULL);
	odict_entry_add(od.get(), "0", ODICT_OBJECT, rec.get());

	Ref<struct odict> clean;
	ASSERT_EQ(0, webapp_utf8_odict(clean.out(), od.get()));
	EXPECT_EQ("{\"0\":{\"name\":\"Ren\xef\xbf\xbd"
		  "e \xef\xbf\xbd\","
		  "\"sip\":\"caf\xc3\xa9@x\",\"k\xef\xbf\xbd\":\"v\","
		  "\"surrogate\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
		  "\"n\":7,\"b\":true,\"z\":null}}",
		  encode(clean.get()));

	Ref<struct odict> none;
	// A null dictionary gives an empty object, not an error.
	ASSERT_EQ(0, webapp_utf8_odict(none.out(), nullptr));
	EXPECT_EQ("{}", encode(none.get()));
}

TEST_F(WebappFiles, AFileThatCannotBeReadIsNotWrittenOver)
{
	// A folder standing at the store's name cannot be read as a file.
	ASSERT_EQ(0, testutil::make_dir(at("d.json")));
	WebappStoreFile sf;
	Ref<struct odict> od;
	ASSERT_EQ(0, webapp_store_load(&sf, "d.json", od.out()));
	EXPECT_EQ(nullptr, od.get());
	EXPECT_TRUE(sf.broken);
	auto now = parse("{}");
	// The save moves the folder aside to d.json.broken and writes a new file at the name, so
	// nothing in the folder is written over.
	EXPECT_EQ(0, webapp_store_save(&sf, now.get()));
	EXPECT_EQ("{}", read_file(at("d.json")));
	EXPECT_TRUE(testutil::is_folder(at("d.json.broken")));
}

TEST_F(WebappFiles, AStoreWithoutPathWritesNothing)
{
	WebappStoreFile sf{};
	// A zero-initialised store file has no path, and saving it fails with EINVAL.
	EXPECT_EQ(EINVAL, webapp_store_save(&sf, nullptr));
}

}  // namespace
