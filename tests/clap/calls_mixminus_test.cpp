// Mix-minus end to end through the real Corvena.clap in the project's
// host: two Debian baresip peers, each on its own track and each sending
// its own tone, hear each other's tone and the DAW input of their own
// track, never their own tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "calls_rig.h"
#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_registrar.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::Json;
using namespace std::chrono_literals;

constexpr double kToneA = 440.0;    // peer on track 1
constexpr double kToneB = 700.0;    // peer on track 2
constexpr double kInput1 = 1000.0;  // DAW input of track 1
constexpr double kInput2 = 1500.0;  // DAW input of track 2

struct Heard {
	size_t both = 0;
	size_t spans = 0;
	double absent = 0;
};

Heard analyse(const peers::Wav &w, double want1, double want2, double absent)
{
	Heard h;
	for (const auto &s : peers::tone_spans(w, 0.25, 1.0)) {
		if (s.rms < 50)
			continue;
		++h.spans;
		if (s.share(want1) > 0.15 && s.share(want2) > 0.15)
			++h.both;
	}
	h.absent = peers::max_share(w, absent);
	return h;
}

// An instance's captured main output (left channel) as a recording.
peers::Wav output_of(const corhost::AudioBuffer &b)
{
	peers::Wav w;
	w.rate = 48000;
	w.channels = 1;
	if (b.channels.empty())
		return w;
	for (const float x : b.channels[0])
		w.mono.push_back(static_cast<int16_t>(
			std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)));
	return w;
}

TEST(CallsMixMinus, EachPeerHearsTheOtherAndItsTrackNeverItself)
{
	peers::Registrar reg(std::vector<peers::SipUser>{
		{"1001", "pw-1001"}, {"1002", "pw-1002"}, {"1003", "pw-1003"}});
	ASSERT_TRUE(reg.start()) << reg.log();
	auto a = callstest::registered_peer(reg, "1002", kToneA);
	auto b = callstest::registered_peer(reg, "1003", kToneB);
	ASSERT_TRUE(a->start()) << a->log();
	ASSERT_TRUE(b->start()) << b->log();
	ASSERT_EQ(peers::RegState::kRegistered, a->wait_registration())
		<< a->log();
	ASSERT_EQ(peers::RegState::kRegistered, b->wait_registration())
		<< b->log();

	CallsRig rig;
	std::string err;
	ASSERT_TRUE(rig.add_tracks(2, &err)) << err;
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	ASSERT_TRUE(baresip->send(addsip("1001", "pw-1001", reg.domain())));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.get("0").get("status").boolean();
	}));

	ASSERT_TRUE(
		rig.start_audio({corhost::InputSource::tone(kInput1, 0.3),
				 corhost::InputSource::tone(kInput2, 0.3)}));

	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1003\",\"track\":2}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established" &&
		       j.get("2").get("state").str() == "Established";
	})) << rig.log();

	// recordings start with each call: a new one after the first second
	ASSERT_TRUE(a->wait_received_audio(5.0)) << a->log();
	ASSERT_TRUE(b->wait_received_audio(5.0)) << b->log();

	auto wa = peers::read_wav(a->received_path());
	auto wb = peers::read_wav(b->received_path());
	ASSERT_TRUE(wa && wb);

	const Heard ha = analyse(*wa, kToneB, kInput1, kToneA);
	const Heard hb = analyse(*wb, kToneA, kInput2, kToneB);
	EXPECT_GE(ha.both, 8u) << "of " << ha.spans;
	EXPECT_GE(hb.both, 8u) << "of " << hb.spans;
	EXPECT_LT(ha.absent, 0.02);
	EXPECT_LT(hb.absent, 0.02);
	// and neither hears the other track's DAW input
	EXPECT_LT(peers::max_share(*wa, kInput2), 0.02);
	EXPECT_LT(peers::max_share(*wb, kInput1), 0.02);

	// each instance plays its own caller, stretch by stretch (a late
	// packet on a loaded machine leaves a gap, not another tone)
	const peers::Wav out1 = output_of(rig.captured(0));
	const peers::Wav out2 = output_of(rig.captured(1));
	ASSERT_FALSE(out1.mono.empty());
	ASSERT_FALSE(out2.mono.empty());
	EXPECT_GE(peers::spans_with_tone(out1, kToneA), 8u);
	EXPECT_GE(peers::spans_with_tone(out2, kToneB), 8u);
}

}  // namespace
