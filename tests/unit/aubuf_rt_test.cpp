// The engine's audio buffer in real-time mode, as a call's receive side
// uses it: a writer puts 20 ms packets in, a reader (the host's audio
// thread) takes 128-frame blocks out, both on one simulated clock in this
// thread (no threads, no network). Every frame carries its own number, so
// what comes out shows each removal of the level recovery and its size,
// and each stretch of silence.
//
// The recovery promises to bring a level above its wish size back by at
// most 1 ms per 5 ms read, each removal faded over: no removal larger
// than 1 ms, all of the excess removed, and with steady input nothing
// removed and nothing missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/base/engine_compat.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint8_t kChannels = 2;
constexpr size_t kFrameBytes = 2 * kChannels;
constexpr uint32_t kFramesPerMs = kRate / 1000;
constexpr uint32_t kPacketFrames = 20 * kFramesPerMs;
// the right channel of every frame written: silence reads as 0
constexpr int16_t kMark = 1000;
// a removal's crossfade spans 32 frames; two removals are 5 ms apart
constexpr size_t kFadeFrames = 32;

struct Case {
	const char *name;
	uint32_t wish_ms;       // the buffer's wish (minimum) size
	uint32_t max_ms;        // its maximum size
	uint32_t block_frames;  // the reader's block
	uint32_t late_packet;   // this packet (and those behind it) late..
	uint32_t late_ms;       // ..by this much; 0 for none
	uint32_t seconds;       // of reading
	// what the removals must add up to, in frames (the level the late
	// packet left above the wish size: its window minimum less half the
	// wish size)
	size_t removed_frames;
	size_t silences;  // stretches of silence after the first fill
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

// What the reader got: the frame numbers it played, in order, and the
// stretches of silence between them
struct Played {
	std::vector<int16_t> left;   // frame number modulo 2^15, per frame
	std::vector<bool> audio;     // false for a frame of silence
	size_t last_low = SIZE_MAX;  // lowest level in the last second [bytes]
};

// The difference a - b of two frame numbers modulo 2^15, as a signed
// value
int32_t diff15(int32_t a, int32_t b)
{
	int32_t d = (a - b) & 0x7fff;
	return d >= 0x4000 ? d - 0x8000 : d;
}

struct Removal {
	size_t at;      // the output frame where its fade begins
	size_t frames;  // frames removed
};

struct Figures {
	size_t first_audio = 0;  // the first frame of audio played
	size_t silences = 0;     // stretches of silence after it
	size_t silent_frames = 0;
	std::vector<Removal> removals;

