// The cross-feed ring on its own: one writer appending blocks, readers
// each with a position of their own, across the ring's end, starting in
// the middle of a 64-bit word, and falling behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "modules/effect/feed_ring.h"

namespace {

constexpr uint32_t kSize = EFFECT_RING_SAMPLES;

// Sample at stream position p: p's low bits, so a value read shows where
// it was read from
int16_t at(uint32_t p)
{
	return static_cast<int16_t>((p % 30011u) - 15000);
}

class FeedRingTest : public ::testing::Test {
protected:
	std::unique_ptr<FeedRing> ring = std::make_unique<FeedRing>();

	// Appends c samples of the stream (c even) through the writer
	void write(uint32_t c)
	{
		std::vector<int16_t> b(c);
		const uint32_t w = ring->wpos.load();
		for (uint32_t i = 0; i < c; ++i)
			b[i] = at(w + i);
		ring->write(b.data(), c);
	}

	// What a reader at rpos takes of at most c samples, summed onto acc
	// (one more entry than c, to show nothing is written past the part)
	std::vector<int32_t> read(uint32_t &rpos, uint8_t &synced, uint32_t c,
				  FeedSpan *span = nullptr)
	{
		std::vector<int32_t> acc(c + 1, 7);
		const FeedSpan s = ring->take(rpos, synced, c);
		ring->add_to(acc.data(), s.pos, s.k);
		if (span)
			*span = s;
		return acc;
	}

	// acc holds the stream from pos for k samples, on top of 7, and 7
	// after them
	static void expect_stream(const std::vector<int32_t> &acc, uint32_t pos,
				  uint32_t k)
	{
		for (uint32_t i = 0; i < k; ++i)
			ASSERT_EQ(7 + at(pos + i), acc[i]) << i;
		for (size_t i = k; i < acc.size(); ++i)
			ASSERT_EQ(7, acc[i]) << i;
	}
};

TEST_F(FeedRingTest, ReaderSyncsFirstThenReadsWhatWasWrittenAcrossTheEnd)
{
	// the writer starts a frame before a word's end and near the ring's
	// end, so blocks start mid-word and wrap
	ring->wpos = kSize - 300 + 2;
	uint32_t rpos = 0;
	uint8_t synced = 0;
	FeedSpan s{};

	expect_stream(read(rpos, synced, 256, &s), 0, 0);
	EXPECT_EQ(1, synced);
	EXPECT_EQ(kSize - 298, rpos);

	for (const uint32_t c : {254u, 256u, 6u, 2u, 512u}) {
		const uint32_t from = rpos;
		write(c);
		expect_stream(read(rpos, synced, c, &s), from, c);
		EXPECT_EQ(from, s.pos);
		EXPECT_EQ(c, s.k);
		EXPECT_EQ(from + c, rpos);
	}
	EXPECT_EQ(ring->wpos.load(), rpos);
}

TEST_F(FeedRingTest, WriterKeepsTheOtherFrameOfAHalfWrittenWord)
{
	ring->wpos = 6;  // frame 3: the second half of word 1
	write(2);
	write(4);  // frames 4 and 5: word 2 whole
	write(2);  // frame 6: the first half of word 3
	write(2);  // frame 7: its second half, the first frame kept

	for (uint32_t p = 6; p < 16; ++p)
		EXPECT_EQ(at(p), ring->ring[p]) << p;
	EXPECT_EQ(0, ring->ring[4]);
	EXPECT_EQ(0, ring->ring[5]);
	EXPECT_EQ(16u, ring->wpos.load());
	EXPECT_EQ(2u, ring->last.load());
}

TEST_F(FeedRingTest, ReadersKeepPositionsOfTheirOwn)
{
	uint32_t r1 = 0, r2 = 0;
	uint8_t s1 = 0, s2 = 0;
	(void)read(r1, s1, 128);
	write(128);
	(void)read(r2, s2, 128);  // syncs after the first block
	write(128);

	expect_stream(read(r1, s1, 512), 0, 256);
	expect_stream(read(r2, s2, 512), 128, 128);
	expect_stream(read(r1, s1, 512), 0, 0);
}

// A reader behind by more than twice the latest block and its own size
// drops the backlog: it resumes at the latest block's start, or at the
// latest block's last c samples when the block is longer than c
TEST_F(FeedRingTest, ReaderFallenBehindResumesAtTheLatestBlock)
{
	struct Case {
		uint32_t behind;  // samples written since the reader's position
		uint32_t last;    // the latest block
		uint32_t c;       // the reader's size
		uint32_t from;    // where it reads, behind the write position
		uint32_t k;       // how much
	};
	const Case cases[] = {
		{1024, 256, 256, 1024, 256},     // within 2 * (256 + 256)
		{1026, 256, 256, 256, 256},      // beyond it: the latest block
		{3000, 1024, 256, 256, 256},     // a longer block: its last 256
		{3000, 1024, 1024, 3000, 1024},  // within 2 * (1024 + 1024)
		{kSize / 2 + 2, 8192, 8192, 8192,
		 8192},  // beyond half the ring
	};
	for (const Case &t : cases) {
		ring = std::make_unique<FeedRing>();
		ring->wpos = 0xfffff000u;  // the 32-bit wrap comes on the way
		uint32_t rpos = 0;
		uint8_t synced = 0;
		(void)read(rpos, synced, t.c);
		for (uint32_t left = t.behind - t.last; left;) {
			const uint32_t n = std::min(left, 2048u);
			write(n);
			left -= n;
		}
		write(t.last);

		FeedSpan s{};
		const uint32_t w = ring->wpos.load();
		expect_stream(read(rpos, synced, t.c, &s), w - t.from, t.k);
		EXPECT_EQ(w - t.from, s.pos) << t.behind << " " << t.c;
		EXPECT_EQ(t.k, s.k) << t.behind << " " << t.c;
		EXPECT_EQ(w - t.from + t.k, rpos);
	}
}

TEST_F(FeedRingTest, SumsStartingAndEndingMidWordAcrossTheEnd)
{
	// the stream from 100 to the ring's size + 100 is in the ring
	write(kSize / 2);
	write(kSize / 2);
	write(100);
	for (const uint32_t start :
	     {kSize - 10, kSize - 8, kSize + 2, kSize + 4})
		for (const uint32_t k : {2u, 4u, 6u, 8u, 10u, 14u}) {
			std::vector<int32_t> acc(k + 1, 7);
			ring->add_to(acc.data(), start, k);
			expect_stream(acc, start, k);
		}
}

}  // namespace
