/**
 * @file effect_steps.cpp  The audio steps that a plug-in instance's process
 * callback runs for each block on the host's audio thread, in this order:
 *
 *   play:   pull one block of the call's received audio through the
 *           player and keep it for the output and, in the track's ring,
 *           for the other tracks;
 *   source: the DAW input in 16 bits plus the call audio of every other
 *           track (the cross-feed, so callers hear each other), summed
 *           wide on the stack and clipped, handed to the engine's source;
 *   output: write the pulled block to the DAW output, or the input
 *           (bypass), or silence.
 *
 * The meters take each block's peaks as its samples are converted.
 *
 * Real-time code: no lock, no allocation, no log line, no system call;
 * only the engine's write and read handlers called from here may do more.
 * Other threads are met only through single aligned words accessed
 * atomically (std::atomic, or std::atomic_ref for the ring's words):
 *   - the tracks' cross-feed rings (written by a track's play step, read
 *     by the other tracks' source steps), as feed_ring.h sets out;
 *   - the handshake with the player's and source's destructors: `busy`
 *     set by exchange and cleared by a release store, the attached words
 *     loaded after it (sequentially consistent);
 *   - the sessions' `ch`, `bypass` and the other tracks' `play_attached`,
 *     loaded relaxed.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "core/base/samples.h"
#include "core/base/thread_check.h"
#include "modules/effect/effect_int.h"
#include "core/base/engine_compat.h"
#include "modules/webapp/webapp.h"

namespace {

using corvena::float_to_s16;
constexpr uint32_t kBlockFrames = corvena::kBlockFrames;

/* Samples of the block that the source step sums at a time, each 32 bits
 * wide on the stack: the input and every other track's call audio */
constexpr uint32_t kChunk = 512;

/* Mark the track busy, then look whether the record is still attached.
 * Returns true when the caller may use it; it must then call
 * busy_leave() when done. */
inline bool busy_enter(effect_audio *a,
		       const std::atomic<int32_t> &attached) noexcept
{
	(void)a->busy.exchange(1, std::memory_order_seq_cst);

	if (attached.load(std::memory_order_seq_cst))
		return true;

	a->busy.store(0, std::memory_order_release);
	return false;
}

inline void busy_leave(effect_audio *a) noexcept
{
	a->busy.store(0, std::memory_order_release);
}

/* The peaks of the DAW input's two channels, raised as the block goes
 * through a conversion (corvena::block_peak() of each channel) */
struct Peaks {
	float l = 0.0f, r = 0.0f;
};

/* The block's DAW input, interleaved left and right, and its peaks; into
 * 16 bits (what the engine takes) or 32 bits (for the sums) */
template <typename Sample> void convert_input(Sample *dst, const float *inL,
					      const float *inR, uint32_t m,
					      Peaks &pk) noexcept
{
	static_assert(std::is_same_v<Sample, int16_t> ||
		      std::is_same_v<Sample, int32_t>);
	uint32_t i = 0;

#ifdef CORVENA_SSE2
	__m128 ml = _mm_setzero_ps(), mr = _mm_setzero_ps();

	for (; i + 4 <= m; i += 4) {
		const __m128 xl = _mm_loadu_ps(&inL[i]);
		const __m128 xr = _mm_loadu_ps(&inR[i]);
		const __m128i l = corvena::float_to_s32x4(xl);
		const __m128i r = corvena::float_to_s32x4(xr);
		const __m128i lo = _mm_unpacklo_epi32(l, r);
		const __m128i hi = _mm_unpackhi_epi32(l, r);
		auto *p = reinterpret_cast<__m128i *>(&dst[2 * i]);

		ml = corvena::abs_max4(xl, ml);
		mr = corvena::abs_max4(xr, mr);
		if constexpr (std::is_same_v<Sample, int16_t>) {
			_mm_storeu_si128(p, _mm_packs_epi32(lo, hi));
		} else {
			_mm_storeu_si128(p, lo);
			_mm_storeu_si128(p + 1, hi);
		}
	}

	pk.l = corvena::lanes_max(ml, pk.l);
	pk.r = corvena::lanes_max(mr, pk.r);
#endif

	for (; i < m; i++) {
		dst[2 * i] = float_to_s16(inL[i]);
		dst[2 * i + 1] = float_to_s16(inR[i]);
		pk.l = corvena::abs_max(inL[i], pk.l);
		pk.r = corvena::abs_max(inR[i], pk.r);
	}
}

/* One channel of the pulled block (ch 0 left, 1 right) to the DAW's
 * floats; returns the largest of peak and their absolute values */
