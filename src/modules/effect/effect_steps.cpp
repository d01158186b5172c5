/**
 * @file effect_steps.cpp  The audio steps that a plug-in instance's process
 * callback runs for each block on the host's audio thread, in this order:
 *
 *   play:   pull one block of the call's received audio through the
 *           player and keep it for the output and, in the track's ring,
 *           for the other tracks;
 *   source: convert the DAW input to 16 bits, add the call audio of every
 *           other track (the cross-feed, so callers hear each other) and
 *           hand the block to the engine's source;
 *   output: write the pulled block to the DAW output, or the input
 *           (bypass), or silence.
 *
 * Real-time code: no lock, no allocation, no log line, no system call;
 * only the engine's write and read handlers called from here may do more.
 * Other threads are met only through single aligned words accessed
 * atomically (std::atomic, or std::atomic_ref for the ring's words):
 *   - a track's ring, `last` and `wpos` (written by that track's play
 *     step, read by the other tracks' source steps): the ring and `last`
 *     relaxed, `wpos` with a release store and an acquire load. The ring
 *     is only ever stored and loaded through its 64-bit words
 *     (`ring_words`, two stereo frames each), never by sample or in other
 *     sizes, so every shared access to it has the same size. A block that
 *     starts or ends in the middle of a word stores that word whole: the
 *     play step, the ring's only writer, loads it first and keeps the
 *     frame that is not its to change;
 *   - the handshake with the player's and source's destructors: `busy`
 *     set by exchange and cleared by a release store, the attached words
 *     loaded after it (sequentially consistent);
 *   - the sessions' `ch`, `bypass` and the other tracks' `play_attached`,
 *     loaded relaxed.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/base/thread_check.h"
#include "modules/effect/effect_int.h"
#include "core/base/engine_compat.h"
#include "modules/webapp/webapp.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define STEPS_SSE2 1
#endif

#ifndef STEPS_SSE2
#include <cmath>
#endif

namespace {

constexpr uint32_t kRingFrames = EFFECT_RING_SAMPLES / 2u;  // stereo frames
constexpr uint32_t kFrameMask = kRingFrames - 1u;
constexpr uint32_t kRingWords = kRingFrames / 2u;  // two frames each
constexpr uint32_t kReadLimit =
	EFFECT_RING_SAMPLES / 2u;  // samples behind wpos
constexpr uint32_t kBlockFrames = corvena::kBlockFrames;

/* 16-bit to float: the float nearest to 1/32767, exactly 32769 / 2^30, so
 * that 32767 gives exactly 1.0 */
constexpr float kS16ToFloat = 32769.0f / 1073741824.0f;

static_assert(sizeof(effect_audio::ring_words) == sizeof(effect_audio::ring),
	      "one word per four samples of the ring");
static_assert((kRingFrames & kFrameMask) == 0 && kRingWords >= 1,
	      "ring size must be a power of two, at least one word");

using RingWord = std::atomic_ref<uint64_t>;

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

#ifdef STEPS_SSE2
	return static_cast<int16_t>(_mm_cvtss_si32(_mm_set_ss(y)));
#else
	return static_cast<int16_t>(lrintf(y));
#endif
}

#ifdef STEPS_SSE2
/* The same for four values: MINPS and MAXPS keep a NaN in their second
 * operand, which is then masked to 0; the conversion rounds in the
 * current rounding mode, to nearest by default, as above */
inline __m128i float_to_s32x4(__m128 x) noexcept
{
	__m128 y = _mm_mul_ps(x, _mm_set1_ps(32767.0f));

	y = _mm_min_ps(_mm_set1_ps(32767.0f), y);
	y = _mm_max_ps(_mm_set1_ps(-32767.0f), y);
	y = _mm_and_ps(y, _mm_cmpord_ps(y, y));

	return _mm_cvtps_epi32(y);
}
#endif

/* The block's DAW input, interleaved left and right */
void convert_input(int16_t *dst, const float *inL, const float *inR,
		   uint32_t m) noexcept
{
	uint32_t i = 0;

#ifdef STEPS_SSE2
	for (; i + 4 <= m; i += 4) {
		const __m128i l = float_to_s32x4(_mm_loadu_ps(&inL[i]));
		const __m128i r = float_to_s32x4(_mm_loadu_ps(&inR[i]));

		_mm_storeu_si128(reinterpret_cast<__m128i *>(&dst[2 * i]),
				 _mm_packs_epi32(_mm_unpacklo_epi32(l, r),
						 _mm_unpackhi_epi32(l, r)));
	}
#endif

	for (; i < m; i++) {
		dst[2 * i] = float_to_s16(inL[i]);
		dst[2 * i + 1] = float_to_s16(inR[i]);
	}
}

