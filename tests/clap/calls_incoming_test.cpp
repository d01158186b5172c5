// Incoming calls of the real Corvena.clap in the project's host, from
// Debian baresip peers through kamailio and from SIPp, on 127.0.0.1: the
// first free track takes the call and the page hears of it (calls object,
// then INCOMING); with auto answer it is answered at once; with every
// owned track busy the caller gets 486 "Max Calls" and the page a CLOSED
// notice; the peer's hang-up gives a CLOSED notice with the engine's
// reason and frees the track; a caller's odd address stays valid JSON.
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
using callstest::Page;
using namespace std::chrono_literals;
using testutil::count_of;

template <class F> long index_of(const Page &page, F pred)
{
	const auto &t = page.texts();
	for (size_t i = 0; i < t.size(); ++i) {
		auto j = Json::parse(t[i]);
		if (j && pred(*j))
			return long(i);
	}
	return -1;
}

auto state_of(const std::string &key, const std::string &state)
{
	return [key, state](const Json &j) {
		return !j.has("callback") &&
		       j.get(key).get("state").str() == state;
	};
}

class CallsIncoming : public ::testing::Test {
protected:
	peers::Registrar reg{std::vector<peers::SipUser>{
		{"1001", "pw-1001"}, {"1002", "pw-1002"}, {"1003", "pw-1003"}}};
	std::unique_ptr<peers::BaresipPeer> busy;  // keeps track 1 busy
	std::unique_ptr<CallsRig> rig;
	std::unique_ptr<Page> calls, baresip;

	void SetUp() override { ASSERT_TRUE(reg.start()) << reg.log(); }

	void start_rig(size_t tracks, callstest::RigOptions o = {})
	{
		rig = std::make_unique<CallsRig>(o);
		std::string err;
		ASSERT_TRUE(rig->add_tracks(tracks, &err)) << err;
		calls = rig->page("/ws_calls");
		baresip = rig->page("/ws_baresip");
		ASSERT_TRUE(calls && baresip);
		ASSERT_TRUE(
			baresip->send(addsip("1001", "pw-1001", reg.domain())));
		ASSERT_TRUE(baresip->wait_object([](const Json &j) {
			return j.get("0").get("status").boolean();
		})) << rig->log();
	}

	// An outgoing call to a peer of its own keeps track 1 busy
	void make_track1_busy()
	{
		busy = callstest::registered_peer(reg, "1002");
		ASSERT_TRUE(busy->start()) << busy->log();
		ASSERT_EQ(peers::RegState::kRegistered,
			  busy->wait_registration());
		ASSERT_TRUE(baresip->send("{\"command\":\"call\",\"dial\":"
					  "\"1002\",\"track\":1}"));
		ASSERT_TRUE(calls->wait_object(state_of("1", "Established")))
			<< rig->log();
	}
};

