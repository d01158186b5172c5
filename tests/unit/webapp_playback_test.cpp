// Call playback: a block pulled through the player's write handler, then
// the track's volume and channel mix applied in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/base/engine_compat.h"
#include "modules/effect/effect.h"
#include "modules/webapp/webapp.h"

namespace {

// The engine's write handler: writes the given samples into the frame.
struct Handler {
	// Holds the samples the handler writes and records the frame's format, count, buffer and
	// timestamp.
	std::vector<int16_t> samples;
	int calls = 0;
	int fmt = -1;
	size_t sampc = 0;
	// Starts at 1, so a check can tell that the player set the timestamp to 0.
	uint64_t timestamp = 1;
	void *sampv = nullptr;
};

// Writes at most min(sampc, samples.size()) samples. With no samples, the caller's buffer is left
// as it was.
void wh(struct auframe *af, void *arg)
{
	auto *h = static_cast<Handler *>(arg);
	++h->calls;
	h->fmt = af->fmt;
	h->sampc = af->sampc;
	h->sampv = af->sampv;
	h->timestamp = af->timestamp;
	auto *s = static_cast<int16_t *>(af->sampv);
	for (size_t i = 0; i < af->sampc && i < h->samples.size(); ++i)
		s[i] = h->samples[i];
}

// Casts chmix from int so that unknown mixes such as 3 and -1 can be tried. The buffer starts
// zeroed, as long as the input, and the handler's record is copied out on request.
std::vector<int16_t> play(double volume, int chmix, std::vector<int16_t> in,
			  Handler *out = nullptr)
{
	effect_session sess{};
	sess.track = 1;
	sess.volume = volume;
	sess.chmix = static_cast<ChannelMix>(chmix);
	Handler h;
	h.samples = in;
	std::vector<int16_t> buf(in.size(), 0);
	webapp_session_playback(&sess, buf.data(), wh, buf.size(), &h);
	if (out)
		*out = h;
	return buf;
}

using V = std::vector<int16_t>;

TEST(Playback, HandsTheEngineAStereoS16FrameOverTheBuffer)
{
	Handler h;
	V in(256, 7);
	effect_session sess{};
	sess.volume = 1.0;
	h.samples = in;
	V buf(256, 0);
	webapp_session_playback(&sess, buf.data(), wh, buf.size(), &h);
	EXPECT_EQ(1, h.calls);
	EXPECT_EQ(AUFMT_S16LE, h.fmt);
	EXPECT_EQ(256u, h.sampc);
	EXPECT_EQ(buf.data(), h.sampv);
	// The player hands the engine a zero timestamp, replacing the handler's initial 1.
	EXPECT_EQ(0u, h.timestamp);
	EXPECT_EQ(in, buf);
}

TEST(Playback, UnitVolumeAndStereoLeaveTheBlockAsWritten)
{
	const V in = {-32768, 32767, 1, -1, 0, 12345};
	EXPECT_EQ(in, play(1.0, 0, in));
}

struct VolCase {
	double volume;
	V in, out;
};

void PrintTo(const VolCase &c, std::ostream *os)
{
	*os << "volume " << c.volume;
}

class Volume : public ::testing::TestWithParam<VolCase> {};

// Blocks of several lengths, so that every sample goes through both the
// vectorised part and the scalar rest
TEST_P(Volume, ScalesTruncatesTowardZeroAndClips)
{
	const VolCase &c = GetParam();
	// Several lengths, so each sample goes through both the vectorised part and the scalar rest.
	for (size_t len : {4u, 1u, 2u, 3u, 7u, 9u, 16u}) {
		V in(len), out(len);
		for (size_t i = 0; i < len; ++i) {
			// (i + len) % size rotates each four-value table by the length, so each value lands at
			// different indices for different lengths.
			in[i] = c.in[(i + len) % c.in.size()];
			out[i] = c.out[(i + len) % c.out.size()];
		}
		EXPECT_EQ(out, play(c.volume, 0, in))
			<< "volume " << c.volume << ", " << len << " samples";
	}
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
	Table, Volume,
	::testing::Values(
		VolCase{0.5, {1001, -1001, 3, -1}, {500, -500, 1, 0}},
		VolCase{2.0,
			{20000, -20000, 16383, -16383},
			{32767, -32767, 32766, -32766}},
		VolCase{1.5, {-32768, 32767, 2, -3}, {-32767, 32767, 3, -4}},
		VolCase{0.0, {-32768, 32767, 5, -5}, {0, 0, 0, 0}},
		VolCase{-1.0,
			{100, -32768, 32767, 0},
			{-100, 32767, -32767, 0}},
		VolCase{0.999,
			{32767, -32768, 1000, -1000},
			{32734, -32735, 999, -999}},
		VolCase{kNaN, {100, -100, 32767, -32768}, {0, 0, 0, 0}},
		VolCase{kInf, {0, 1, -1, 0}, {0, 32767, -32767, 0}}));

TEST(Playback, MonoLeftCopiesLeftToRightAndMonoRightTheOtherWay)
{
	// Mix 1 sets each right sample to its left one; mix 2 sets each left sample to its right one.
	EXPECT_EQ((V{100, 100}), play(1.0, 1, {100, -5}));
	EXPECT_EQ((V{-5, -5}), play(1.0, 2, {100, -5}));
	EXPECT_EQ((V{1, 1, 3, 3, 5, 5}), play(1.0, 1, {1, 2, 3, 4, 5, 6}));
	EXPECT_EQ((V{2, 2, 4, 4, 6, 6}), play(1.0, 2, {1, 2, 3, 4, 5, 6}));
}

TEST(Playback, UnknownChannelMixAndIncompletePairsStayUnchanged)
{
	// Mixes 3 and -1 leave the block as written, and a trailing sample without a partner is not
	// touched.
	EXPECT_EQ((V{1, 2, 3, 4}), play(1.0, 3, {1, 2, 3, 4}));
	EXPECT_EQ((V{1, 2, 3, 4}), play(1.0, -1, {1, 2, 3, 4}));
	EXPECT_EQ((V{9}), play(1.0, 1, {9}));
	EXPECT_EQ((V{9}), play(1.0, 2, {9}));
	EXPECT_EQ((V{1, 1, 3}), play(1.0, 1, {1, 2, 3}));
}

TEST(Playback, VolumeAppliesBeforeTheChannelCopy)
{
	// 101 × 0.5 = 50.5 is cut to 50 before the copy. With mix 2, 7 × 0.5 = 3.5 becomes 3.
	EXPECT_EQ((V{50, 50}), play(0.5, 1, {101, 7}));
	EXPECT_EQ((V{3, 3}), play(0.5, 2, {101, 7}));
}

TEST(Playback, UntouchedSamplesStaySilent)
{
	// a handler that writes nothing leaves the caller's zeroed buffer
	effect_session sess{};
	// Volume 3 and the left-on-both mix still leave zeros, since zero scaled and copied stays
	// zero.
	sess.volume = 3.0;
	sess.chmix = ChannelMix::kLeftOnBoth;
	Handler h;
	V buf(64, 0);
	webapp_session_playback(&sess, buf.data(), wh, buf.size(), &h);
	EXPECT_EQ(1, h.calls);
	EXPECT_EQ(V(64, 0), buf);
}

}  // namespace