inline uint64_t word_load(uint64_t &word) noexcept
{
	return RingWord(word).load(std::memory_order_relaxed);
}

inline void word_store(uint64_t &word, uint64_t v) noexcept
{
	RingWord(word).store(v, std::memory_order_relaxed);
}

/* Frame f of the ring to the samples s[0], s[1]: its word is stored whole,
 * the word's other frame as loaded (only the play step stores to the
 * ring, so the load gives its own latest store) */
void frame_store(uint64_t *words, uint32_t f, const int16_t *s) noexcept
{
	uint64_t &word = words[f / 2];
	const uint64_t old = word_load(word);
	int16_t v[4];

	memcpy(v, &old, sizeof(v));
	v[2 * (f & 1)] = s[0];
	v[2 * (f & 1) + 1] = s[1];

	uint64_t w;
	memcpy(&w, v, sizeof(w));
	word_store(word, w);
}

/* Append c samples (c even: whole frames) to the ring at sample position
 * pos (even): one relaxed atomic store per word, a word that the block
 * fills only half (at its start or end) through frame_store() */
void ring_write(uint64_t *words, uint32_t pos, const int16_t *src,
		uint32_t c) noexcept
{
	uint32_t f = (pos / 2) & kFrameMask;
	uint32_t nf = c / 2;

	if (nf && (f & 1)) {
		frame_store(words, f, src);
		src += 2;
		nf--;
		f = (f + 1) & kFrameMask;
	}

	while (nf >= 2) {
		const uint32_t w0 = f / 2;
		const uint32_t run = std::min(nf / 2, kRingWords - w0);

		for (uint32_t i = 0; i < run; i++) {
			uint64_t w;

			memcpy(&w, &src[4 * i], sizeof(w));
			word_store(words[w0 + i], w);
		}

		src += 4 * run;
		nf -= 2 * run;
		f = (f + 2 * run) & kFrameMask;
	}

	if (nf)
		frame_store(words, f, src);
}

/* acc[0], acc[1] += the samples of frame `half` (0 or 1) of word w */
inline void frame_add(int32_t *acc, uint64_t w, uint32_t half) noexcept
{
	int16_t v[4];

	memcpy(v, &w, sizeof(v));
	acc[0] += v[2 * half];
	acc[1] += v[2 * half + 1];
}

/* acc[2i], acc[2i + 1] += the samples of ring frame f + i, for i < nf
 * (f + nf <= the ring's frames); one relaxed atomic load per word */
void frames_add(int32_t *acc, uint64_t *words, uint32_t f, uint32_t nf) noexcept
{
	if (nf && (f & 1)) {
		frame_add(acc, word_load(words[f / 2]), 1);
		acc += 2;
		f++;
		nf--;
	}

	uint64_t *src = &words[f / 2];
	const uint32_t nw = nf / 2;
	uint32_t i = 0;

#ifdef STEPS_SSE2
	/* two words side by side as they lie in the ring, each sample then
	 * sign-extended: moved to the top half and shifted down */
	for (; i + 2 <= nw; i += 2) {
		const uint64_t w0 = word_load(src[i]);
		const uint64_t w1 = word_load(src[i + 1]);
		const __m128i v = _mm_set_epi64x(static_cast<long long>(w1),
						 static_cast<long long>(w0));
		const __m128i v0 = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
		const __m128i v1 = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
		auto *p = reinterpret_cast<__m128i *>(&acc[4 * i]);

		_mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), v0));
		_mm_storeu_si128(p + 1,
				 _mm_add_epi32(_mm_loadu_si128(p + 1), v1));
	}
#endif

	for (; i < nw; i++) {
		const uint64_t w = word_load(src[i]);

		frame_add(&acc[4 * i], w, 0);
		frame_add(&acc[4 * i + 2], w, 1);
	}

	if (nf & 1)
		frame_add(&acc[4 * nw], word_load(src[nw]), 0);
}

/* acc[i] += ring[(pos + i) mod size] for i < k (pos and k even) */
void ring_read_add(int32_t *acc, uint64_t *words, uint32_t pos,
		   uint32_t k) noexcept
{
	uint32_t f = (pos / 2) & kFrameMask;
	uint32_t nf = k / 2;

	while (nf) {
		const uint32_t run = std::min(nf, kRingFrames - f);

		frames_add(acc, words, f, run);

		acc += 2 * run;
		nf -= run;
		f = 0;
	}
}

/* Add the new call audio of every other track to mix_acc; returns the
 * most samples any track delivered */