	size_t removed() const
	{
		size_t n = 0;
		for (const Removal &r : removals)
			n += r.frames;
		return n;
	}
	size_t largest() const
	{
		size_t n = 0;
		for (const Removal &r : removals)
			n = std::max(n, r.frames);
		return n;
	}
};

// Reads the removals out of the frame numbers: each frame of audio
// should follow the one before by one. A removal shows as a run of
// frames that do not (its fade, then the step to the audio after it);
// its size is what the run skips in all.
Figures analyse(const Played &p)
{
	Figures f;
	size_t i = 0;
	while (i < p.audio.size() && !p.audio[i])
		++i;
	f.first_audio = i;

	bool in_silence = false;
	bool open = false;
	size_t run_at = 0, run_last = 0;
	int32_t run_sum = 0;
	size_t prev = i;
	auto close = [&] {
		if (open && diff15(run_sum, 0) != 0)
			f.removals.push_back(
				{run_at, size_t(diff15(run_sum, 0))});
		open = false;
	};

	for (++i; i < p.audio.size(); ++i) {
		if (!p.audio[i]) {
			if (!in_silence)
				++f.silences;
			in_silence = true;
			++f.silent_frames;
			continue;
		}
		in_silence = false;

		const int32_t d = diff15(p.left[i], p.left[prev]) - 1;
		prev = i;
		if (d == 0)
			continue;
		if (open && i - run_last > kFadeFrames + 8)
			close();
		if (!open) {
			open = true;
			run_at = i;
			run_sum = 0;
		}
		run_sum += d;
		run_last = i;
	}
	close();
	return f;
}

// The writer's packets on the reader's clock: packet k is due at
// 20 ms × k (half a block after a read, so that neither side waits on
// the other in steady flow); a late one holds back those behind it, as
// a receiver decodes them in order.
Played run(const Case &c, aubuf_rt_stat *stat)
{
	const size_t wish = size_t(c.wish_ms) * kFramesPerMs * kFrameBytes;
	const size_t max = size_t(c.max_ms) * kFramesPerMs * kFrameBytes;
	struct aubuf *ab = nullptr;
	EXPECT_EQ(0, aubuf_alloc(&ab, wish, max));
	EXPECT_EQ(0, aubuf_set_rt(ab, true));

	const uint64_t end = uint64_t(c.seconds) * kRate;
	const uint64_t offset = c.block_frames / 2;
	std::vector<int16_t> pkt(kPacketFrames * kChannels);
	std::vector<int16_t> blk(size_t(c.block_frames) * kChannels);
	Played p;
	uint32_t k = 0;           // the next packet
	uint64_t written_at = 0;  // when the writer last wrote
	uint32_t number = 0;      // the next frame's number

	for (uint64_t t = 0; t < end; t += c.block_frames) {
		for (;;) {
			uint64_t due = uint64_t(k) * kPacketFrames + offset;
			if (c.late_ms && k == c.late_packet)
				due += uint64_t(c.late_ms) * kFramesPerMs;
			due = std::max(due, written_at);
			if (due > t)
				break;
			for (uint32_t i = 0; i < kPacketFrames; ++i, ++number) {
				pkt[2 * i] = int16_t(number & 0x7fff);
				pkt[2 * i + 1] = kMark;
			}
			struct auframe af;
			auframe_init(&af, AUFMT_S16LE, pkt.data(), pkt.size(),
				     kRate, kChannels);
			EXPECT_EQ(0, aubuf_write_auframe(ab, &af));
			written_at = due;
			++k;
		}

		struct auframe af;
		auframe_init(&af, AUFMT_S16LE, blk.data(), blk.size(), kRate,
			     kChannels);
		aubuf_read_auframe(ab, &af);
		if (t + kRate >= end)
			p.last_low = std::min(p.last_low, aubuf_cur_size(ab));
		for (uint32_t i = 0; i < c.block_frames; ++i) {
			p.left.push_back(blk[2 * i]);
			p.audio.push_back(blk[2 * i + 1] != 0);
		}
	}

	EXPECT_EQ(0, aubuf_rt_stats(ab, stat));
	mem_deref(ab);
	return p;
}

class AubufRt : public ::testing::TestWithParam<Case> {};

TEST_P(AubufRt, TheRecoveryRemovesTheExcessInSteps)
{
	const Case &c = GetParam();
	aubuf_rt_stat stat{};
	const Played played = run(c, &stat);
	const Figures f = analyse(played);
	const size_t step = kFramesPerMs;  // 1 ms
	const size_t wish = size_t(c.wish_ms) * kFramesPerMs * kFrameBytes;

	EXPECT_EQ(f.silences, c.silences);
	EXPECT_EQ(f.removed(), c.removed_frames);
	EXPECT_LE(f.largest(), step) << "a removal larger than 1 ms";
	// all of it: the level's low is back at half the wish size
	if (c.removed_frames) {
		EXPECT_EQ(played.last_low, wish / 2);
	}
	// the excess in the fewest steps the pacing allows
	EXPECT_EQ(f.removals.size(), (c.removed_frames + step - 1) / step);
	// 1 ms per 5 ms read at most: the fades begin 4 ms apart or more
	for (size_t i = 1; i < f.removals.size(); ++i) {
		EXPECT_GE(f.removals[i].at - f.removals[i - 1].at,
			  5 * kFramesPerMs - kFadeFrames)
			<< "removal " << i;
	}

	// the buffer counts what the output shows
	EXPECT_EQ(stat.cuts, f.removals.size());
	EXPECT_EQ(stat.cut_sum, f.removed() * kFrameBytes);
	EXPECT_EQ(stat.cut_max, f.largest() * kFrameBytes);
	EXPECT_EQ(stat.underruns, c.silences);
	EXPECT_EQ(stat.overruns, 0u);
}

// 20 ms wish and 160 ms maximum size are the receive side's (the
// configuration's audio_buffer); a packet 40 ms late leaves the level
// 40 ms higher, of which the recovery takes back all above half the wish
// size: 1376 frames, 28.7 ms
INSTANTIATE_TEST_SUITE_P(
	Flows, AubufRt,
	::testing::Values(
		Case{"Steady", 20, 160, 128, 0, 0, 5, 0, 0},
		Case{"OnePacket40msLate", 20, 160, 128, 100, 40, 5, 1440, 1},
		Case{"OnePacket100msLate", 20, 160, 128, 100, 100, 5, 4256, 1},
		Case{"SteadyInLargeBlocks", 40, 160, 512, 0, 0, 5, 0, 0},
		Case{"OnePacket100msLateInLargeBlocks", 40, 160, 512, 100, 100,
		     5, 3712, 1}),
	[](const ::testing::TestParamInfo<Case> &i) {
		return std::string(i.param.name);
	});

}  // namespace