TEST_F(CallsIncoming, FirstFreeTrackThenAcceptedThenThePeerHangsUp)
{
	start_rig(3);
	make_track1_busy();
	auto caller = callstest::registered_peer(reg, "1003");
	ASSERT_TRUE(caller->start()) << caller->log();
	ASSERT_EQ(peers::RegState::kRegistered, caller->wait_registration());
	ASSERT_TRUE(calls->flush());

	ASSERT_TRUE(caller->dial(reg.aor("1001")));
	auto incoming = calls->wait_callback("INCOMING");
	ASSERT_TRUE(incoming) << rig->log();
	EXPECT_EQ("2", incoming->get("key").str());
	EXPECT_EQ(0u, incoming->get("peeruri").str().rfind(reg.aor("1003"), 0))
		<< incoming->get("peeruri").str();
	EXPECT_EQ(3u, incoming->members().size());
	// the calls object with track 2 "Incoming" came first
	const long obj = index_of(*calls, state_of("2", "Incoming"));
	const long inc = index_of(*calls, [](const Json &j) {
		return j.get("callback").str() == "INCOMING";
	});
	ASSERT_GE(obj, 0);
	EXPECT_LT(obj, inc);

	ASSERT_TRUE(calls->send("{\"command\":\"accept\",\"key\":\"2\"}"));
	ASSERT_TRUE(calls->wait_object(state_of("2", "Established")))
		<< rig->log();
	ASSERT_TRUE(caller->wait_event("CALL_ESTABLISHED"));

	// the peer hangs up: CLOSED with the engine's reason, then the object
	// without track 2; track 1 keeps its call
	ASSERT_TRUE(caller->hangup());
	auto closed = calls->wait_callback("CLOSED");
	ASSERT_TRUE(closed) << rig->log();
	EXPECT_FALSE(closed->get("message").str().empty());
	EXPECT_EQ(2u, closed->members().size());
	auto after =
		calls->wait_object([](const Json &j) { return !j.has("2"); });
	ASSERT_TRUE(after);
	EXPECT_TRUE(after->has("1"));
	// after the notice: the frame that follows it is that object
	const long cl = index_of(*calls, [](const Json &j) {
		return j.get("callback").str() == "CLOSED";
	});
	ASSERT_GE(cl, 0);
	for (size_t i = size_t(cl) + 1; i < calls->texts().size(); ++i) {
		auto j = Json::parse(calls->texts()[i]);
		if (!j || j->has("callback"))
			continue;
		EXPECT_FALSE(j->has("2")) << calls->texts()[i];
		break;
	}
	auto stats = calls->wait([](const Json &j) {
		return j.get("callback").str() == "STATS" &&
		       !j.get("tracks")[1].get("call").boolean();
	});
	ASSERT_TRUE(stats);
	EXPECT_TRUE(stats->get("tracks")[0].get("call").boolean());

	// the freed track takes the next caller
	ASSERT_TRUE(caller->dial(reg.aor("1001")));
	auto again = calls->wait_callback("INCOMING");
	ASSERT_TRUE(again);
	EXPECT_EQ("2", again->get("key").str());
}

TEST_F(CallsIncoming, AutoAnswerSendsNoIncomingNotice)
{
	start_rig(2, {.auto_answer = true});
	auto caller = callstest::registered_peer(reg, "1003");
	ASSERT_TRUE(caller->start()) << caller->log();
	ASSERT_EQ(peers::RegState::kRegistered, caller->wait_registration());
	ASSERT_TRUE(caller->dial(reg.aor("1001")));
	ASSERT_TRUE(calls->wait_object(state_of("1", "Incoming")))
		<< rig->log();
	ASSERT_TRUE(calls->wait_object(state_of("1", "Established")))
		<< rig->log();
	ASSERT_TRUE(caller->wait_event("CALL_ESTABLISHED"));
	ASSERT_TRUE(calls->drain());
	for (const auto &t : calls->texts())
		EXPECT_EQ(std::string::npos, t.find("INCOMING")) << t;
}

// An INVITE from SIPp that must get 486 while track 1 is busy; refused
// before any call existed, the page learns nothing of it
void expect_refused_before_any_call(CallsRig &rig, Page &calls)
{
	ASSERT_TRUE(calls.flush());

	peers::SippOptions o;
	o.scenario = "uac_max_calls.xml";
	o.remote = "127.0.0.1:" + std::to_string(rig.sip_port());
	o.service = "1001";
	peers::Sipp sipp(o);
	EXPECT_EQ(0, sipp.run()) << sipp.logs();

	ASSERT_TRUE(calls.drain());
	for (const auto &t : calls.texts()) {
		EXPECT_EQ(std::string::npos, t.find("INCOMING")) << t;
		EXPECT_EQ(std::string::npos, t.find("CLOSED")) << t;
	}
}

TEST_F(CallsIncoming, EveryOwnedTrackBusyGives486MaxCalls)
{
	start_rig(1);
	make_track1_busy();
	expect_refused_before_any_call(*rig, *calls);
}