uint32_t cross_feed(const effect_session *self, effect_audio *a,
		    uint32_t c) noexcept
{
	uint32_t kmax = 0;

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		const auto *os = static_cast<const effect_session *>(le->data);
		const uint32_t o = os->track - 1;

		if (os == self)
			continue;

		effect_audio &b = effect_audiov[o];

		if (!b.play_attached.load(std::memory_order_relaxed) ||
		    effect_ch_load(os) == -1) {
			a->mix_synced[o] = 0;
			continue;
		}

		const uint32_t W = b.wpos.load(std::memory_order_acquire);
		const uint32_t L = b.last.load(std::memory_order_relaxed);

		if (!a->mix_synced[o]) {
			a->mix_synced[o] = 1;
			a->mix_rpos[o] = W;
			continue;
		}

		uint32_t R = a->mix_rpos[o];
		uint32_t avail = W - R;

		/* fallen behind: drop the backlog and resume at the start of
		 * the latest block, or its last c samples */
		if (avail > std::min(2 * (L + c), kReadLimit)) {
			avail = std::min(L, c);
			R = W - avail;
		}

		const uint32_t k = std::min(avail, c);

		ring_read_add(a->mix_acc, b.ring_words, R, k);

		a->mix_rpos[o] = R + k;
		kmax = std::max(kmax, k);
	}

	return kmax;
}

/* send_buf += mix_acc, clipped to +-32767; mix_acc back to zero. Only
 * the first kmax entries of mix_acc can be non-zero, and send_buf
 * already lies within the clip range. */
void mix_into_send(effect_audio *a, uint32_t kmax) noexcept
{
	uint32_t i = 0;

#ifdef STEPS_SSE2
	/* eight at a time: the sums saturate to -32768..32767 as they are
	 * packed back to 16 bits, then -32768 is lifted to -32767 */
	const __m128i zero = _mm_setzero_si128();
	const __m128i floor = _mm_set1_epi16(-32767);

	for (; i + 8 <= kmax; i += 8) {
		auto *sp = reinterpret_cast<__m128i *>(&a->send_buf[i]);
		auto *ap = reinterpret_cast<__m128i *>(&a->mix_acc[i]);
		const __m128i s = _mm_loadu_si128(sp);
		const __m128i lo = _mm_add_epi32(
			_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16),
			_mm_loadu_si128(ap));
		const __m128i hi = _mm_add_epi32(
			_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16),
			_mm_loadu_si128(ap + 1));

		_mm_storeu_si128(sp,
				 _mm_max_epi16(_mm_packs_epi32(lo, hi), floor));
		_mm_storeu_si128(ap, zero);
		_mm_storeu_si128(ap + 1, zero);
	}
#endif

	for (; i < kmax; i++) {
		const int32_t v = std::clamp(a->send_buf[i] + a->mix_acc[i],
					     -32767, 32767);

		a->send_buf[i] = static_cast<int16_t>(v);
		a->mix_acc[i] = 0;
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

	memset(a->play_buf, 0, c * sizeof(a->play_buf[0]));

	const auplay_st *st = sess->play;
	webapp_session_playback(sess, a->play_buf, st->wh, c, st->arg);

	busy_leave(a);

	/* only this step writes the ring, so wpos is its own */
	const uint32_t wpos = a->wpos.load(std::memory_order_relaxed);

	ring_write(a->ring_words, wpos, a->play_buf, c);

	a->last.store(c, std::memory_order_relaxed);
	a->wpos.store(wpos + c, std::memory_order_release);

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

	convert_input(a->send_buf, inL, inR, m);

	const uint32_t kmax = cross_feed(sess, a, c);
	if (kmax)
		mix_into_send(a, kmax);

	ausrc_st *st = sess->src;
	struct auframe af;

	auframe_init(&af, static_cast<enum aufmt>(st->prm.fmt), a->send_buf, c,
		     st->prm.srate, st->prm.ch);
	af.timestamp = st->nframes * static_cast<uint64_t>(AUDIO_TIMEBASE) /
		       static_cast<uint64_t>(st->prm.srate);
	st->nframes += m;

	if (st->rh)
		st->rh(&af, st->arg);

	busy_leave(a);

	feed_input_meter(sess, inL, inR, m);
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
		 * channel */
		for (uint32_t i = 0; i < m; i++)
			outL[i] = static_cast<float>(a->play_buf[2 * i]) *
				  kS16ToFloat;
		for (uint32_t i = 0; i < m; i++)
			outR[i] = static_cast<float>(a->play_buf[2 * i + 1]) *
				  kS16ToFloat;

		silence(outL, m, n);
		silence(outR, m, n);

		const int8_t ch = effect_ch_load(sess);
		if (ch >= 0)
			webapp_meter_feed(static_cast<unsigned>(ch) + 1, outL,
					  outR, m);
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
