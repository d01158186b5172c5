// A store lock that another process holds while a call plays: the real
// Corvena.clap in the project's host calls a Debian baresip peer that
// sends a continuous tone, and while another process holds store.lock the
// page adds a contact. The contact reaches the page at once, the tone in
// the track's output has no gap longer than the jitter buffer holds, the
// call's statistics keep coming, and the contact is stored once the lock
// is free.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "calls_rig.h"
#include "lock_holder.h"
#include "peer_baresip.h"
#include "peer_registrar.h"
#include "web_rig.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::Json;

constexpr double kPeerTone = 440.0;
constexpr double kRate = 48000.0;
// the most the engine's jitter buffer holds (10 packets of 20 ms)
constexpr double kJitterBufferS = 0.2;
// how much of the output is looked at while the lock is held
constexpr double kHeldS = 3.0;

size_t frames_of(const CallsRig &rig)
{
	return rig.captured(0).frames();
}

// The longest stretch of the output's left channel from frame `from` on
// without sound, in seconds (a tone passes near zero for a sample or two)
double longest_gap(const corhost::AudioBuffer &b, size_t from)
{
	size_t run = 0, longest = 0;
	if (b.channels.empty())
		return 0;
	for (size_t i = from; i < b.channels[0].size(); ++i) {
		run = std::fabs(b.channels[0][i]) < 0.002f ? run + 1 : 0;
		longest = std::max(longest, run);
	}
	return double(longest) / kRate;
}

TEST(WebappStoreLock, AHeldLockNeitherSilencesACallNorLosesTheChange)
{
	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-1001"},
							 {"1002", "pw-1002"}}};
	ASSERT_TRUE(reg.start()) << reg.log();
	auto peer = callstest::registered_peer(reg, "1002", kPeerTone);
	ASSERT_TRUE(peer->start()) << peer->log();
	ASSERT_EQ(peers::RegState::kRegistered, peer->wait_registration())
		<< peer->log();

	CallsRig rig;
	std::string err;
	ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	auto contacts = rig.page("/ws_contacts");
	ASSERT_TRUE(calls && baresip && contacts);
	ASSERT_TRUE(baresip->send(addsip("1001", "pw-1001", reg.domain())));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.get("0").get("status").boolean();
	})) << rig.log();

	// the whole output kept from here on
	ASSERT_TRUE(rig.start_audio({corhost::InputSource::silence()}, 120));
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log();
	// a steady tone before the lock is taken
	ASSERT_TRUE(webtest::eventually(
		[&] {
			const size_t n = frames_of(rig);
			return n > size_t(2 * kRate) &&
			       longest_gap(rig.captured(0), n - size_t(kRate)) <
				       0.05;
		},
		30))
		<< rig.log();

	testutil::LockHolder holder(rig.file("store.lock"));
	ASSERT_TRUE(holder.held());
	const size_t from = frames_of(rig);
	ASSERT_TRUE(contacts->flush() && calls->flush());
	ASSERT_TRUE(contacts->send("{\"command\":\"addcontact\",\"name\":"
				   "\"Ann\",\"sip\":\"ann\"}"));
	ASSERT_TRUE(contacts->wait_object([](const Json &j) {
		return j.get("0").get("sip").str() == "ann";
	})) << rig.log();

	// the call goes on while the lock stays taken: its statistics, and
	// its tone for kHeldS seconds
	for (int i = 0; i < 4; ++i)
		ASSERT_TRUE(calls->wait_callback("STATS")) << i;
	ASSERT_TRUE(webtest::eventually(
		[&] { return frames_of(rig) >= from + size_t(kHeldS * kRate); },
		30));
	const double gap = longest_gap(rig.captured(0), from);
	std::cout << "longest gap in the track's output while store.lock "
		     "was held: "
		  << gap * 1000 << " ms\n";
	RecordProperty("gap_ms", std::to_string(gap * 1000));
	EXPECT_LT(gap, kJitterBufferS);
	EXPECT_EQ(std::string::npos, rig.read("contacts.json").find("ann"));

	holder.release();
	EXPECT_TRUE(webtest::eventually(
		[&] {
			return rig.read("contacts.json") ==
			       "{\"0\":{\"name\":\"Ann\",\"sip\":\"ann\"}}";
		},
		30))
		<< rig.read("contacts.json") << rig.log();
	rig.stop_audio();
}

}  // namespace
