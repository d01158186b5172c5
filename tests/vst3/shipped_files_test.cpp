// The files users install (Corvena.clap and the library of Corvena.vst3,
// of both systems) carry no debug information and no folder name of the
// machine that built them: they are stripped, with a GNU debug link
// naming their debug information, which is kept beside them in the build
// folder's debug/ (outside the bundle).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

struct Shipped {
	const char *name;
	std::string file;
	std::string debug;  // its debug information
	bool windows;
};

void PrintTo(const Shipped &s, std::ostream *os)
{
	*os << s.name;
}

const std::string kBuild = CORVENA_BINARY_DIR;
const std::string kWin = CORVENA_WIN_BUILD_DIR;

class ShippedFile : public ::testing::TestWithParam<Shipped> {};

TEST_P(ShippedFile, StrippedWithItsDebugInformationBesideAndNoBuildFolder)
{
	const Shipped &s = GetParam();
	if (s.windows && !fs::exists(s.file))
		GTEST_SKIP() << "no Windows build at " << kWin;
	const std::string bytes = testutil::read_file(s.file);
	ASSERT_FALSE(bytes.empty()) << s.file;

	// the checkout, the build folders, and any set-up folder of
	// third-party builds (the engine, OpenSSL) wherever it was made
	for (const std::string &folder : {std::string(CORVENA_SOURCE_DIR),
					  kBuild, kWin, std::string("/.deps/")})
		EXPECT_EQ(std::string::npos, bytes.find(folder))
			<< s.file << " names " << folder << " (first at "
			<< bytes.find(folder) << ")";
	for (const char *section : {".debug_info", ".debug_line", ".debug_str"})
		EXPECT_EQ(std::string::npos, bytes.find(section))
			<< s.file << " holds " << section;
	EXPECT_NE(std::string::npos, bytes.find(".gnu_debuglink"));
	const std::string debug_name = fs::path(s.debug).filename().string();
	EXPECT_NE(std::string::npos, bytes.find(debug_name + '\0'))
		<< "no debug link to " << debug_name;

	const std::string debug = testutil::read_file(s.debug);
	EXPECT_NE(std::string::npos, debug.find(".debug_info")) << s.debug;
	std::cout << s.name << ": " << bytes.size() << " bytes, its debug "
		  << "information " << debug.size() << " bytes\n";
}

INSTANTIATE_TEST_SUITE_P(
	Files, ShippedFile,
	::testing::Values(
		Shipped{"LinuxClap", CORVENA_SHIPPED_CLAP_PATH,
			kBuild + "/debug/Corvena.clap.debug", false},
		Shipped{"LinuxVst3", CORVENA_VST3_SO,
			kBuild + "/debug/Corvena.so.debug", false},
		Shipped{"WindowsClap", kWin + "/Corvena.clap",
			kWin + "/debug/Corvena.clap.debug", true},
		Shipped{"WindowsVst3",
			kWin + "/Corvena.vst3/Contents/x86_64-win/Corvena.vst3",
			kWin + "/debug/Corvena.vst3.debug", true}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
