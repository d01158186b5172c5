/**
 * @file ws_meter.cpp  Level meter: the peak accumulators that the audio
 * bridge feeds on the host's audio thread.
 *
 * Every accumulator is a single-precision float that is only ever read or
 * written whole with a relaxed atomic load or store, never with a
 * read-modify-write: the audio threads raise the peaks of their own
 * track's slots, the engine thread copies and clears them. A peak stored
 * between a reader's copy and its clearing is lost for that period.
 */
#include <cmath>
#include <span>

#include "core/base/engine_compat.h"
#include "modules/webapp/webapp.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define METER_SSE2 1
#endif

std::atomic<float> webapp_meter_peaks[corvena::kMeterSlots][2];

namespace {

/* Largest |x| of a block; a NaN never compares greater and is skipped,
 * -0.0 counts as 0. With SSE2, four lanes at a time: MAXPS(a, m) yields m
 * when a is a NaN, exactly as the comparison below. [audio-thread] */
inline float block_peak(std::span<const float> x) noexcept
{
	const size_t frames = x.size();
	float m = 0.0f;
	size_t i = 0;

#ifdef METER_SSE2
	const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
	__m128 vm = _mm_setzero_ps();
	float lane[4];

	for (; i + 4 <= frames; i += 4)
		vm = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(&x[i]), abs_mask), vm);

	_mm_storeu_ps(lane, vm);
	for (const float l : lane) {
		if (l > m)
			m = l;
	}
#endif

	for (; i < frames; i++) {
		const float a = fabsf(x[i]);

		if (a > m)
			m = a;
	}

	return m;
}

inline void raise_peak(std::atomic<float> &peak, float a) noexcept
{
	if (a > peak.load(std::memory_order_relaxed))
		peak.store(a, std::memory_order_relaxed);
}

}  // namespace

void webapp_meter_feed(unsigned slot, const float *left, const float *right,
		       unsigned frames) noexcept
{
	if (!left || slot >= corvena::kMeterSlots)
		return;

	if (!right)
		right = left;

	raise_peak(webapp_meter_peaks[slot][0], block_peak({left, frames}));
	raise_peak(webapp_meter_peaks[slot][1], block_peak({right, frames}));
}

float webapp_meter_peak_get(unsigned slot, unsigned chan) noexcept
{
	if (slot >= corvena::kMeterSlots || chan > 1)
		return 0.0f;

	return webapp_meter_peaks[slot][chan].load(std::memory_order_relaxed);
}

void webapp_meter_peak_set(unsigned slot, unsigned chan, float v) noexcept
{
	if (slot >= corvena::kMeterSlots || chan > 1)
		return;

	webapp_meter_peaks[slot][chan].store(v, std::memory_order_relaxed);
}
