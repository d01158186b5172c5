// What each plug-in file exports, read from its dynamic symbol table
// (nm -D): Corvena.clap its CLAP entry and the engine's module tables,
// Corvena.vst3's library the three VST3 module entries beside exactly
// those, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The defined dynamic symbols of a shared object
std::set<std::string> exported(const std::string &file)
{
	std::set<std::string> names;
	const std::string cmd = "nm -D --defined-only --format=posix '" + file +
				"' 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return names;
	char line[512];
	while (fgets(line, sizeof line, p)) {
		std::string l(line);
		names.insert(l.substr(0, l.find(' ')));
	}
	pclose(p);
	return names;
}

struct Export {
	const char *symbol;
	bool in_clap;
	bool in_vst3;
};

// The entry points and the module tables that other code may look up
constexpr Export kExports[] = {
	{"clap_entry", true, true},     {"GetPluginFactory", false, true},
	{"ModuleEntry", false, true},   {"ModuleExit", false, true},
	{"exports_webapp", true, true}, {"exports_g722", true, true},
	{"exports_opus", true, true},   {"exports_g711", true, true},
	{"exports_ice", true, true},    {"exports_stun", true, true},
	{"exports_turn", true, true},   {"exports_dtls_srtp", true, true},
	{"exports_uuid", true, true},   {"exports_auresamp", true, true},
};

TEST(Vst3Exports, EachFileExportsItsEntriesAndTheModuleTables)
{
	const auto clap = exported(CORVENA_SHIPPED_CLAP_PATH);
	const auto vst3 = exported(CORVENA_VST3_SO);
	ASSERT_FALSE(clap.empty());
	ASSERT_FALSE(vst3.empty());
	for (const Export &e : kExports) {
		EXPECT_EQ(e.in_clap, clap.count(e.symbol) == 1) << e.symbol;
		EXPECT_EQ(e.in_vst3, vst3.count(e.symbol) == 1) << e.symbol;
	}
	// nothing more: the CLAP file's entry and engine tables, and the
	// VST3 library exactly those plus its three module entries
	for (const std::string &s : clap)
		EXPECT_TRUE(s == "clap_entry" || s.rfind("exports_", 0) == 0)
			<< s;
	std::set<std::string> want = clap;
	want.insert({"GetPluginFactory", "ModuleEntry", "ModuleExit"});
	EXPECT_EQ(want, vst3);
}

}  // namespace
