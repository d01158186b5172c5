// The Windows Corvena.vst3 under wine, driven from Linux on 127.0.0.1:
// Steinberg's validator (cross-built from the SDK's sample sources) runs
// the SDK's whole test suite on the bundle in each of its modes, and sees
// every initialisation fail, without crashing, when the engine cannot
// start; the cross-built host's VST3 side runs the bundle's instances as
// a DAW does, with the page answering, and stops cleanly. The two Windows
// files export exactly their entries and import only Windows' own DLLs.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"
#include "vst3_validator_cases.h"
#include "web_client.h"
#include "wine_rig.h"

namespace {

using namespace std::chrono_literals;
using winetest::WineRig;

class WineVst3 : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		if (!winetest::vst3_available(&why))
			GTEST_SKIP() << why;
	}
};

using vst3test::Mode;
using vst3test::result_line;

// The validator on the bundle, in the rig's prefix and roaming folder
std::pair<int, std::string> validate(WineRig &rig,
				     const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {winetest::validator_exe()};
	argv.insert(argv.end(), args.begin(), args.end());
	argv.push_back(winetest::win_path(winetest::vst3_bundle()));
	// bounds a hang only: the extensive mode runs some 540 tests
	return rig.run(argv, 480s);
}

class WineVst3Validator : public WineVst3,
			  public ::testing::WithParamInterface<Mode> {};

TEST_P(WineVst3Validator, EveryTestPasses)
{
	const Mode &mode = GetParam();
	WineRig rig;
	const auto [status, out] = validate(rig, mode.args);
	EXPECT_EQ(0, status) << out;
	const auto [passed, failed] = result_line(out);
	EXPECT_EQ(mode.tests, passed) << out;
	EXPECT_EQ(0, failed) << out;
	// the class the validator tested is the CLAP descriptor's
	EXPECT_NE(std::string::npos, out.find("subCategories = Fx|Tools"))
		<< out;
	// the engine really ran, in the roaming folder, on the loopback
	// address, as the Windows form
	const std::string log = rig.log();
	EXPECT_NE(std::string::npos,
		  log.find("http listening on ip: 127.0.0.1 port: "))
		<< log;
	EXPECT_NE(std::string::npos, log.find("x86_64/Windows")) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, WineVst3Validator, vst3test::modes(),
			 vst3test::mode_name);

TEST_F(WineVst3, EngineDownEveryInitialisationFailsAndTheHostGoesOn)
{
	WineRig rig;
	peers::HeldPort udp(SOCK_DGRAM, rig.sip_port()),
		tcp(SOCK_STREAM, rig.sip_port());
	ASSERT_TRUE(udp.ok() && tcp.ok());

	vst3test::expect_every_initialisation_fails(
		[&rig](const std::vector<std::string> &args) {
			return validate(rig, args);
		});
}

// A host that asks for the factory on a loader thread and runs the
// instance on its main thread: no thread rule is broken
TEST_F(WineVst3, FactoryOnALoaderThreadTheInstanceRuns)
{
	winetest::expect_runs_loaded_on_a_loader_thread(
		"--vst3", winetest::vst3_bundle());
}

// The host's VST3 side going on with an instance whose initialize failed
// (the engine cannot start: its SIP port is taken), as some hosts do:
// every entry point answers, none crashes the host, and the reason is in
// the log folder
TEST_F(WineVst3, EngineDownTheHostGoesOnCallingTheInstance)
{
	WineRig rig;
	peers::HeldPort udp(SOCK_DGRAM, rig.sip_port()),
		tcp(SOCK_STREAM, rig.sip_port());
	ASSERT_TRUE(udp.ok() && tcp.ok());

	const auto [status, out] =
		rig.run({winetest::host_exe(), "--vst3",
			 winetest::win_path(winetest::vst3_bundle()),
			 "--careless", "--seconds", "1"},
			120s);
	EXPECT_EQ(1, status) << out;
	EXPECT_NE(std::string::npos,
		  out.find("after the failed initialize 24 entry points "
			   "answered"))
		<< out;
	for (const char *call :
	     {"setBusArrangements -> kNotInitialized",
	      "setupProcessing -> kNotInitialized",
	      "setActive(true) -> kNotInitialized",
	      "getState -> kNotInitialized", "process -> kNotInitialized"})
		EXPECT_NE(std::string::npos, out.find(call)) << call << out;
	EXPECT_NE(std::string::npos,
		  rig.log().find("corplugin: corvena could not start ("))
		<< rig.log();
}