float convert_output(float *out, const int16_t *buf, uint32_t ch, uint32_t m,
		     float peak) noexcept
{
	uint32_t i = 0;

#ifdef CORVENA_SSE2
	/* four frames at a time: the channel's samples sign-extended from
	 * the low (left) or high (right) half of each frame's 32 bits; the
	 * conversion of a 16-bit value to float is exact */
	const __m128 k = _mm_set1_ps(corvena::kS16ToFloat);
	__m128 mv = _mm_setzero_ps();

	for (; i + 4 <= m; i += 4) {
		__m128i v = _mm_loadu_si128(
			reinterpret_cast<const __m128i *>(&buf[2 * i]));

		if (!ch)
			v = _mm_slli_epi32(v, 16);
		const __m128 f =
			_mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(v, 16)), k);

		_mm_storeu_ps(&out[i], f);
		mv = corvena::abs_max4(f, mv);
	}

	peak = corvena::lanes_max(mv, peak);
#endif

	for (; i < m; i++) {
		out[i] = static_cast<float>(buf[2 * i + ch]) *
			 corvena::kS16ToFloat;
		peak = corvena::abs_max(out[i], peak);
	}

	return peak;
}

/* dst = the sums, clipped to +-32767 */
void clip_sums(int16_t *dst, const int32_t *sum, uint32_t k) noexcept
{
	uint32_t i = 0;

#ifdef CORVENA_SSE2
	/* eight at a time: the sums saturate to -32768..32767 as they are
	 * packed to 16 bits, then -32768 is lifted to -32767 */
	const __m128i floor = _mm_set1_epi16(-32767);

	for (; i + 8 <= k; i += 8) {
		const auto *sp = reinterpret_cast<const __m128i *>(&sum[i]);
		const __m128i v = _mm_packs_epi32(_mm_loadu_si128(sp),
						  _mm_loadu_si128(sp + 1));

		_mm_storeu_si128(reinterpret_cast<__m128i *>(&dst[i]),
				 _mm_max_epi16(v, floor));
	}
#endif

	for (; i < k; i++)
		dst[i] =
			static_cast<int16_t>(std::clamp(sum[i], -32767, 32767));
}

/* What the source step takes from one other track's ring */
struct FeedTake {
	const FeedRing *ring;
	FeedSpan span;
};

/* The new call audio of every other track that is to be mixed in, into
 * takes (at most one per other track), the read positions moved past it;
 * returns how many */
uint32_t take_feeds(const effect_session *self, effect_audio *a, uint32_t c,
		    FeedTake *takes) noexcept
{
	uint32_t n = 0;

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		const auto *os = static_cast<const effect_session *>(le->data);
		const uint32_t o = os->track - 1;

		if (os == self)
			continue;

		const effect_audio &b = effect_audiov[o];

		if (!b.play_attached.load(std::memory_order_relaxed) ||
		    effect_ch_load(os) == -1) {
			a->mix_synced[o] = 0;
			continue;
		}

		const FeedSpan span =
			b.take(a->mix_rpos[o], a->mix_synced[o], c);
		if (span.k)
			takes[n++] = {&b, span};
	}

	return n;
}

/* Asks for what this track's source step reads next from the other
 * tracks (their ring words and, for a reader already synced, the part
 * from its read position), so that it arrives while the call audio is
 * pulled; a hint that reads nothing the other tracks' threads write */
void prefetch_feeds(const effect_audio *a, uint32_t c) noexcept
{
	for (uint32_t o = 0; o < corvena::kTracks; o++) {
		const effect_audio &b = effect_audiov[o];

		if (&b == a)
			continue;

		corvena::prefetch_lines(&b.wpos, sizeof(b.wpos));
		if (a->mix_synced[o])
			b.prefetch(a->mix_rpos[o], c, false);
	}
}

/* send_buf = the block's input (m frames) plus the call audio taken from
 * the other tracks, clipped to +-32767; a chunk at a time, summed 32 bits
 * wide on the stack */
void mix_block(effect_audio *a, const float *inL, const float *inR, uint32_t m,
	       const FeedTake *takes, uint32_t n, Peaks &pk) noexcept
{
	const uint32_t c = 2 * m;

	if (!n) {
		convert_input(a->send_buf, inL, inR, m, pk);
		return;
	}

	for (uint32_t s = 0; s < c; s += kChunk) {
		const uint32_t len = std::min(kChunk, c - s);
		int32_t sum[kChunk];

		convert_input(sum, inL + s / 2, inR + s / 2, len / 2, pk);

		for (uint32_t t = 0; t < n; t++) {
			const FeedSpan &span = takes[t].span;

			if (span.k > s)
				takes[t].ring->add_to(
					sum, span.pos + s,
					std::min(len, span.k - s));
		}

		clip_sums(a->send_buf + s, sum, len);
	}
}

inline void feed_input_meter(const effect_session *sess, const float *inL,
			     const float *inR, uint32_t m) noexcept
{
	/* ch is -1 on a free session, which gives a slot out of range */
	webapp_meter_feed(
		static_cast<unsigned>(static_cast<int>(effect_ch_load(sess))),
		inL, inR, m);
}

