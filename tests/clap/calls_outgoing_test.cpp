// An outgoing call of the real Corvena.clap in the project's host, placed
// by the page on track 2, to a Debian baresip peer registered at the same
// kamailio on 127.0.0.1: the calls object goes Outgoing -> Established,
// the peer's tone comes out of track 2's instance and the DAW input of
// track 2 reaches the peer; volume, channel mix and DTMF act; the page's
// hang-up ends the call without a CLOSED notice and frees the track; the
// STATS notice shows the call's statistics meanwhile. A dial address
// with its own transport parameter is dialled with that one; an empty
// DTMF tone is no tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "calls_rig.h"
#include "web_rig.h"
#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_registrar.h"
#include "peer_sipp.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::deletesip;
using callstest::Json;
using namespace std::chrono_literals;

constexpr double kPeerTone = 440.0;
constexpr double kTrack2Input = 1000.0;
constexpr double kRate = 48000.0;

// The last `seconds` of an instance's captured output, left channel
std::vector<float> tail(const corhost::AudioBuffer &b, double seconds)
{
	if (b.channels.empty())
		return {};
	const auto &l = b.channels[0];
	const size_t n = std::min(l.size(), size_t(seconds * kRate));
	return std::vector<float>(l.end() - long(n), l.end());
}

bool near(double got, double want, double tol)
{
	return std::fabs(got - want) <= tol;
}

auto track_state(const std::string &key, const std::string &state)
{
	return [key, state](const Json &j) {
		return j.get(key).get("state").str() == state;
	};
}

