// Steinberg's VST3 validator (built from the SDK's sample sources) on the
// real Corvena.vst3, in a private HOME whose `config` keeps the engine on
// 127.0.0.1: the SDK's whole test suite passes in each of the validator's
// modes, and when the engine cannot start (its SIP port is taken) the
// validator sees every initialisation fail and carries on to its result
// instead of crashing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"
#include "vst3_validator_cases.h"
#include "web_rig.h"

namespace {

using namespace std::chrono_literals;

using vst3test::Mode;
using vst3test::result_line;

// Runs the validator on the bundle in the rig's HOME; its exit status
// (128 + signal when one ended it) and output.
std::pair<int, std::string> validate(const testutil::TempDir &dir,
				     const std::vector<std::string> &args)
{
	peers::ChildSpec spec;
	spec.argv = {CORVENA_VST3_VALIDATOR};
	spec.argv.insert(spec.argv.end(), args.begin(), args.end());
	spec.argv.push_back(CORVENA_VST3_BUNDLE);
	spec.dir = dir.path();
	peers::ChildProcess p;
	if (!p.start(spec))
		return {-1, p.error()};
	// bounds a hang only: the extensive mode runs some 540 tests
	const auto st = p.wait_exit(240s);
	if (!st)
		return {-1, "still running: " + p.output()};
	return {*st, p.output()};
}

class Vst3Validator : public ::testing::TestWithParam<Mode> {
protected:
	webtest::WebRig rig;  // HOME, a loopback `config`, a quiet opener
	testutil::TempDir work{"vst3-validator"};
};

TEST_P(Vst3Validator, EveryTestPasses)
{
	const Mode &mode = GetParam();
	const auto [status, out] = validate(work, mode.args);
	EXPECT_EQ(0, status) << out;
	const auto [passed, failed] = result_line(out);
	EXPECT_EQ(mode.tests, passed) << out;
	EXPECT_EQ(0, failed) << out;
	// the class the validator tested is the CLAP descriptor's
	EXPECT_NE(std::string::npos, out.find("subCategories = Fx|Tools"));
	// the engine really ran, on the loopback address
	EXPECT_NE(std::string::npos,
		  rig.read("logs/corvena.0.log")
			  .find("http listening on ip: 127.0.0.1 port: "))
		<< rig.read("logs/corvena.0.log");
}

INSTANTIATE_TEST_SUITE_P(Modes, Vst3Validator, vst3test::modes(),
			 vst3test::mode_name);

TEST(Vst3ValidatorEngineDown, EveryInitialisationFailsAndTheHostGoesOn)
{
	webtest::WebRig rig;
	testutil::TempDir work{"vst3-validator"};
	peers::HeldPort udp(SOCK_DGRAM, rig.sip_port()),
		tcp(SOCK_STREAM, rig.sip_port());
	ASSERT_TRUE(udp.ok() && tcp.ok());

	vst3test::expect_every_initialisation_fails(
		[&work](const std::vector<std::string> &args) {
			return validate(work, args);
		});
}

}  // namespace
