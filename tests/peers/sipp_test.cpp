// The SIPp runner and the project's scenarios: the "486 Max Calls" check
// passes only on that reason (against a SIPp UAS and against a baresip
// peer at its call limit), and a caller whose URI and display name hold
// quotes, backslashes and control characters reaches a baresip peer, is
// answered and hangs up, or is hung up on.
#include <gtest/gtest.h>

#include "peer_baresip.h"
#include "peer_sipp.h"

namespace {

using namespace peers;

// A From user part and display name with quotes, backslashes and control
// characters (the display name's quotes and backslashes escaped as
// quoted-pairs; its BEL raw).
const std::string kOddUser = std::string("a\"b\\c") + '\x01' + "d" + '\x1f';
const std::string kOddDisplay =
	std::string("Eve \\\"the\\\" \\\\ caller") + '\x07';

// A scenario calling the peer's own user at its address.
SippOptions calling(const BaresipPeer &peer, const char *scenario)
{
	SippOptions s;
	s.scenario = scenario;
	s.remote = "127.0.0.1:" + std::to_string(peer.sip_port());
	s.service = peer.options().user;
	return s;
}

struct ReasonCase {
	const char *name;
	const char *reason;
	int exit_code;
};

// names the case in test output
void PrintTo(const ReasonCase &c, std::ostream *os)
{
	*os << c.name;
}

class SippMaxCalls : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(SippMaxCalls, PassesOnlyOnThatReason)
{
	SippOptions uas_opts;
	uas_opts.scenario = "uas_refuse.xml";
	uas_opts.keys = {{"reason", GetParam().reason}};
	Sipp uas(uas_opts);
	ASSERT_TRUE(uas.start());
	ASSERT_TRUE(uas.wait_listening()) << uas.logs();

	SippOptions uac_opts;
	uac_opts.scenario = "uac_max_calls.xml";
	uac_opts.remote = "127.0.0.1:" + std::to_string(uas.sip_port());
	Sipp uac(uac_opts);
	EXPECT_EQ(GetParam().exit_code, uac.run()) << uac.logs();
	EXPECT_NE(std::string::npos,
		  uac.messages().find(std::string("SIP/2.0 486 ") +
				      GetParam().reason))
		<< uac.logs();
	if (GetParam().exit_code != 0) {
		EXPECT_NE(std::string::npos,
			  uac.errors().find("Failed regexp match"))
			<< uac.logs();
	}
	EXPECT_EQ(0, uas.wait(kStartTimeout)) << uas.logs();  // it got its ACK
}

INSTANTIATE_TEST_SUITE_P(
	Reasons, SippMaxCalls,
	::testing::Values(ReasonCase{"MaxCalls", "Max Calls", 0},
			  ReasonCase{"BusyHere", "Busy Here", 1},
			  ReasonCase{"Longer", "Max Calls Reached", 1}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Sipp, MaxCallsAgainstABaresipPeerAtItsLimit)
{
	PeerOptions o;
	o.user = "bob";
	o.max_calls = 1;
	BaresipPeer bob(o);
	o.user = "alice";
	BaresipPeer alice(o);
	ASSERT_TRUE(bob.start());
	ASSERT_TRUE(alice.start());
	ASSERT_TRUE(alice.dial(bob.uri()));
	ASSERT_TRUE(bob.wait_event("CALL_ESTABLISHED")) << bob.log();

	Sipp sipp(calling(bob, "uac_max_calls.xml"));
	EXPECT_EQ(0, sipp.run()) << sipp.logs();
	ASSERT_TRUE(alice.hangup());
}

TEST(Sipp, OddCallerIsAnsweredAndHangsUp)
{
	PeerOptions o;
	o.user = "bob";
	o.answer = AnswerMode::kManual;
	BaresipPeer bob(o);
	ASSERT_TRUE(bob.start());

	SippOptions s = calling(bob, "uac_caller.xml");
	s.inject = {{kOddUser, kOddDisplay}};
	s.hold = 500ms;
	Sipp sipp(s);
	ASSERT_TRUE(sipp.start());

	// the peer's control messages stay valid JSON and carry the raw bytes
	const auto in = bob.wait_event("CALL_INCOMING");
	ASSERT_TRUE(in) << bob.log() << sipp.logs();
	EXPECT_EQ("sip:" + kOddUser +
			  "@127.0.0.1:" + std::to_string(sipp.sip_port()),
		  in->peer_uri);
	EXPECT_EQ(kOddDisplay, in->peer_display_name);
	ASSERT_TRUE(bob.accept());
	EXPECT_EQ(0, sipp.wait(kStartTimeout)) << sipp.logs();
	const auto closed = bob.wait_event("CALL_CLOSED");
	ASSERT_TRUE(closed);
	EXPECT_EQ("Connection reset by peer", closed->param);
}

TEST(Sipp, CallerHeldUntilTheCalleeHangsUp)
{
	PeerOptions o;
	o.user = "bob";
	BaresipPeer bob(o);
	ASSERT_TRUE(bob.start());

	SippOptions s = calling(bob, "uac_caller_until_bye.xml");
	s.inject = {{"carol", "Carol"}};
	Sipp sipp(s);
	ASSERT_TRUE(sipp.start());
	const auto est = bob.wait_event("CALL_ESTABLISHED");
	ASSERT_TRUE(est) << bob.log() << sipp.logs();
	EXPECT_EQ("Carol", est->peer_display_name);
	ASSERT_TRUE(bob.hangup());
	EXPECT_EQ(0, sipp.wait(kStartTimeout)) << sipp.logs();
}

TEST(Sipp, MissingScenarioDoesNotStart)
{
	SippOptions s;
	s.scenario = "no_such_scenario.xml";
	Sipp sipp(s);
	EXPECT_EQ(-1, sipp.run());
}

}  // namespace