class CallsOutgoing : public ::testing::Test {
protected:
	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-one"},
							 {"1002", "pw-two"}}};
	std::unique_ptr<peers::BaresipPeer> peer;
	CallsRig rig;
	std::unique_ptr<callstest::Page> calls, baresip;

	void SetUp() override
	{
		ASSERT_TRUE(reg.start()) << reg.log();
		peer = callstest::registered_peer(reg, "1002", kPeerTone,
						  "pw-two");
		ASSERT_TRUE(peer->start()) << peer->log();
		ASSERT_EQ(peers::RegState::kRegistered,
			  peer->wait_registration())
			<< peer->log();

		std::string err;
		ASSERT_TRUE(rig.add_tracks(2, &err)) << err;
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

TEST_F(CallsOutgoing, OnTrack2WithAudioVolumeMixDtmfAndHangUp)
{
	ASSERT_TRUE(rig.start_audio(
		{corhost::InputSource::silence(),
		 corhost::InputSource::tone(kTrack2Input, 0.5)}));

	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":2}"));
	auto outgoing = calls->wait_object(track_state("2", "Outgoing"));
	ASSERT_TRUE(outgoing) << rig.log();
	EXPECT_EQ(0u, outgoing->get("2").get("peer").str().rfind(
			      reg.aor("1002"), 0))
		<< outgoing->get("2").get("peer").str();
	EXPECT_EQ(3, outgoing->get("2").get("ch").number());
	EXPECT_EQ("Stereo", outgoing->get("2").get("chmix").str());
	EXPECT_EQ(1.0, outgoing->get("2").get("volume").number());
	EXPECT_EQ(2, outgoing->get("2").get("track").number());
	EXPECT_FALSE(outgoing->has("1"));

	ASSERT_TRUE(calls->wait_object(track_state("2", "Established")))
		<< rig.log();
	ASSERT_TRUE(peer->wait_event("CALL_ESTABLISHED")) << peer->log();

	// the peer's tone comes out of track 2's instance, not track 1's
	ASSERT_TRUE(webtest::eventually(
		[&] {
			const auto t = tail(rig.captured(1), 1.0);
			return corhost::rms(t) > 0.01 &&
			       near(corhost::dominant_frequency(t, kRate),
				    kPeerTone, 5);
		},
		30))
		<< rig.log();
	EXPECT_EQ(0.0, corhost::peak(tail(rig.captured(0), 1.0)));

	// the statistics of track 2 while its call has audio (a bit rate
	// needs two notices' byte counts)
	auto stats = calls->wait(
		[](const Json &j) {
			const Json &t = j.get("tracks")[1];
			return j.get("callback").str() == "STATS" &&
			       t.get("rx_packets").number() > 50 &&
			       t.get("rx_bitrate").number() > 0 &&
			       t.get("tx_bitrate").number() > 0;
		},
		30);
	ASSERT_TRUE(stats);
	ASSERT_EQ(10u, stats->get("tracks").items().size());
	const Json &t2 = stats->get("tracks")[1];
	EXPECT_EQ(2, t2.get("track").number());
	EXPECT_TRUE(t2.get("active").boolean());
	EXPECT_TRUE(t2.get("call").boolean());
	EXPECT_TRUE(t2.get("instance").boolean());
	EXPECT_EQ(3, t2.get("ch").number());
	for (const char *k :
	     {"buffer", "rx_bitrate", "tx_bitrate", "rx_packets", "tx_packets",
	      "rx_lost", "rx_jitter", "tx_lost", "tx_jitter", "rtt"})
		EXPECT_EQ(Json::Type::kNumber, t2.get(k).type()) << k;
	EXPECT_GT(t2.get("rx_bitrate").number(), 1000);
	EXPECT_GT(t2.get("tx_bitrate").number(), 1000);
	// the twelve jitter-buffer members
	const Json &jb = t2.get("jbuf");
	ASSERT_TRUE(jb.is_object()) << "no jbuf";
	const std::vector<std::string> jb_keys = {
		"delay", "jitter",    "skew", "packets", "put",      "lost",
		"late",  "late_lost", "oos",  "dups",    "overflow", "flush"};
	EXPECT_EQ(jb_keys.size(), jb.members().size());
	for (const auto &k : jb_keys)
		EXPECT_EQ(Json::Type::kNumber, jb.get(k).type()) << k;
	EXPECT_GT(jb.get("put").number(), 0);
	const Json &t1 = stats->get("tracks")[0];
	EXPECT_TRUE(t1.get("instance").boolean());
	EXPECT_FALSE(t1.get("call").boolean());
	EXPECT_FALSE(t1.has("buffer"));
	const Json &t5 = stats->get("tracks")[4];
	EXPECT_FALSE(t5.get("instance").boolean());
	EXPECT_EQ(0, t5.get("ch").number());

	// volume: the entry shows it and the output follows
	const double before = corhost::rms(tail(rig.captured(1), 1.0));
	ASSERT_TRUE(calls->send(
		"{\"command\":\"volume\",\"key\":\"2\",\"value\":\"0.25\"}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("2").get("volume").number() == 0.25;
	}));
	EXPECT_TRUE(webtest::eventually(
		[&] {
			const double now =
				corhost::rms(tail(rig.captured(1), 0.5));
			return now > 0.1 * before && now < 0.4 * before;
		},
		30))
		<< "before " << before;

	// a volume that is not a finite number is refused: the next push
	// (the channel mix's) still shows 0.25
	ASSERT_TRUE(calls->send(
		"{\"command\":\"volume\",\"key\":\"2\",\"value\":\"1e999\"}"));
	ASSERT_TRUE(calls->send(
		"{\"command\":\"volume\",\"key\":\"2\",\"value\":\"nan\"}"));
	for (const char *mix : {"Mono L", "Mono R", "Stereo"}) {
		ASSERT_TRUE(
			calls->send("{\"command\":\"chmix\",\"key\":\"2\"}"));
		auto m = calls->wait_object(
			[](const Json &j) { return j.has("2"); });
		ASSERT_TRUE(m);
		EXPECT_EQ(mix, m->get("2").get("chmix").str());
		EXPECT_EQ(0.25, m->get("2").get("volume").number());
	}
	EXPECT_TRUE(rig.wait_log(
		"webapp: volume of track 2 is not a finite number", 2));

	// DTMF reaches the peer as a telephone event
	ASSERT_TRUE(calls->send(
		"{\"command\":\"dtmf\",\"tone\":\"5\",\"key\":\"2\"}"));
	auto dtmf = peer->wait_event("CALL_DTMF_START");
	ASSERT_TRUE(dtmf) << peer->log();
	EXPECT_EQ("5", dtmf->param);

	// the DAW input of track 2 was heard at the peer
	ASSERT_TRUE(peer->wait_received_audio(3.0)) << peer->log();
	{
		auto heard = peers::read_wav(peer->received_path());
		ASSERT_TRUE(heard);
		EXPECT_GE(peers::spans_with_tone(*heard, kTrack2Input), 4u);
		EXPECT_LT(peers::max_share(*heard, kPeerTone), 0.05);
	}

	// the page hangs up: no CLOSED notice, the entry goes, the track is
	// free
	ASSERT_TRUE(calls->flush());
	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"2\"}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return !j.has("2");
	})) << rig.log();
	ASSERT_TRUE(peer->wait_event("CALL_CLOSED")) << peer->log();
	auto free2 = calls->wait([](const Json &j) {
		return j.get("callback").str() == "STATS" &&
		       !j.get("tracks")[1].get("call").boolean();
	});
	ASSERT_TRUE(free2);
	EXPECT_FALSE(free2->get("tracks")[1].has("buffer"));
	ASSERT_TRUE(calls->drain());
	for (const auto &t : calls->texts())
		EXPECT_EQ(std::string::npos, t.find("CLOSED")) << t;

	// the freed track takes the next call
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":2.9}"));
	ASSERT_TRUE(calls->wait_object(track_state("2", "Established")))
		<< rig.log();
	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"2\"}"));
	ASSERT_TRUE(
		calls->wait_object([](const Json &j) { return !j.has("2"); }));
}

