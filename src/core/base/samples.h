/**
 * @file samples.h  Sample helpers of the audio thread, shared by the audio
 * bridge and the web module: the one test for SSE2 (CORVENA_SSE2), the
 * DAW's floats to and from 16 bits, and the peak of a block.
 *
 * Each vector form gives exactly what its plain form gives, value for
 * value (NaN, infinities, -0.0 and rounding included), so a build without
 * SSE2 sounds and meters the same. [audio-thread] safe: no lock, no
 * allocation, no system call.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CORVENA_SSE2 1
#endif

namespace corvena {

/* 16-bit to float: the float nearest to 1/32767, exactly 32769 / 2^30, so
 * that 32767 gives exactly 1.0 */
inline constexpr float kS16ToFloat = 32769.0f / 1073741824.0f;

/* DAW float to 16 bits with the scale 32767: clipped to +-32767 (also the
 * infinities), NaN to 0, otherwise rounded to nearest, ties to even.
 * Clipping the product is the same as clipping the input at +-1.0: the
 * product grows with the input and 1.0 gives exactly 32767.
 * The product is rounded to single precision and then converted by one
 * instruction (or lrintf(), which makes no system call) in the current
 * rounding mode, to nearest by default: with no addition after the
 * multiply there is nothing a compiler could fuse into a multiply-add that
 * would skip that rounding. */
inline int16_t float_to_s16(float x) noexcept
{
	if (x != x)
		return 0;

	const float y = x * 32767.0f;
	if (y > 32767.0f)
		return 32767;
	if (y < -32767.0f)
		return -32767;

#ifdef CORVENA_SSE2
	return static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(y)));
#else
	return static_cast<int16_t>(lrintf(y));
#endif
}

#ifdef CORVENA_SSE2
/* The same for four values, as 32-bit lanes: MINPS and MAXPS keep a NaN
 * in their second operand, which is then masked to 0; the conversion
 * rounds in the current rounding mode, to nearest by default, as above */
inline __m128i float_to_s32x4(__m128 x) noexcept
{
	__m128 y = _mm_mul_ps(x, _mm_set1_ps(32767.0f));

	y = _mm_min_ps(_mm_set1_ps(32767.0f), y);
	y = _mm_max_ps(_mm_set1_ps(-32767.0f), y);
	y = _mm_and_ps(y, _mm_cmpord_ps(y, y));

	return _mm_cvtps_epi32(y);
}

/* The largest of m and the four |x|: MAXPS(a, m) yields m when a is a NaN,
 * so a NaN is skipped as block_peak() skips it */
inline __m128 abs_max4(__m128 x, __m128 m) noexcept
{
	const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));

	return _mm_max_ps(_mm_and_ps(x, abs_mask), m);
}

/* The largest of m and the four lanes of v */
inline float lanes_max(__m128 v, float m) noexcept
{
	float lane[4];

	_mm_storeu_ps(lane, v);
	for (const float l : lane) {
		if (l > m)
			m = l;
	}

	return m;
}
#endif

/* The largest of m and |a|; a NaN never compares greater and is skipped,
 * -0.0 counts as 0 */
inline float abs_max(float a, float m) noexcept
{
	const float v = fabsf(a);

	return v > m ? v : m;
}

/* Largest |x| of a block, as abs_max() takes it sample by sample; with
 * SSE2 four lanes at a time */
inline float block_peak(std::span<const float> x) noexcept
{
	const size_t frames = x.size();
	float m = 0.0f;
	size_t i = 0;

#ifdef CORVENA_SSE2
	__m128 vm = _mm_setzero_ps();

	for (; i + 4 <= frames; i += 4)
		vm = abs_max4(_mm_loadu_ps(&x[i]), vm);

	m = lanes_max(vm, m);
#endif

	for (; i < frames; i++)
		m = abs_max(x[i], m);

	return m;
}

/* Asks for the cache lines of [p, p + bytes) ahead of their use, to be
 * written (write) or read: a hint only, it never faults and accesses
 * nothing, so it may name memory that other threads write */
inline void prefetch_lines(const void *p, size_t bytes,
			   bool write = false) noexcept
{
	const auto *b = static_cast<const char *>(p);

	for (size_t o = 0; o < bytes; o += 64) {
		if (write)
			__builtin_prefetch(b + o, 1);
		else
			__builtin_prefetch(b + o, 0);
	}
}

}  // namespace corvena
