// Ardour 7's VST3 scanner (Debian's ardour package), a real DAW's scan
// of the real Corvena.vst3 in a private HOME: with the engine able to
// start, the plug-in is found and indexed with the CLAP descriptor's
// class; with the engine unable to start (its SIP port taken), the
// scanner reports the failed initialisation and ends normally. Either
// way the scan leaves nothing of the plug-in running behind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"
#include "web_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kScanner[] = "/usr/lib/ardour7/ardour-vst3-scanner";
// the page is opened this long after an engine start
constexpr auto kBrowserDelay = std::chrono::milliseconds(800);

struct Case {
	const char *name;
	bool engine_can_start;
	std::vector<const char *> output;  // lines the scanner prints
	bool indexed;                      // the cache names the class
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class ArdourScanner : public ::testing::TestWithParam<Case> {};

TEST_P(ArdourScanner, ScansAndEndsNormally)
{
	const Case &c = GetParam();
	webtest::WebRig rig;  // HOME, a loopback `config`, a recording opener
	testutil::TempDir work{"ardour-scan"};
	std::unique_ptr<peers::HeldPort> udp, tcp;
	if (!c.engine_can_start) {
		udp = std::make_unique<peers::HeldPort>(SOCK_DGRAM,
							rig.sip_port());
		tcp = std::make_unique<peers::HeldPort>(SOCK_STREAM,
							rig.sip_port());
		ASSERT_TRUE(udp->ok() && tcp->ok());
	}

	peers::ChildSpec spec;
	spec.argv = {kScanner, "-f", CORVENA_VST3_BUNDLE};
	spec.dir = work.path();
	// the scanner's own libraries are in its folder
	for (char **e = environ; *e; ++e)
		spec.env.emplace_back(*e);
	spec.env.emplace_back("LD_LIBRARY_PATH=/usr/lib/ardour7");
	peers::ChildProcess scan;
	const auto start = std::chrono::steady_clock::now();
	ASSERT_TRUE(scan.start(spec)) << scan.error();
	const auto status = scan.wait_exit(120s);
	const auto took = std::chrono::steady_clock::now() - start;
	ASSERT_TRUE(status) << scan.output();
	// no signal ended it
	EXPECT_EQ(0, *status) << scan.output();
	for (const char *line : c.output)
		EXPECT_NE(std::string::npos, scan.output().find(line))
			<< line << "\n"
			<< scan.output();

	// what the scanner indexed: the CLAP descriptor's class
	std::string cache;
	const fs::path dir =
		fs::path(rig.folder()).parent_path() / ".cache/ardour7/vst";
	if (fs::is_directory(dir))
		for (const auto &f : fs::directory_iterator(dir))
			cache += testutil::read_file(f.path().string());
	for (const char *attr :
	     {"uid=\"5565BAD020B152D69C21A67116A17D27\"", "name=\"Corvena\"",
	      "vendor=\"Helvane\"", "category=\"Fx|Tools\"",
	      "version=\"26.11.0\"", "n_inputs=\"2\"", "n_outputs=\"2\""})
		EXPECT_EQ(c.indexed, cache.find(attr) != std::string::npos)
			<< attr << "\n"
			<< cache;

	// a scan that ended before the page was due opened no page
	if (took < kBrowserDelay) {
		EXPECT_EQ(0u, rig.opened().size());
	}
}

INSTANTIATE_TEST_SUITE_P(
	Engine, ArdourScanner,
	::testing::Values(
		Case{"Starts", true, {"[Info]: Found Plugin: Corvena"}, true},
		Case{"CannotStart",
		     false,
		     {"Failed to initialize VST3 component",
		      "No plugins in VST3 module"},
		     false}),
	[](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
