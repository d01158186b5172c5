// The store files shared by the engines on one folder, called directly:
// the merge of one engine's changes onto what the file holds, row by row
// of its rules.
#include <gtest/gtest.h>

#include <string>

#include "engine_log.h"

#include "core/base/mem_ref.h"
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

}  // namespace
