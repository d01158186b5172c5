/**
 * @file ws_meter.c  Level meter: the peak accumulators that the audio
 * bridge feeds on the host's audio thread.
 *
 * Every accumulator is a single-precision float that is only ever read or
 * written whole with a relaxed atomic load or store, never with a
 * read-modify-write: the audio threads raise the peaks of their own
 * track's slots, the engine thread copies and clears them. A peak stored
 * between a reader's copy and its clearing is lost for that period.
 */
#include <stdatomic.h>
#include <math.h>
#include "engine_compat.h"
#include "webapp.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define METER_SSE2 1
#endif


float webapp_meter_peaks[WEBAPP_METER_SLOTS][2];

_Static_assert(sizeof(float) == 4, "meter peaks are 32-bit words");


static inline float peak_load(const float *p)
{
	return atomic_load_explicit((_Atomic float *)p, memory_order_relaxed);
}


static inline void peak_store(float *p, float v)
{
	atomic_store_explicit((_Atomic float *)p, v, memory_order_relaxed);
}


/* Largest |x| of a block; a NaN never compares greater and is skipped,
 * -0.0 counts as 0. With SSE2, four lanes at a time: MAXPS(a, m) yields m
 * when a is a NaN, exactly as the comparison below. */
static inline float block_peak(const float *x, unsigned frames)
{
	float m = 0.0f;
	unsigned i = 0;

#ifdef METER_SSE2
	const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
	__m128 vm = _mm_setzero_ps();
	float lane[4];
	int j;

	for (; i + 4 <= frames; i += 4)
		vm = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(&x[i]), abs_mask), vm);

	_mm_storeu_ps(lane, vm);
	for (j = 0; j < 4; j++) {
		if (lane[j] > m)
			m = lane[j];
	}
#endif

	for (; i < frames; i++) {
		const float a = fabsf(x[i]);

		if (a > m)
			m = a;
	}

	return m;
}


static inline void raise_peak(float *p, float a)
{
	if (a > peak_load(p))
		peak_store(p, a);
}


void webapp_meter_feed(unsigned slot, const float *left, const float *right,
		       unsigned frames)
{
	if (!left || slot >= WEBAPP_METER_SLOTS)
		return;

	if (!right)
		right = left;

	raise_peak(&webapp_meter_peaks[slot][0], block_peak(left, frames));
	raise_peak(&webapp_meter_peaks[slot][1], block_peak(right, frames));
}


float webapp_meter_peak_get(unsigned slot, unsigned chan)
{
	if (slot >= WEBAPP_METER_SLOTS || chan > 1)
		return 0.0f;

	return peak_load(&webapp_meter_peaks[slot][chan]);
}


void webapp_meter_peak_set(unsigned slot, unsigned chan, float v)
{
	if (slot >= WEBAPP_METER_SLOTS || chan > 1)
		return;

	peak_store(&webapp_meter_peaks[slot][chan], v);
}