TEST_F(CallsOutgoing, RefusedCallCommands)
{
	auto closed = [&](const std::string &message) {
		auto c = calls->wait_callback("CLOSED");
		return c && c->get("message").str() == message;
	};
	// an empty dial, whatever the track
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"\",\"track\":7}"));
	EXPECT_TRUE(closed("SIP Number Empty"));
	// a track no instance owns, and a track beyond ten
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":3}"));
	EXPECT_TRUE(closed("Track is not available"));
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":11}"));
	EXPECT_TRUE(closed("Track is not available"));
	// no dial text: the error notice with EINVAL
	ASSERT_TRUE(baresip->send("{\"command\":\"call\",\"track\":1}"));
	EXPECT_TRUE(closed(": " + std::string(strerror(EINVAL)) + " [22]"));
	// control characters in the dial text (a line break would start a
	// header of the INVITE): refused with EINVAL before any request
	for (const char *dial :
	     {"1002\\r\\nX-Injected: yes", "10\\u000102", "1002\\t"}) {
		ASSERT_TRUE(baresip->send("{\"command\":\"call\",\"dial\":\"" +
					  std::string(dial) +
					  "\",\"track\":1}"));
		auto c = calls->wait_callback("CLOSED");
		ASSERT_TRUE(c) << dial;
		EXPECT_NE(
			std::string::npos,
			c->get("message").str().find(
				": " + std::string(strerror(EINVAL)) + " [22]"))
			<< c->get("message").str();
	}
	// no call was made: a placed call is in the calls object at once,
	// before any notice
	for (const auto &t : calls->texts()) {
		auto j = Json::parse(t);
		EXPECT_FALSE(j && !j->has("callback") && j->has("1")) << t;
	}
	// the three fixed texts are sent as they are
	bool fixed = false;
	for (const auto &t : calls->texts())
		fixed |= t == "{ \"callback\": \"CLOSED\",\t\"message\": \"SIP "
			      "Number Empty\" }";
	EXPECT_TRUE(fixed);

	// both tracks busy: "track" 0 and no "track" give "Max Calls
	// reached..."
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":\"2\"}"));
	ASSERT_TRUE(calls->wait_object(track_state("1", "Established")))
		<< rig.log();
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":2}"));
	ASSERT_TRUE(calls->wait_object(track_state("2", "Established")))
		<< rig.log();
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":0}"));
	EXPECT_TRUE(closed("Max Calls reached..."));
	ASSERT_TRUE(baresip->send("{\"command\":\"call\",\"dial\":\"1002\"}"));
	EXPECT_TRUE(closed("Max Calls reached..."));
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	EXPECT_TRUE(closed("Track is not available"));
}

}  // namespace

namespace {

// Deleting the account of a call in progress: the engine frees that
// call with its user agent and reports its end ("User-Agent deleted");
// the track is released and the peer is hung up on
TEST_F(CallsOutgoing, DeletingTheAccountOfACallReleasesItsTrack)
{
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	ASSERT_TRUE(calls->wait_object(track_state("1", "Established")))
		<< rig.log();
	ASSERT_TRUE(peer->wait_event("CALL_ESTABLISHED"));

	ASSERT_TRUE(baresip->send(deletesip("1001", reg.domain())));
	auto ended = calls->wait_callback("CLOSED");
	ASSERT_TRUE(ended);
	EXPECT_EQ("User-Agent deleted", ended->get("message").str());
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return !j.has("1");
	})) << rig.log();
	ASSERT_TRUE(peer->wait_event("CALL_CLOSED")) << peer->log();
	auto stats = calls->wait([](const Json &j) {
		return j.get("callback").str() == "STATS" &&
		       !j.get("tracks")[0].get("call").boolean();
	});
	ASSERT_TRUE(stats);
	EXPECT_TRUE(stats->get("tracks")[0].get("instance").boolean());
	// and a call without any account is refused with EINVAL
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	auto closed = calls->wait_callback("CLOSED");
	ASSERT_TRUE(closed);
	EXPECT_EQ("1002: " + std::string(strerror(EINVAL)) + " [22]",
		  closed->get("message").str());
}

// A dial address that carries its transport parameter (as a contact
// saved from a call card does) is dialled with that one parameter, here
// to a SIPp callee that refuses every call
TEST_F(CallsOutgoing, AnAddressWithItsTransportIsDialledAsItIs)
{
	struct Case {
		std::string dial_tail;  // after "sip:bob@127.0.0.1:PORT"
		std::string want_tail;  // the INVITE's Request-URI after it
	};
	const std::vector<Case> cases = {
		{";transport=udp", ";transport=udp"},
		// the same transport in other letters: one parameter, as
		// dialled
		{";transport=UDP", ";transport=UDP"},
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

// An empty DTMF tone sends nothing and logs nothing
TEST_F(CallsOutgoing, AnEmptyDtmfToneIsNoTone)
{
	// the tones go out with the call's audio
	ASSERT_TRUE(rig.start_audio({corhost::InputSource::silence(),
				     corhost::InputSource::silence()}));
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
