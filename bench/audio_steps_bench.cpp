// CPU cost of the audio steps on the host's audio thread: ten tracks, each
// with a player and a source attached, callers hearing each other (the
// cross-feed), at 48 kHz in 128-frame blocks. The engine's write and read
// handlers are cheap test doubles, so the time measured is the plug-in's
// own.
//
// One iteration is one process cycle: the three steps of all ten tracks.
// "core_pct" is the share of one core those steps take per second of
// audio: time per cycle x (48000 / 128) cycles per second x 100.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "effect_rig.h"

namespace {

using namespace effect_rig;

constexpr uint32_t kFrames = 128;
constexpr double kCyclesPerSecond = 48000.0 / kFrames;

// A block of received call audio, copied into each frame.
int16_t g_call_block[2 * kFrames];

void bench_wh(struct auframe *af, void *)
{
	const size_t n = af->sampc < 2 * kFrames ? af->sampc : 2 * kFrames;
	std::memcpy(af->sampv, g_call_block, n * sizeof(int16_t));
}

void bench_rh(struct auframe *af, void *arg)
{
	// take the samples as the engine would: one look at them
	benchmark::DoNotOptimize(
		static_cast<int16_t *>(af->sampv)[af->sampc - 1]);
	benchmark::DoNotOptimize(arg);
}

void run_cycles(benchmark::State &state, double volume, ChannelMix chmix)
{
	auto rig = std::make_unique<Rig>();
	for (uint32_t i = 0; i < 2 * kFrames; ++i)
		g_call_block[i] =
			static_cast<int16_t>(8000.0 * std::sin(0.05 * i));
	for (uint32_t t = 1; t <= kTracks; ++t) {
		rig->carry(t, bench_wh, bench_rh);
		rig->s(t)->volume = volume;
		rig->s(t)->chmix = chmix;
	}

	struct Io {
		std::vector<float> inL, inR, outL, outR;
	};
	std::vector<Io> io(kTracks);
	for (uint32_t t = 0; t < kTracks; ++t) {
		io[t].inL.resize(kFrames);
		io[t].inR.resize(kFrames);
		io[t].outL.resize(kFrames);
		io[t].outR.resize(kFrames);
		for (uint32_t i = 0; i < kFrames; ++i) {
			io[t].inL[i] = 0.5f * std::sin(0.01f * (i + 7 * t));
			io[t].inR[i] = 0.5f * std::cos(0.01f * (i + 7 * t));
		}
	}

	// a few cycles first, so every reader is synced and mixing
	for (int b = 0; b < 4; ++b)
		for (uint32_t t = 1; t <= kTracks; ++t)
			rig->process(t, io[t - 1].inL.data(),
				     io[t - 1].inR.data(),
				     io[t - 1].outL.data(),
				     io[t - 1].outR.data(), kFrames);

	timespec t0{}, t1{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
	for (auto _ : state) {
		for (uint32_t t = 1; t <= kTracks; ++t) {
			Io &b = io[t - 1];
			rig->process(t, b.inL.data(), b.inR.data(),
				     b.outL.data(), b.outR.data(), kFrames);
		}
		benchmark::ClobberMemory();
	}
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);

	// every reader took the other nine tracks' audio in the last cycle
	for (uint32_t t = 1; t <= kTracks; ++t)
		for (uint32_t o = 0; o < kTracks; ++o)
			if (o != t - 1 && !track_audio(t).mix_synced[o])
				state.SkipWithError("cross-feed not running");

	// cpu time per cycle x cycles per second x 100
	const double cpu_s =
		static_cast<double>(t1.tv_sec - t0.tv_sec) +
		1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
	if (state.iterations() > 0)
		state.counters["core_pct"] =
			cpu_s / static_cast<double>(state.iterations()) *
			kCyclesPerSecond * 100.0;
}

void BM_TenTracks128(benchmark::State &state)
{
	run_cycles(state, 1.0, ChannelMix::kStereo);
}
void BM_TenTracks128VolumeMono(benchmark::State &state)
{
	run_cycles(state, 0.8, ChannelMix::kLeftOnBoth);
}

BENCHMARK(BM_TenTracks128)->MinTime(1.0);
BENCHMARK(BM_TenTracks128VolumeMono)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
