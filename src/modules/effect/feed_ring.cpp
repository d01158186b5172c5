/**
 * @file feed_ring.cpp  The cross-feed ring: the writer's appends and the
 * readers' parts and sums, through the ring's 64-bit words only (the
 * contract is in feed_ring.h). [audio-thread]
 */
#include "modules/effect/feed_ring.h"

#include <algorithm>
#include <cstring>

#include "core/base/samples.h"

namespace {

constexpr uint32_t kRingFrames = EFFECT_RING_SAMPLES / 2u;  // stereo frames
constexpr uint32_t kFrameMask = kRingFrames - 1u;
constexpr uint32_t kRingWords = kRingFrames / 2u;          // two frames each
constexpr uint32_t kReadLimit = EFFECT_RING_SAMPLES / 2u;  // behind wpos

static_assert((kRingFrames & kFrameMask) == 0 && kRingWords >= 1,
	      "ring size must be a power of two, at least one word");

/* A ring word, loaded by a reader that holds the ring as const: the load
 * changes nothing */
inline uint64_t word_load(const uint64_t &word) noexcept
{
	return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(word))
		.load(std::memory_order_relaxed);
}

inline void word_store(uint64_t &word, uint64_t v) noexcept
{
	std::atomic_ref<uint64_t>(word).store(v, std::memory_order_relaxed);
}

/* Frame f of the ring to the samples s[0], s[1]: its word is stored whole,
 * the word's other frame as loaded (only the writer stores to the ring, so
 * the load gives its own latest store) */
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
void frames_add(int32_t *acc, const uint64_t *words, uint32_t f,
		uint32_t nf) noexcept
{
	if (nf && (f & 1)) {
		frame_add(acc, word_load(words[f / 2]), 1);
		acc += 2;
		f++;
		nf--;
	}

	const uint64_t *src = &words[f / 2];
	const uint32_t nw = nf / 2;
	uint32_t i = 0;

#ifdef CORVENA_SSE2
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

}  // namespace

/* One relaxed atomic store per word, a word that the block fills only
 * half (at its start or end) through frame_store(); then last, then wpos
 * released */
void FeedRing::write(const int16_t *src, uint32_t c) noexcept
{
	const uint32_t pos = wpos.load(std::memory_order_relaxed);
	uint32_t f = (pos / 2) & kFrameMask;
	uint32_t nf = c / 2;

	if (nf && (f & 1)) {
		frame_store(ring_words, f, src);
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
			word_store(ring_words[w0 + i], w);
		}

		src += 4 * run;
		nf -= 2 * run;
		f = (f + 2 * run) & kFrameMask;
	}

	if (nf)
		frame_store(ring_words, f, src);

	last.store(c, std::memory_order_relaxed);
	wpos.store(pos + c, std::memory_order_release);
}

FeedSpan FeedRing::take(uint32_t &rpos, uint8_t &synced,
			uint32_t c) const noexcept
{
	const uint32_t W = wpos.load(std::memory_order_acquire);
	const uint32_t L = last.load(std::memory_order_relaxed);

	if (!synced) {
		synced = 1;
		rpos = W;
		return {W, 0};
	}

	uint32_t R = rpos;
	uint32_t avail = W - R;

	if (avail > std::min(2 * (L + c), kReadLimit)) {
		avail = std::min(L, c);
		R = W - avail;
	}

	const uint32_t k = std::min(avail, c);

	rpos = R + k;

	return {R, k};
}

/* In runs up to the ring's end */
void FeedRing::add_to(int32_t *acc, uint32_t pos, uint32_t k) const noexcept
{
	uint32_t f = (pos / 2) & kFrameMask;
	uint32_t nf = k / 2;

	while (nf) {
		const uint32_t run = std::min(nf, kRingFrames - f);

		frames_add(acc, ring_words, f, run);

		acc += 2 * run;
		nf -= run;
		f = 0;
	}
}

/* Up to the ring's end, then from its start */
void FeedRing::prefetch(uint32_t pos, uint32_t k, bool write) const noexcept
{
	const uint32_t i = pos & (EFFECT_RING_SAMPLES - 1);
	const uint32_t run = std::min<uint32_t>(k, EFFECT_RING_SAMPLES - i);

	corvena::prefetch_lines(&ring[i], run * sizeof(ring[0]), write);
	corvena::prefetch_lines(&ring[0], (k - run) * sizeof(ring[0]), write);
}
