// CPU cost of the audio steps on the host's audio thread: ten tracks, each
// with a player and a source attached, callers hearing each other (the
// cross-feed), at 48 kHz in 128-frame blocks. The engine's write and read
// handlers are cheap test doubles, so the time measured is the plug-in's
// own.
//
// One iteration is one process cycle: the three steps of all ten tracks.
// "core_pct" is the share of one core those steps take per second of
// audio: time per cycle x (48000 / 128) cycles per second x 100.
//
// BM_TenTracks128LowerBound, in the same run, is the floor: the work the
// steps cannot do without, as plain loops over the same amounts of data
// with nothing shared between threads (see lower_bound_cycle). The ratio
// of the steps' core_pct to its core_pct is how far they are from it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// cpu time per cycle x cycles per second x 100
void set_core_pct(benchmark::State &state, const timespec &t0,
		  const timespec &t1)
{
	const double cpu_s =
		static_cast<double>(t1.tv_sec - t0.tv_sec) +
		1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
	if (state.iterations() > 0)
		state.counters["core_pct"] =
			cpu_s / static_cast<double>(state.iterations()) *
			kCyclesPerSecond * 100.0;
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

	set_core_pct(state, t0, t1);
}

// One track's data for the lower bound
struct FloorTrack {
	float inL[kFrames], inR[kFrames], outL[kFrames], outR[kFrames];
	int16_t play[2 * kFrames];  // the received block
	int16_t kept[2 * kFrames];  // its copy for the other tracks
	int16_t send[2 * kFrames];
	int32_t acc[2 * kFrames];
	float peak[4];
};

// Largest |x| of a block, four lanes side by side as the meter keeps them
// (a compiler does not vectorise a max reduction of floats by itself)
float floor_peak(const float *x)
{
#ifdef __SSE2__
	const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
	__m128 vm = _mm_setzero_ps();
	for (uint32_t i = 0; i < kFrames; i += 4)
		vm = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(&x[i]), abs_mask), vm);
	float m[4];
	_mm_storeu_ps(m, vm);
#else
	float m[4] = {};
	for (uint32_t i = 0; i < kFrames; i += 4)
		for (uint32_t j = 0; j < 4; ++j)
			m[j] = std::max(m[j], std::fabs(x[i + j]));
#endif
	return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// For each track, in the order of the steps: the received block copied
// in and kept for the others; the input converted to 16 bits (truncated:
// one instruction, as rounding is), the other nine tracks' blocks added
// and the sum clipped, one look at the block sent; the received block
// converted to the output; the peaks of input and output.
void lower_bound_cycle(std::vector<FloorTrack> &tr)
{
	for (uint32_t t = 0; t < kTracks; ++t) {
		FloorTrack &a = tr[t];

		std::memcpy(a.play, g_call_block, sizeof(a.play));
		std::memcpy(a.kept, a.play, sizeof(a.kept));

		for (uint32_t i = 0; i < kFrames; ++i) {
			const float l = std::clamp(a.inL[i] * 32767.0f,
						   -32767.0f, 32767.0f);
			const float r = std::clamp(a.inR[i] * 32767.0f,
						   -32767.0f, 32767.0f);
			a.acc[2 * i] = static_cast<int32_t>(l);
			a.acc[2 * i + 1] = static_cast<int32_t>(r);
		}
		for (uint32_t o = 0; o < kTracks; ++o) {
			if (o == t)
				continue;
			const int16_t *k = tr[o].kept;
			for (uint32_t i = 0; i < 2 * kFrames; ++i)
				a.acc[i] += k[i];
		}
		for (uint32_t i = 0; i < 2 * kFrames; ++i)
			a.send[i] = static_cast<int16_t>(
				std::clamp(a.acc[i], -32767, 32767));
		benchmark::DoNotOptimize(a.send[2 * kFrames - 1]);

		for (uint32_t i = 0; i < kFrames; ++i)
			a.outL[i] = static_cast<float>(a.play[2 * i]) *
				    (1.0f / 32767.0f);
		for (uint32_t i = 0; i < kFrames; ++i)
			a.outR[i] = static_cast<float>(a.play[2 * i + 1]) *
				    (1.0f / 32767.0f);

		a.peak[0] = std::max(a.peak[0], floor_peak(a.inL));
		a.peak[1] = std::max(a.peak[1], floor_peak(a.inR));
		a.peak[2] = std::max(a.peak[2], floor_peak(a.outL));
		a.peak[3] = std::max(a.peak[3], floor_peak(a.outR));
	}
}

void BM_TenTracks128LowerBound(benchmark::State &state)
{
	for (uint32_t i = 0; i < 2 * kFrames; ++i)
		g_call_block[i] =
			static_cast<int16_t>(8000.0 * std::sin(0.05 * i));

	std::vector<FloorTrack> tr(kTracks);
	for (uint32_t t = 0; t < kTracks; ++t) {
		for (uint32_t i = 0; i < kFrames; ++i) {
			tr[t].inL[i] = 0.5f * std::sin(0.01f * (i + 7 * t));
			tr[t].inR[i] = 0.5f * std::cos(0.01f * (i + 7 * t));
		}
		std::fill(std::begin(tr[t].peak), std::end(tr[t].peak), 0.0f);
	}

	timespec t0{}, t1{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
	for (auto _ : state) {
		lower_bound_cycle(tr);
		benchmark::ClobberMemory();
	}
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);

	set_core_pct(state, t0, t1);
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
BENCHMARK(BM_TenTracks128LowerBound)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
