// The DAW's audio thread with ten live Opus calls through the real
// Corvena.clap and its engine: inside a block (the plug-in's steps and the
// engine's player write and source read handlers they call) it allocates
// nothing, frees nothing, takes no lock and makes no system call.
//
// The C library's entry points are counted on the thread that plays the
// DAW's audio thread while it is inside the instances' process calls
// (rt_calls.h); this program exports them, so the plug-in and its engine
// resolve them here. Counts, not times: the blocks follow each other at
// about the audio rate only so that the calls carry audio as in a DAW.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "calls_rig.h"
#include "peer_baresip.h"
#include "rt_calls.h"

namespace {

std::atomic<uint64_t> g_encodes{0};

}  // namespace

// The engine's Opus encodings (on its transmit threads): they show that
// what the audio thread handed over was taken and sent
extern "C" int opus_encode(void *st, const int16_t *pcm, int frame_size,
			   unsigned char *data, int32_t max)
{
	g_encodes.fetch_add(1, std::memory_order_relaxed);
	using fn =
		int (*)(void *, const int16_t *, int, unsigned char *, int32_t);
	// the plug-in loaded the Opus library, locally: found through it
	static fn real = [] {
		void *lib = dlopen("libopus.so.0", RTLD_LAZY | RTLD_NOLOAD);
		return reinterpret_cast<fn>(
			lib ? dlsym(lib, "opus_encode") :
			      dlsym(RTLD_NEXT, "opus_encode"));
	}();
	return real(st, pcm, frame_size, data, max);
}

namespace {

using callstest::CallsRig;
using callstest::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kTracks = 10;
constexpr uint32_t kFrames = 128;
constexpr double kRate = 48000.0;

// The instances of a rig processed on this thread, as a DAW's audio
// thread does, with a tone on every input
class Daw {
public:
	explicit Daw(CallsRig &rig) : rig_(rig)
	{
		for (size_t i = 0; i < rig.instance_count(); ++i) {
			std::string err;
			ok_ &= rig.instance(i)->activate(kRate, kFrames,
							 kFrames, &err);
			ok_ &= rig.instance(i)->start_processing();
		}
		next_ = Clock::now();
	}
	~Daw()
	{
		for (size_t i = 0; i < rig_.instance_count(); ++i) {
			rig_.instance(i)->stop_processing();
			rig_.instance(i)->deactivate();
		}
	}
	bool ok() const { return ok_; }
	std::array<uint64_t, kTracks> sounded{};

	// One block of every instance; counting on only inside the process
	// calls when `counted`. Counts per instance the blocks whose output
	// carried sound; returns how many did in this block.
	size_t block(bool counted)
	{
		for (size_t i = 0; i < rig_.instance_count(); ++i) {
			float *l = rig_.instance(i)->input(0, 0);
			float *r = rig_.instance(i)->input(0, 1);
			for (uint32_t k = 0; k < kFrames; ++k, ++pos_)
				l[k] = r[k] = float(
					0.25 * std::sin(2 * M_PI * 500.0 *
							double(pos_ / kTracks) /
							kRate));
		}
		if (counted) {
			rtcalls::Counting on;
			for (size_t i = 0; i < rig_.instance_count(); ++i)
				rig_.instance(i)->process(kFrames);
		} else {
			for (size_t i = 0; i < rig_.instance_count(); ++i)
				rig_.instance(i)->process(kFrames);
		}
		size_t sounding = 0;
		for (size_t i = 0; i < rig_.instance_count(); ++i) {
			const float *o = rig_.instance(i)->output(0, 0);
			const bool s = std::any_of(o, o + kFrames, [](float x) {
				return std::fabs(x) > 1e-3f;
			});
			sounding += s;
			sounded[i] += s;
		}
		next_ += std::chrono::microseconds(
			int64_t(kFrames * 1e6 / kRate));
		std::this_thread::sleep_until(next_);
		if (Clock::now() > next_ + std::chrono::milliseconds(50))
			next_ = Clock::now();  // held up: go on from now
		return sounding;
	}

private:
	CallsRig &rig_;
	bool ok_ = true;
	uint64_t pos_ = 0;
	Clock::time_point next_;
};

size_t established(callstest::Page &calls)
{
	calls.drain();
	size_t up = 0;
	for (const auto &text : calls.texts()) {
		auto j = Json::parse(text);
		if (!j || j->has("callback"))
			continue;
		size_t n = 0;
		for (const auto &[key, e] : j->members())
			n += e.get("state").str() == "Established";
		up = std::max(up, n);
	}
	return up;
}

TEST(AudioRtCalls,
     ABlockWithTenLiveCallsAllocatesNothingLocksNothingAndMakesNoSyscall)
{
	peers::PeerOptions o;
	o.user = "far";
	o.tone_hz = 700;
	o.codecs = {peers::Codec::kOpus};
	o.max_calls = kTracks;
	peers::BaresipPeer peer(o);
	ASSERT_TRUE(peer.start()) << peer.log();

	CallsRig rig;
	std::string err;
	ASSERT_TRUE(rig.add_tracks(kTracks, &err)) << err;
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	baresip->send(callstest::addsip("near", "x", "127.0.0.1:9",
					",\"regint\":\"0\""));
	ASSERT_TRUE(
		baresip->wait_object([](const Json &j) { return j.has("0"); }));

	Daw daw(rig);
	ASSERT_TRUE(daw.ok());
	for (size_t k = 1; k <= kTracks; ++k)
		baresip->send("{\"command\":\"call\",\"dial\":\"" + peer.uri() +
			      "\",\"track\":" + std::to_string(k) + "}");

	// blocks run while the calls come up and their audio starts on every
	// track (bounded generously: about two minutes of audio)
	bool live = false;
	for (int i = 0; i < 45000 && !live; ++i) {
		const size_t sounding = daw.block(false);
		if (i % 200 == 0 && established(*calls) < kTracks)
			continue;
		live = sounding == kTracks;
	}
	ASSERT_TRUE(live) << "calls up: " << established(*calls) << "\n"
			  << rig.log();

	// a few counted blocks first: the counters' own first look-ups of
	// the C library happen there
	for (int i = 0; i < 50; ++i)
		daw.block(true);
	(void)rtcalls::take();

	const uint64_t enc0 = g_encodes.load();
	constexpr int kBlocks = 3000;  // 8 s of audio
	daw.sounded = {};
	for (int i = 0; i < kBlocks; ++i)
		daw.block(true);
	const rtcalls::Counts c = rtcalls::take();
	const uint64_t encodes = g_encodes.load() - enc0;

	EXPECT_EQ(0u, c[rtcalls::kAlloc]) << "allocations";
	EXPECT_EQ(0u, c[rtcalls::kFree]) << "frees";
	EXPECT_EQ(0u, c[rtcalls::kLock]) << "lock calls";
	EXPECT_EQ(0u, c[rtcalls::kSyscall]) << "system calls";
	// the calls were live: every track played its caller's tone, and
	// the engine encoded what the tracks handed over (one 20 ms packet
	// per 7.5 blocks per call); bounds far below that, for a busy machine
	for (size_t i = 0; i < kTracks; ++i)
		EXPECT_GT(daw.sounded[i], uint64_t(kBlocks / 10))
			<< "track " << i + 1;
	EXPECT_GT(encodes, uint64_t(kBlocks / 75 * kTracks));
	EXPECT_EQ(kTracks, established(*calls));
}

}  // namespace
