/**
 * @file sessions.cpp  Calls on tracks: the playback of a track's call
 * audio with its volume and channel mix. [audio-thread]
 */
#include <span>

#include "modules/effect/effect.h"
#include "core/base/engine_compat.h"
#include "core/base/samples.h"
#include "modules/webapp/webapp.h"


namespace {

/* sample * volume in double precision, truncated toward zero and clamped
 * to +-32767; a NaN product gives silence */
inline int16_t scale_sample(int16_t s, double volume) noexcept
{
	const double p = static_cast<double>(s) * volume;

	if (p > 32767.0)
		return 32767;
	if (p < -32767.0)
		return -32767;
	if (p != p)
		return 0;

	return static_cast<int16_t>(p);
}

#ifdef CORVENA_SSE2
/* The same for two products: MINPD and MAXPD keep a NaN in their second
 * operand, which is then masked to 0; CVTTPD2DQ truncates toward zero */
inline __m128i scale_clip2(__m128d p) noexcept
{
	p = _mm_min_pd(_mm_set1_pd(32767.0), p);
	p = _mm_max_pd(_mm_set1_pd(-32767.0), p);
	p = _mm_and_pd(p, _mm_cmpord_pd(p, p));

	return _mm_cvttpd_epi32(p);
}
#endif

void scale_block(std::span<int16_t> samples, double volume) noexcept
{
	int16_t *sampv = samples.data();
	const size_t sampc = samples.size();
	size_t i = 0;

#ifdef CORVENA_SSE2
	const __m128d v = _mm_set1_pd(volume);

	for (; i + 4 <= sampc; i += 4) {
		const __m128i x = _mm_loadl_epi64(
			reinterpret_cast<const __m128i *>(&sampv[i]));
		const __m128i x32 =
			_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
		const __m128i lo =
			scale_clip2(_mm_mul_pd(_mm_cvtepi32_pd(x32), v));
		const __m128i hi = scale_clip2(_mm_mul_pd(
			_mm_cvtepi32_pd(_mm_unpackhi_epi64(x32, x32)), v));
		const __m128i r = _mm_unpacklo_epi64(lo, hi);

		_mm_storel_epi64(reinterpret_cast<__m128i *>(&sampv[i]),
				 _mm_packs_epi32(r, r));
	}
#endif

	for (; i < sampc; i++)
		sampv[i] = scale_sample(sampv[i], volume);
}

/* One channel of every frame copied over the other */
void mix_channels(std::span<int16_t> samples, ChannelMix chmix) noexcept
{
	const size_t n = samples.size();

	if (chmix == ChannelMix::kLeftOnBoth) {
		for (size_t i = 0; i + 1 < n; i += 2)
			samples[i + 1] = samples[i];
	} else {
		for (size_t i = 0; i + 1 < n; i += 2)
			samples[i] = samples[i + 1];
	}
}

}  // namespace

void webapp_session_playback(effect_session *sess, int16_t *sampv,
			     auplay_write_h *wh, size_t sampc,
			     void *arg) noexcept
{
	if (!sess || !sampv)
		return;

	const std::span<int16_t> samples(sampv, sampc);
	struct auframe af;

	auframe_init(&af, AUFMT_S16LE, sampv, sampc, corvena::kSampleRate,
		     corvena::kChannels);

	if (wh)
		wh(&af, arg);

	const double volume = effect_volume_load(sess);
	if (volume != 1.0)
		scale_block(samples, volume);

	const ChannelMix chmix = effect_chmix_load(sess);
	if (chmix == ChannelMix::kLeftOnBoth ||
	    chmix == ChannelMix::kRightOnBoth)
		mix_channels(samples, chmix);
}