inline void silence(float *out, uint32_t from, uint32_t n) noexcept
{
	if (n > from)
		memset(out + from, 0, (n - from) * sizeof(*out));
}

}  // namespace

/* ------------------------------------------------------------ play step */

void effect_play_step(effect_session *sess, float *outL, float *outR,
		      uint32_t n) noexcept
{
	CORVENA_AUDIO_THREAD();
	/* meant: this step only pulls the call's audio into the track's
	 * buffer (effect_output_step writes the output); the buffers stay in
	 * its signature so that the three steps keep one shape */
	(void)outL;
	(void)outR;

	if (!sess)
		return;

	effect_audio *a = effect_session_audio(sess);
	a->play_ready = 0;

	if (!busy_enter(a, a->play_attached))
		return;

	const uint32_t c = 2 * std::min(n, kBlockFrames);
	const auplay_st *st = sess->play;

	/* on their way while this step gets ready and the call audio is
	 * pulled: the player's record, the ring's part for this block, the
	 * buffer the source step fills and what it reads of the others */
	corvena::prefetch_lines(st, sizeof(*st));
	a->prefetch(a->wpos.load(std::memory_order_relaxed), c, true);
	corvena::prefetch_lines(a->send_buf, c * sizeof(a->send_buf[0]), true);
	prefetch_feeds(a, c);
	memset(a->play_buf, 0, c * sizeof(a->play_buf[0]));

	webapp_session_playback(sess, a->play_buf, st->wh, c, st->arg);

	busy_leave(a);

	/* the ring's only writer */
	a->write(a->play_buf, c);

	a->play_ready = 1;
}

/* ----------------------------------------------------------- source step */

void effect_src_step(effect_session *sess, const float *inL, const float *inR,
		     uint32_t n) noexcept
{
	CORVENA_AUDIO_THREAD();
	if (!sess)
		return;

	effect_audio *a = effect_session_audio(sess);
	const uint32_t m = std::min(n, kBlockFrames);
	const uint32_t c = 2 * m;

	/* no player: the track sends nothing to its call */
	if (!a->play_attached.load(std::memory_order_relaxed) ||
	    !busy_enter(a, a->src_attached)) {
		memset(a->mix_synced, 0, sizeof(a->mix_synced));
		feed_input_meter(sess, inL, inR, m);
		return;
	}

	/* the source's record on its way while the block is mixed */
	ausrc_st *st = sess->src;
	corvena::prefetch_lines(st, sizeof(*st));

	FeedTake takes[corvena::kTracks];
	const uint32_t fed = take_feeds(sess, a, c, takes);

	Peaks pk;
	mix_block(a, inL, inR, m, takes, fed, pk);

	struct auframe af;

	auframe_init(&af, static_cast<enum aufmt>(st->prm.fmt), a->send_buf, c,
		     st->prm.srate, st->prm.ch);
	af.timestamp = st->nframes * static_cast<uint64_t>(AUDIO_TIMEBASE) /
		       static_cast<uint64_t>(st->prm.srate);
	st->nframes += m;

	if (st->rh)
		st->rh(&af, st->arg);

	busy_leave(a);

	/* ch is -1 on a free session, which gives a slot out of range */
	webapp_meter_raise(
		static_cast<unsigned>(static_cast<int>(effect_ch_load(sess))),
		pk.l, pk.r);
}

/* ----------------------------------------------------------- output step */

void effect_output_step(effect_session *sess, float *outL, float *outR,
			const float *inL, const float *inR, uint32_t n) noexcept
{
	CORVENA_AUDIO_THREAD();
	if (!sess) {
		silence(outL, 0, n);
		silence(outR, 0, n);
		return;
	}

	effect_audio *a = effect_session_audio(sess);

	if (a->play_ready) {
		a->play_ready = 0;
		const uint32_t m = std::min(n, kBlockFrames);

		/* left first: a single output buffer ends up with the right
		 * channel, and the meter then sees it on both sides */
		float pl = convert_output(outL, a->play_buf, 0, m, 0.0f);
		const float pr = convert_output(outR, a->play_buf, 1, m, 0.0f);
		if (outL == outR)
			pl = pr;

		silence(outL, m, n);
		silence(outR, m, n);

		const int8_t ch = effect_ch_load(sess);
		if (ch >= 0)
			webapp_meter_raise(static_cast<unsigned>(ch) + 1, pl,
					   pr);
		return;
	}

	if (effect_bypass_load(sess)) {
		if (outL != inL)
			memmove(outL, inL, n * sizeof(*outL));
		if (outR != inR)
			memmove(outR, inR, n * sizeof(*outR));
		return;
	}

	silence(outL, 0, n);
	silence(outR, 0, n);
}