// With as many calls up as the engine's call limit allows (ten in the
// plug-in's configuration, one here) an INVITE is refused by the engine
// with 486 "Max Calls" before any call exists, though a track is free.
TEST_F(CallsIncoming, TheCallLimitGives486MaxCallsBeforeAnyCall)
{
	start_rig(2, {.config_extra = "call_max_calls\t1\n"});
	make_track1_busy();
	expect_refused_before_any_call(*rig, *calls);
	EXPECT_EQ(1, count_of(rig->log(), "(maximum 1 calls)")) << rig->log();
}

TEST_F(CallsIncoming, OddCallerAddressStaysValidJson)
{
	start_rig(1);
	// quotes, a backslash, control characters and a byte that is not UTF-8
	const std::string user =
		std::string("o\"d\\d\x01\x1f") + "\t" + "x\xff";
	peers::SippOptions o;
	o.scenario = "uac_caller.xml";
	o.remote = "127.0.0.1:" + std::to_string(rig->sip_port());
	o.service = "1001";
	o.inject = {{user, "Odd \\\"Name\\\""}};
	o.hold = 500ms;
	peers::Sipp sipp(o);
	ASSERT_TRUE(sipp.start()) << sipp.logs();

	auto incoming = calls->wait_callback("INCOMING");
	ASSERT_TRUE(incoming) << rig->log() << sipp.logs();
	const std::string peer = incoming->get("peeruri").str();
	const std::string want = "sip:" + std::string("o\"d\\d\x01\x1f") +
				 "\t" + "x\xEF\xBF\xBD" + "@127.0.0.1:";
	EXPECT_EQ(0u, peer.rfind(want, 0)) << peer;
	auto obj = calls->wait_object([](const Json &j) { return j.has("1"); });
	ASSERT_TRUE(obj);
	EXPECT_EQ(peer, obj->get("1").get("peer").str());
	// every frame so far parses as JSON
	for (const auto &t : calls->texts())
		EXPECT_TRUE(Json::parse(t)) << t;

	ASSERT_TRUE(calls->send("{\"command\":\"accept\",\"key\":\"1\"}"));
	EXPECT_EQ(0, sipp.wait(60s)) << sipp.logs();
	auto closed = calls->wait_callback("CLOSED");
	ASSERT_TRUE(closed);
	for (const auto &t : calls->texts())
		EXPECT_TRUE(Json::parse(t)) << t;
}

}  // namespace

namespace {

// The instance of a track with a call goes: the call is hung up (on the
// host's main thread, inside the engine's lock) with no CLOSED notice
TEST_F(CallsIncoming, DestroyingTheInstanceOfATrackHangsItsCallUp)
{
	start_rig(2);
	auto peer = callstest::registered_peer(reg, "1002");
	ASSERT_TRUE(peer->start()) << peer->log();
	ASSERT_EQ(peers::RegState::kRegistered, peer->wait_registration());
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":2}"));
	ASSERT_TRUE(calls->wait_object(state_of("2", "Established")))
		<< rig->log();
	ASSERT_TRUE(peer->wait_event("CALL_ESTABLISHED"));
	ASSERT_TRUE(calls->flush());

	rig->remove_instance(1);
	ASSERT_TRUE(peer->wait_event("CALL_CLOSED")) << peer->log();
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return !j.has("2");
	})) << rig->log();
	auto stats = calls->wait([](const Json &j) {
		const Json &t2 = j.get("tracks")[1];
		return j.get("callback").str() == "STATS" &&
		       !t2.get("instance").boolean();
	});
	ASSERT_TRUE(stats);
	EXPECT_FALSE(stats->get("tracks")[1].get("call").boolean());
	EXPECT_TRUE(stats->get("tracks")[0].get("instance").boolean());
	ASSERT_TRUE(calls->drain());
	for (const auto &t : calls->texts())
		EXPECT_EQ(std::string::npos, t.find("CLOSED")) << t;
}

}  // namespace
