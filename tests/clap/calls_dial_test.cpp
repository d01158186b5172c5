// Dial addresses and DTMF tones of the real Corvena.clap in the project's
// host, against a SIPp callee and a Debian baresip peer through kamailio
// on 127.0.0.1: an address that carries its transport parameter (as a
// contact saved from a call card does) is dialled with that one parameter,
// whatever its case; an empty DTMF tone sends nothing and logs nothing.
#include <gtest/gtest.h>

#include <string>

#include "calls_rig.h"
#include "peer_baresip.h"
#include "peer_registrar.h"
#include "peer_sipp.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::Json;
using namespace std::chrono_literals;

class CallsDial : public ::testing::Test {
protected:
	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-one"},
							 {"1002", "pw-two"}}};
	CallsRig rig;
	std::unique_ptr<callstest::Page> calls, baresip;

	void SetUp() override
	{
		ASSERT_TRUE(reg.start()) << reg.log();
		std::string err;
		ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
		calls = rig.page("/ws_calls");
		baresip = rig.page("/ws_baresip");
		ASSERT_TRUE(calls && baresip);
		ASSERT_TRUE(
			baresip->send(addsip("1001", "pw-one", reg.domain())));
		ASSERT_TRUE(baresip->wait_object([](const Json &j) {
			return j.get("0").get("status").boolean();
		})) << rig.log();
	}
};

TEST_F(CallsDial, AnAddressWithItsTransportIsDialledAsItIs)
{
	struct Case {
		std::string dial_tail;  // after "sip:bob@127.0.0.1:PORT"
		std::string want_tail;  // the INVITE's Request-URI after it
	};
	const std::vector<Case> cases = {
		{";transport=udp", ";transport=udp"},
		// the same transport in other letters: one parameter (the
		// account's spelling)
		{";transport=UDP", ";transport=udp"},
		{";user=phone;transport=udp", ";user=phone;transport=udp"},
		{"", ";transport=udp"},  // the account's own, once
	};

	peers::SippOptions o;
	o.scenario = "uas_refuse.xml";
	o.keys = {{"reason", "Busy Here"}};
	o.calls = int(cases.size());
	peers::Sipp callee(o);
	ASSERT_TRUE(callee.start());
	ASSERT_TRUE(callee.wait_listening()) << callee.logs();
	const std::string address =
		"sip:bob@127.0.0.1:" + std::to_string(callee.sip_port());

	for (const Case &c : cases) {
		SCOPED_TRACE(c.dial_tail);
		const std::string line =
			"INVITE " + address + c.want_tail + " SIP/2.0\r\n";
		const int before = testutil::count_of(callee.messages(), line);
		ASSERT_TRUE(calls->flush());
		ASSERT_TRUE(baresip->send(
			"{\"command\":\"call\",\"dial\":" +
			callstest::json_quote(address + c.dial_tail) + "}"));
		// refused by the callee: the call's end, the track free again
		ASSERT_TRUE(calls->wait_callback("CLOSED")) << rig.log();
		ASSERT_TRUE(calls->wait_object(
			[](const Json &j) { return !j.has("1"); }));
		EXPECT_EQ(before + 1,
			  testutil::count_of(callee.messages(), line))
			<< callee.messages();
	}
	EXPECT_EQ(0, callee.wait(30s)) << callee.logs();
	EXPECT_EQ(0, testutil::count_of(callee.messages(),
					";transport=udp;transport=udp"));
}

TEST_F(CallsDial, AnEmptyDtmfToneIsNoTone)
{
	// the tones go out with the call's audio
	ASSERT_TRUE(rig.start_audio({corhost::InputSource::silence()}));
	auto peer = callstest::registered_peer(reg, "1002", 440, "pw-two");
	ASSERT_TRUE(peer->start()) << peer->log();
	ASSERT_EQ(peers::RegState::kRegistered, peer->wait_registration());
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log();
	ASSERT_TRUE(peer->wait_event("CALL_ESTABLISHED"));

	// the empty tone first, then a digit: the peer hears the digit
	// first, by then the empty one has been handled
	ASSERT_TRUE(calls->send(
		"{\"command\":\"dtmf\",\"tone\":\"\",\"key\":\"1\"}"));
	ASSERT_TRUE(calls->send(
		"{\"command\":\"dtmf\",\"tone\":\"7\",\"key\":\"1\"}"));
	auto dtmf = peer->wait_event("CALL_DTMF_START");
	ASSERT_TRUE(dtmf) << peer->log();
	EXPECT_EQ("7", dtmf->param);
	const std::string log = rig.log();
	EXPECT_EQ(std::string::npos, log.find("invalid DTMF digit")) << log;
	EXPECT_EQ(1, testutil::count_of(log, "audio: send DTMF digit: '"))
		<< log;

	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
	ASSERT_TRUE(peer->wait_event("CALL_CLOSED")) << peer->log();
	rig.stop_audio();
}

}  // namespace
