// A caller's REFER in an established call of the real Corvena.clap in the
// project's host, from SIPp on 127.0.0.1: the page offers no call
// transfer, so every REFER gets an error reply and the call stays as it
// was (still bound to its track, still in the STATS notices, hung up by
// the page or by the caller as any other call), whether the caller would
// answer a NOTIFY or not, after one REFER or many, and also for an account
// record that asks for call transfer itself. Run in the AddressSanitizer
// build too, where a track left pointing at a freed call is reported.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "calls_rig.h"
#include "peer_process.h"
#include "peer_registrar.h"
#include "peer_sipp.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::Json;
using namespace std::chrono_literals;

// A request of the caller within the dialog, with further header lines
// (each followed by a line break and the indentation)
std::string in_dialog(const std::string &method, int cseq,
		      const std::string &headers)
{
	return R"(  <send retrans="500">
    <![CDATA[
      )" + method +
	       R"( [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: )" +
	       std::to_string(cseq) + " " + method + R"(
      [routes]
      Contact: <sip:sipp@[local_ip]:[local_port]>
      )" + headers +
	       R"(Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
}

// A caller's scenario: INVITE, answered, ACK; then `refers` in-dialog
// REFERs, each of which must get "501 Not Implemented" (a 202 or any
// other answer fails the call); then either a BYE of its own, or it waits
// for the callee's BYE.
std::string refer_scenario(int refers, bool caller_bye)
{
	std::string x = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="REFER in an established call">
  <send retrans="500">
    <![CDATA[
      INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag09[call_number]
      To: <sip:[service]@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
      a=rtpmap:0 PCMU/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="183" optional="true"/>
  <recv response="200" rrs="true" timeout="60000"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      [routes]
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
	for (int i = 0; i < refers; ++i)
		x += in_dialog("REFER", 2 + i,
			       "Refer-To: "
			       "<sip:elsewhere@[local_ip]:[local_port]>\n"
			       "      Referred-By: <sip:caller@[local_ip]:"
			       "[local_port]>\n      ") +
		     "  <recv response=\"501\"/>\n";
	if (caller_bye) {
		x += in_dialog("BYE", 2 + refers, "") +
		     "  <recv response=\"200\"/>\n";
	} else {
		x += R"(  <recv request="BYE" timeout="120000"/>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Content-Length: 0

    ]]>
  </send>
)";
	}
	return x + "</scenario>\n";
}

struct ReferCase {
	const char *name;
	int refers;
	bool answers_notify;  // sipp -aa: would answer a NOTIFY with 200
	bool caller_bye;      // the caller hangs up right after the REFERs
	const char *extra;    // further account fields of the record
};

void PrintTo(const ReferCase &c, std::ostream *os)
{
	*os << c.name;
}

class CallsRefer : public ::testing::TestWithParam<ReferCase> {};

TEST_P(CallsRefer, IsRefusedAndTheCallStaysAsItWas)
{
	const ReferCase &c = GetParam();
	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-1001"}}};
	ASSERT_TRUE(reg.start()) << reg.log();

	CallsRig rig({.auto_answer = true});
	std::string err;
	ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	ASSERT_TRUE(baresip->send(
		addsip("1001", "pw-1001", reg.domain(), c.extra)));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.get("0").get("status").boolean();
	})) << rig.log();

	testutil::TempDir dir("corvena-refer");
	ASSERT_TRUE(testutil::write_file(
		dir / "refer.xml", refer_scenario(c.refers, c.caller_bye)));
	peers::SippOptions o;
	o.scenario = dir / "refer.xml";
	o.remote = "127.0.0.1:" + std::to_string(rig.sip_port());
	o.service = "1001";
	o.timeout = 120s;
	if (c.answers_notify)
		o.extra_args = {"-aa"};
	peers::Sipp sipp(o);
	ASSERT_TRUE(sipp.start()) << sipp.logs();

	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log();

	// every REFER answered with the error, none taken on
	ASSERT_TRUE(peers::wait_until(
		[&] {
			return testutil::count_of(
				       sipp.messages(),
				       "SIP/2.0 501 Not Implemented") >=
			       c.refers;
		},
		60s))
		<< sipp.logs() << rig.log();
	EXPECT_EQ(0, testutil::count_of(sipp.messages(), "202 Accepted"));
	EXPECT_EQ(0, testutil::count_of(sipp.messages(), "NOTIFY sip:"));

	if (c.caller_bye) {
		EXPECT_EQ(0, sipp.wait(120s)) << sipp.logs();
		// the caller's end, as for any call: a notice, the track free
		ASSERT_TRUE(calls->wait_callback("CLOSED")) << rig.log();
		ASSERT_TRUE(calls->wait_object(
			[](const Json &j) { return !j.has("1"); }));
	} else {
		// the call as it was: bound to track 1 and in the statistics
		ASSERT_TRUE(calls->flush());
		ASSERT_TRUE(
			calls->send("{\"command\":\"chmix\",\"key\":\"1\"}"));
		auto obj = calls->wait_object(
			[](const Json &j) { return j.has("1"); });
		ASSERT_TRUE(obj) << rig.log();
		EXPECT_EQ("Established", obj->get("1").get("state").str());
		EXPECT_EQ("Mono L", obj->get("1").get("chmix").str());
		auto stats = calls->wait_callback("STATS");
		ASSERT_TRUE(stats);
		EXPECT_TRUE(stats->get("tracks")[0].get("call").boolean());

		// and hung up by the page as any call: the caller gets BYE
		ASSERT_TRUE(
			calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
		EXPECT_EQ(0, sipp.wait(120s)) << sipp.logs();
		ASSERT_TRUE(calls->wait_object(
			[](const Json &j) { return !j.has("1"); }));
	}

	// the host runs on: a second caller gets track 1 again
	EXPECT_EQ(0, testutil::count_of(rig.log(), "TRANSFER"));
	EXPECT_EQ(0, testutil::count_of(rig.log(), "ended without an event"));
	peers::SippOptions again;
	again.scenario = "uac_caller.xml";
	again.remote = o.remote;
	again.service = "1001";
	again.inject = {{"next", "Next"}};
	again.hold = 200ms;
	peers::Sipp next(again);
	EXPECT_EQ(0, next.run()) << next.logs() << rig.log();
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CallsRefer,
	::testing::Values(ReferCase{"NotifyNotAnswered", 1, false, false, ""},
			  ReferCase{"NotifyAnswered", 1, true, false, ""},
			  ReferCase{"ThenTheCallerHangsUp", 1, true, true, ""},
			  ReferCase{"Many", 25, true, false, ""},
			  ReferCase{"RecordAsksForTransfer", 1, true, false,
				    ",\"call_transfer\":\"yes\""}),
	[](const ::testing::TestParamInfo<ReferCase> &info) {
		return std::string(info.param.name);
	});

}  // namespace
