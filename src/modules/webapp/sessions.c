/**
 * @file sessions.c  Calls on tracks: the playback of a track's call audio
 * with its volume and channel mix (host audio thread).
 */
#include "engine_compat.h"
#include "effect.h"
#include "webapp.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PLAYBACK_SSE2 1
#endif


/* sample * volume in double precision, truncated toward zero and clamped
 * to +-32767; a NaN product gives silence */
static inline int16_t scale_sample(int16_t s, double volume)
{
	const double p = (double)s * volume;

	if (p > 32767.0)
		return 32767;
	if (p < -32767.0)
		return -32767;
	if (p != p)
		return 0;

	return (int16_t)p;
}


#ifdef PLAYBACK_SSE2
/* The same for two products: MINPD and MAXPD keep a NaN in their second
 * operand, which is then masked to 0; CVTTPD2DQ truncates toward zero */
static inline __m128i scale_clip2(__m128d p)
{
	p = _mm_min_pd(_mm_set1_pd(32767.0), p);
	p = _mm_max_pd(_mm_set1_pd(-32767.0), p);
	p = _mm_and_pd(p, _mm_cmpord_pd(p, p));

	return _mm_cvttpd_epi32(p);
}
#endif


static void scale_block(int16_t *sampv, size_t sampc, double volume)
{
	size_t i = 0;

#ifdef PLAYBACK_SSE2
	const __m128d v = _mm_set1_pd(volume);

	for (; i + 4 <= sampc; i += 4) {
		const __m128i x = _mm_loadl_epi64((const __m128i *)(void *)
						  &sampv[i]);
		const __m128i x32 = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
		const __m128i lo = scale_clip2(
			_mm_mul_pd(_mm_cvtepi32_pd(x32), v));
		const __m128i hi = scale_clip2(_mm_mul_pd(
			_mm_cvtepi32_pd(_mm_unpackhi_epi64(x32, x32)), v));
		const __m128i r = _mm_unpacklo_epi64(lo, hi);

		_mm_storel_epi64((__m128i *)(void *)&sampv[i],
				 _mm_packs_epi32(r, r));
	}
#endif

	for (; i < sampc; i++)
		sampv[i] = scale_sample(sampv[i], volume);
}


void webapp_session_playback(struct effect_session *sess, int16_t *sampv,
			     auplay_write_h *wh, size_t sampc, void *arg)
{
	struct auframe af;
	double volume;
	size_t i;
	int chmix;

	if (!sess || !sampv)
		return;

	compat_auframe_init(&af, AUFMT_S16LE, sampv, sampc, 48000, 2);

	if (wh)
		wh(&af, arg);

	volume = effect_volume_load(sess);
	if (volume != 1.0)
		scale_block(sampv, sampc, volume);

	chmix = effect_chmix_load(sess);
	if (chmix == 1) {
		for (i = 0; i + 1 < sampc; i += 2)
			sampv[i + 1] = sampv[i];
	}
	else if (chmix == 2) {
		for (i = 0; i + 1 < sampc; i += 2)
			sampv[i] = sampv[i + 1];
	}
}
