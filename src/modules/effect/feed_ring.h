/**
 * @file feed_ring.h  The cross-feed ring of a track: the call audio its
 * play step pulled, kept for the other tracks' source steps, so that
 * callers hear each other. A single-writer FIFO with many readers, each
 * with a read position of its own, and nothing shared but aligned atomic
 * words.
 *
 * Memory-order contract:
 *   - one writer: the track's play step, on the audio thread that
 *     processes the track. Only it stores to the ring: the samples first,
 *     each 64-bit word of the ring (two stereo frames) stored whole with a
 *     relaxed atomic store, then `last` (relaxed), then `wpos` with a
 *     release store. A block that starts or ends in the middle of a word
 *     stores that word whole: the writer loads it first (its own latest
 *     store) and keeps the frame that is not its to change;
 *   - readers: the other tracks' source steps, on any audio thread. A
 *     reader loads `wpos` with an acquire load, which makes every word
 *     stored before it visible, then `last` (relaxed: it may be a newer
 *     block's, it only bounds how far a reader catches up) and the words
 *     with relaxed 64-bit atomic loads. The words are only ever accessed
 *     whole, never by sample or in other sizes, so no access is torn.
 *     A reader keeps at most half the ring behind `wpos`: a word it
 *     loads may already hold newer audio only if the writer wrote more
 *     than half a ring during that one read;
 *   - the positions count samples (an even number: whole stereo frames)
 *     and wrap at 2^32, a multiple of the ring's size.
 * No lock, no allocation, no system call on either side.
 */
#ifndef CORVENA_FEED_RING_H
#define CORVENA_FEED_RING_H

#include <atomic>
#include <cstdint>

/** Samples of a track's ring (16 bits each, a power of two) */
inline constexpr int EFFECT_RING_SAMPLES = 65536;

/** The part of a ring that a reader takes: k samples from position pos */
struct FeedSpan {
	uint32_t pos;
	uint32_t k;
};

struct FeedRing {
	/* ring_words is what the writer and readers share (see above); ring
	 * is the same storage by sample, for code that has the ring alone */
	union {
		int16_t ring[EFFECT_RING_SAMPLES];
		uint64_t ring_words[EFFECT_RING_SAMPLES / 4];
	};
	std::atomic<uint32_t> wpos;  // samples written; release / acquire
	std::atomic<uint32_t> last;  // samples of the latest block; relaxed

	/** [writer] Appends the block src[0..c) (c even) */
	void write(const int16_t *src, uint32_t c) noexcept;

	/** [reader] The next part for a reader at rpos, at most c samples
	 * (c even), and rpos moved past it. A reader not yet synced (synced
	 * 0) only starts at the write position and takes nothing. A reader
	 * fallen behind by more than twice the latest block and c, or half
	 * the ring, drops the backlog and resumes at the start of the latest
	 * block, or its last c samples. */
	FeedSpan take(uint32_t &rpos, uint8_t &synced,
		      uint32_t c) const noexcept;

	/** Asks for the cache lines of the k samples from pos (pos and k
	 * even), to be read (a reader, before add_to()) or written (the
	 * writer, pos its write position); a hint that accesses nothing */
	void prefetch(uint32_t pos, uint32_t k, bool write) const noexcept;

	/** [reader] acc[i] += the sample at position pos + i, for i < k (pos
	 * and k even, k at most half the ring) */
	void add_to(int32_t *acc, uint32_t pos, uint32_t k) const noexcept;
};

static_assert(sizeof(FeedRing::ring_words) == sizeof(FeedRing::ring),
	      "one word per four samples of the ring");
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free &&
	      alignof(uint64_t) >=
		      std::atomic_ref<uint64_t>::required_alignment);
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
	      sizeof(std::atomic<uint32_t>) == 4);

#endif