// The host's VST3 side: two instances of the bundle's class, created,
// initialised and activated as a DAW does, share one engine whose page
// answers; the stop winds them down and leaves no listener
TEST_F(WineVst3, TheHostRunsTheBundleAndStopsCleanly)
{
	WineRig rig({.instances = 2, .vst3 = true});
	ASSERT_TRUE(rig.start()) << rig.output() << rig.log();
	const std::string out = rig.output();
	EXPECT_NE(std::string::npos, out.find("instance 1 active")) << out;
	EXPECT_NE(std::string::npos,
		  out.find("5565BAD020B152D69C21A67116A17D27"))
		<< out;
	const uint16_t port = rig.http_port();
	webtest::HttpResponse r;
	ASSERT_TRUE(webtest::http_get(port, "/", &r));
	EXPECT_EQ(200, r.status);
	auto calls = rig.page("/ws_calls");
	ASSERT_TRUE(calls && calls->ok());

	EXPECT_EQ(0, rig.stop()) << rig.output();
	EXPECT_NE(std::string::npos, rig.output().find("done")) << rig.output();
	EXPECT_FALSE(peers::tcp_port_accepts(port));
	EXPECT_NE(std::string::npos, rig.log().find("x86_64/Windows"))
		<< rig.log();
}

// What objdump says of a PE file: its exported names, or the DLLs it
// imports
std::set<std::string> pe_names(const std::string &file, const char *what)
{
	std::set<std::string> names;
	const std::string cmd =
		"x86_64-w64-mingw32-objdump -p '" + file + "' 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return names;
	bool in_exports = false;
	char line[1024];
	static const std::regex dll("^\\s*DLL Name: (\\S+)");
	static const std::regex exp("^\\s*\\[\\s*[0-9]+\\] (\\S+)\\s*$");
	while (fgets(line, sizeof line, p)) {
		const std::string l(line);
		std::smatch m;
		if (l.find("[Ordinal/Name Pointer] Table") != std::string::npos)
			in_exports = true;
		else if (in_exports &&
			 l.find_first_not_of(" \t\r\n") == std::string::npos)
			in_exports = false;
		if (std::string(what) == "imports" &&
		    std::regex_search(l, m, dll))
			names.insert(m[1]);
		if (std::string(what) == "exports" && in_exports &&
		    std::regex_search(l, m, exp))
			names.insert(m[1]);
	}
	pclose(p);
	return names;
}

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(),
		       [](unsigned char c) { return char(std::tolower(c)); });
	return s;
}

TEST_F(WineVst3, EachFileExportsItsEntriesAndImportsOnlySystemDlls)
{
	const std::string vst3 =
		winetest::vst3_bundle() + "/Contents/x86_64-win/Corvena.vst3";
	const std::set<std::string> tables = {
		"clap_entry",   "exports_auresamp", "exports_dtls_srtp",
		"exports_g711", "exports_g722",     "exports_ice",
		"exports_opus", "exports_stun",     "exports_turn",
		"exports_uuid", "exports_webapp"};
	EXPECT_EQ(tables, pe_names(winetest::clap_file(), "exports"));
	std::set<std::string> want = tables;
	want.insert({"GetPluginFactory", "InitDll", "ExitDll"});
	EXPECT_EQ(want, pe_names(vst3, "exports"));

	// Windows' own DLLs (the C runtime msvcrt among them): no runtime of
	// the compiler, no OpenSSL or Opus DLL that a user would lack
	const std::set<std::string> system = {
		"advapi32.dll", "bcrypt.dll",   "crypt32.dll", "gdi32.dll",
		"iphlpapi.dll", "kernel32.dll", "msvcrt.dll",  "ole32.dll",
		"qwave.dll",    "shell32.dll",  "user32.dll",  "ws2_32.dll",
		"dbghelp.dll"};
	for (const std::string &f : {winetest::clap_file(), vst3}) {
		const auto dlls = pe_names(f, "imports");
		EXPECT_FALSE(dlls.empty()) << f;
		for (const std::string &d : dlls)
			EXPECT_EQ(1u, system.count(lower(d))) << f << ": " << d;
	}
}

}  // namespace
