// The audio steps (play, source, output) driven directly, as an
// instance's process callback would, on sessions and records built by the
// test rig; the engine's handlers are a scripted player and a recording
// source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/base/samples.h"
#include "effect_rig.h"

using namespace effect_rig;

namespace {

class Steps : public ::testing::Test {
protected:
	std::unique_ptr<Rig> rig = std::make_unique<Rig>();

	// Per-track DAW buffers, big enough for any block used here
	struct Io {
		std::vector<float> inL, inR, outL, outR;
		explicit Io(size_t n = 8192)
		    : inL(n, 0.0f), inR(n, 0.0f), outL(n, 0.0f), outR(n, 0.0f)
		{}
		void fill_in(float l, float r)
		{
			std::fill(inL.begin(), inL.end(), l);
			std::fill(inR.begin(), inR.end(), r);
		}
	};

	void process(uint32_t track, Io &io, uint32_t n)
	{
		rig->process(track, io.inL.data(), io.inR.data(),
			     io.outL.data(), io.outR.data(), n);
	}

	const Source &sent(uint32_t track) { return rig->source(track); }
};

// ------------------------------------------------------ conversions

TEST_F(Steps, OutputConvertsWithTheInverseOfTheInputScale)
{
	// left, right pairs: 32767 | -32767, -32768 | 16384
	static const int16_t pattern[] = {32767, -32767, -32768, 16384};
	rig->carry(1);
	rig->player(1).pattern = pattern;
	rig->player(1).pattern_len = 4;

	Io io;
	process(1, io, 4);

	const float k = 32769.0f / 1073741824.0f;
	EXPECT_EQ(k, 3.0518509e-05f);
	EXPECT_EQ(1.0f, io.outL[0]);
	EXPECT_EQ(-1.0f, io.outR[0]);
	EXPECT_EQ(-1.000030517578125f, io.outL[1]);  // -32768 * k, exact
	EXPECT_EQ(0.5000152587890625f, io.outR[1]);  // 16384 * k, exact
	EXPECT_FLOAT_EQ(-1.0000305f, io.outL[1]);
	EXPECT_FLOAT_EQ(0.50001526f, io.outR[1]);
}

struct InCase {
	float in;
	int16_t out;
};

class InputConversion : public Steps,
			public ::testing::WithParamInterface<InCase> {};

void PrintTo(const InCase &c, std::ostream *os)
{
	*os << c.in << " -> " << c.out;
}

// Blocks of 8 frames take the vectorised path, blocks of 3 the scalar one;
// both must give the same samples.
TEST_P(InputConversion, ScalesBy32767RoundsToEvenAndClips)
{
	const InCase c = GetParam();
	rig->carry(1);

	Io io;
	io.fill_in(c.in, -c.in);
	// the right channel carries -in; NaN stays NaN, the clips are symmetric
	const int16_t neg = std::isnan(c.in) ? 0 : static_cast<int16_t>(-c.out);
	for (uint32_t n : {8u, 3u, 13u}) {
		SCOPED_TRACE(n);
		process(1, io, n);
		ASSERT_EQ(2 * n, sent(1).sampc);
		for (uint32_t i = 0; i < n; ++i) {
			ASSERT_EQ(c.out, sent(1).samples[2 * i])
				<< c.in << " frame " << i;
			ASSERT_EQ(neg, sent(1).samples[2 * i + 1])
				<< -c.in << " frame " << i;
		}
	}
}

const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
	Table, InputConversion,
	::testing::Values(InCase{0.5f, 16384},  // 16383.5 -> even
			  InCase{0.499969482421875f,
				 16382},  // 16382.5 in single precision
			  InCase{0.25f, 8192}, InCase{-0.5f, -16384},
			  InCase{1.0f, 32767}, InCase{1.5f, 32767},
			  InCase{-1.0f, -32767}, InCase{-0.00001f, 0},
			  InCase{0.0f, 0}, InCase{kInf, 32767},
			  InCase{std::numeric_limits<float>::quiet_NaN(), 0},
			  InCase{0.99999994f,
				 32767},  // largest float below 1.0
			  InCase{1.0f / 32767.0f, 1}));

TEST_F(Steps, MixedValuesConvertPerFrameInEitherPath)
{
	rig->carry(1);
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float L[] = {-kInf, 0.5f,         nan,   -2.0f,
			   0.25f, -0.99999994f, 1e-6f, 0.499969482421875f,
			   -0.5f};
	const float R[] = {-1.0f,  kInf,        1.5f,   nan,
			   -0.25f, 0.99999994f, -1e-6f, -0.499969482421875f,
			   0.0f};
	const int16_t want[] = {-32767, -32767, 16384, 32767,  0,      32767,
				-32767, 0,      8192,  -8192,  -32767, 32767,
				0,      0,      16382, -16382, -16384, 0};
	Io io;
	std::copy(L, L + 9, io.inL.begin());
	std::copy(R, R + 9, io.inR.begin());
	for (uint32_t n : {9u, 8u, 5u, 4u, 1u}) {
		SCOPED_TRACE(n);
		process(1, io, n);
		ASSERT_EQ(2 * n, sent(1).sampc);
		for (uint32_t i = 0; i < 2 * n; ++i)
			ASSERT_EQ(want[i], sent(1).samples[i]) << i;
	}
}

// ------------------------------------------------------ frames sent

TEST_F(Steps, SourceFramesCarryTheBlockAndTimeStampsFromTheFrameCount)
{
	rig->carry(1);
	Io io;
	io.fill_in(in_val(100), in_val(-200));
	for (int b = 0; b < 5; ++b)
		process(1, io, 512);

	const Source &s = sent(1);
	ASSERT_EQ(5u, s.calls);
	EXPECT_EQ(AUFMT_S16LE, s.fmt);
	EXPECT_EQ(1024u, s.sampc);
	EXPECT_EQ(100, s.samples[0]);
	EXPECT_EQ(-200, s.samples[1]);
	EXPECT_EQ(100, s.samples[1022]);
	EXPECT_EQ(-200, s.samples[1023]);
	EXPECT_EQ(0u, s.timestamps[0]);
	EXPECT_EQ(10666u, s.timestamps[1]);
	EXPECT_EQ(21333u, s.timestamps[2]);
	EXPECT_EQ(32000u, s.timestamps[3]);
	EXPECT_EQ(42666u, s.timestamps[4]);
	EXPECT_EQ(5u * 512u, rig->src[0].nframes);
}

TEST_F(Steps, TimeStampsFollowTheSourceRateAndRestartWithANewSource)
{
	rig->own(1);
	rig->attach_player(1);
	rig->attach_source(1, 44100);
	Io io;
	for (int b = 0; b < 3; ++b)
		process(1, io, 441);
	EXPECT_EQ(0u, sent(1).timestamps[0]);
	EXPECT_EQ(10000u, sent(1).timestamps[1]);
	EXPECT_EQ(20000u, sent(1).timestamps[2]);

	rig->detach_source(1);
	rig->attach_source(1, 48000);
	const uint32_t before = rig->source(1).calls;
	process(1, io, 480);
	ASSERT_EQ(before + 1, rig->source(1).calls);
	EXPECT_EQ(0u, rig->source(1).timestamp);
}

TEST_F(Steps, PlayerGetsAZeroedStereoFrameOfTheBlock)
{
	rig->carry(1);
	rig->player(1).fill = false;  // a handler that writes nothing
	track_audio(1).play_buf[0] = 1234;
	track_audio(1).play_buf[255] = -1234;

	Io io;
	io.outL.assign(io.outL.size(), 9.0f);
	io.outR.assign(io.outR.size(), 9.0f);
	process(1, io, 128);

	EXPECT_EQ(AUFMT_S16LE, rig->player(1).last_fmt);
	EXPECT_EQ(256u, rig->player(1).last_sampc);
	EXPECT_EQ(track_audio(1).play_buf, rig->player(1).last_sampv);
	for (uint32_t i = 0; i < 128; ++i) {
		ASSERT_EQ(0.0f, io.outL[i]) << i;
		ASSERT_EQ(0.0f, io.outR[i]) << i;
	}
	EXPECT_EQ(256u, track_audio(1).wpos);
	EXPECT_EQ(256u, track_audio(1).last);
	EXPECT_EQ(0, track_audio(1).busy);
	EXPECT_TRUE(rig->player(1).busy_held);
	EXPECT_TRUE(rig->source(1).busy_held);
}

// ------------------------------------------------- blocks, buffers

TEST_F(Steps, BlocksBeyond4096FramesCarryOnly4096)
{
	rig->carry(1);
	rig->player(1).left0 = 16384;
	rig->player(1).right0 = -16384;

	const uint32_t n = 5000;
	Io io(n);
	io.fill_in(0.25f, -0.25f);
	io.inL[4500] = 0.9f;  // beyond the first 4096 frames
	process(1, io, n);

	EXPECT_EQ(8192u, rig->player(1).last_sampc);
	EXPECT_EQ(8192u, sent(1).sampc);
	EXPECT_EQ(4096u, rig->src[0].nframes);
	EXPECT_EQ(8192u, track_audio(1).wpos);
	EXPECT_EQ(8192u, track_audio(1).last);
	EXPECT_FLOAT_EQ(0.50001526f, io.outL[4095]);
	for (uint32_t i = 4096; i < n; ++i) {
		ASSERT_EQ(0.0f, io.outL[i]) << i;
		ASSERT_EQ(0.0f, io.outR[i]) << i;
	}
	// the meters see only the first 4096 frames
	EXPECT_EQ(0.25f, webapp_meter_peak_get(0, 0));
	EXPECT_EQ(0.25f, webapp_meter_peak_get(0, 1));
	EXPECT_FLOAT_EQ(0.50001526f, webapp_meter_peak_get(1, 0));
}

TEST_F(Steps, SingleOutputBufferEndsWithTheRightChannel)
{
	rig->carry(1);
	rig->player(1).left0 = 1000;
	rig->player(1).right0 = -2000;
	std::vector<float> in(64, 0.0f), out(64, 5.0f);
	rig->process(1, in.data(), in.data(), out.data(), out.data(), 64);
	for (float v : out)
		ASSERT_EQ(-2000.0f * (32769.0f / 1073741824.0f), v);
}

TEST_F(Steps, InPlaceProcessingSendsTheInputAndOutputsTheCall)
{
	rig->carry(1);
	rig->player(1).left0 = 300;
	rig->player(1).right0 = 400;
	std::vector<float> L(32, in_val(7)), R(32, in_val(-9));
	rig->process(1, L.data(), R.data(), L.data(), R.data(), 32);
	EXPECT_EQ(7, sent(1).samples[0]);
	EXPECT_EQ(-9, sent(1).samples[1]);
	EXPECT_EQ(300.0f * (32769.0f / 1073741824.0f), L[31]);
	EXPECT_EQ(400.0f * (32769.0f / 1073741824.0f), R[31]);
}

// ------------------------------------------- no session, no player

TEST_F(Steps, NullSessionOutputsSilenceEvenWithBypassAndTouchesNothing)
{
	for (uint32_t t = 1; t <= kTracks; ++t)
		rig->s(t)->bypass = true;
	Io io;
	io.fill_in(0.5f, -0.5f);
	io.outL.assign(io.outL.size(), 3.0f);
	io.outR.assign(io.outR.size(), 3.0f);
	effect_play_step(nullptr, io.outL.data(), io.outR.data(), 256);
	effect_src_step(nullptr, io.inL.data(), io.inR.data(), 256);
	effect_output_step(nullptr, io.outL.data(), io.outR.data(),
			   io.inL.data(), io.inR.data(), 256);
	for (uint32_t i = 0; i < 256; ++i) {
		ASSERT_EQ(0.0f, io.outL[i]);
		ASSERT_EQ(0.0f, io.outR[i]);
	}
	EXPECT_EQ(3.0f, io.outL[256]);  // only n frames are written
	for (unsigned slot = 0; slot < corvena::kMeterSlots; ++slot)
		ASSERT_EQ(0.0f, webapp_meter_peak_get(slot, 0)) << slot;
}

TEST_F(Steps, WithoutAPlayerOutputIsSilenceOrTheInputWithBypass)
{
	rig->own(3);
	rig->attach_source(3);  // a source alone sends nothing
	Io io;
	io.fill_in(0.5f, -0.25f);
	io.outL.assign(io.outL.size(), 3.0f);
	io.outR.assign(io.outR.size(), 3.0f);

	process(3, io, 256);
	EXPECT_EQ(0u, sent(3).calls);
	EXPECT_EQ(0u, track_audio(3).wpos);
	for (uint32_t i = 0; i < 256; ++i)
		ASSERT_EQ(0.0f, io.outL[i]);
	// the input meter runs, the call-audio meter does not
	EXPECT_EQ(0.5f, webapp_meter_peak_get(4, 0));
	EXPECT_EQ(0.25f, webapp_meter_peak_get(4, 1));
	EXPECT_EQ(0.0f, webapp_meter_peak_get(5, 0));

	effect_set_bypass(true);
	process(3, io, 256);
	for (uint32_t i = 0; i < 256; ++i) {
		ASSERT_EQ(0.5f, io.outL[i]);
		ASSERT_EQ(-0.25f, io.outR[i]);
	}
	EXPECT_EQ(0.0f, webapp_meter_peak_get(5, 0));

	// bypass in place leaves the buffers as they are
	std::vector<float> L(16, 0.125f), R(16, -0.125f);
	rig->process(3, L.data(), R.data(), L.data(), R.data(), 16);
	for (float v : L)
		ASSERT_EQ(0.125f, v);
	for (float v : R)
		ASSERT_EQ(-0.125f, v);
}

TEST_F(Steps, BypassGivesWayToCallAudio)
{
	rig->carry(2);
	rig->s(2)->bypass = true;
	rig->player(2).left0 = 16384;
	Io io;
	io.fill_in(0.75f, 0.75f);
	process(2, io, 64);
	EXPECT_FLOAT_EQ(0.50001526f, io.outL[0]);
	EXPECT_EQ(0.0f, io.outR[0]);
	// a block pulled earlier is never played again
	effect_output_step(rig->s(2), io.outL.data(), io.outR.data(),
			   io.inL.data(), io.inR.data(), 64);
	EXPECT_EQ(0.75f, io.outL[0]);
}

TEST_F(Steps, SourceWithoutPlayerFeedsOnlyTheMeter)
{
	rig->own(1);
	rig->attach_source(1);
	Io io;
	io.fill_in(-1.5f, 0.2f);
	process(1, io, 100);
	EXPECT_EQ(0u, sent(1).calls);
	EXPECT_EQ(0u, rig->src[0].nframes);
	EXPECT_EQ(1.5f, webapp_meter_peak_get(0, 0));
	EXPECT_EQ(0.2f, webapp_meter_peak_get(0, 1));
}

TEST_F(Steps, PlayerWithoutSourcePlaysAndFillsTheRing)
{
	rig->own(1);
	rig->attach_player(1);
	rig->player(1).left0 = 16384;
	rig->player(1).right0 = 32767;
	Io io;
	process(1, io, 100);
	EXPECT_EQ(0u, sent(1).calls);
	EXPECT_EQ(200u, track_audio(1).wpos);
	EXPECT_EQ(16384, track_audio(1).ring[198]);
	EXPECT_EQ(32767, track_audio(1).ring[199]);
	EXPECT_EQ(1.0f, io.outR[99]);
	EXPECT_FLOAT_EQ(0.50001526f, webapp_meter_peak_get(1, 0));
	EXPECT_EQ(1.0f, webapp_meter_peak_get(1, 1));
}

// ------------------------------------------------------ cross-feed

// Players: track t, block b writes left = 1000*t + b, right = -(1000*t) + b
void script(Rig &rig, uint32_t t)
{
	rig.player(t).left0 = static_cast<int16_t>(1000 * t);
	rig.player(t).right0 =
		static_cast<int16_t>(-1000 * static_cast<int>(t));
	rig.player(t).step = 1;
}

TEST_F(Steps, TwoTracksHearEachOtherFromTheSecondBlock)
{
	rig->carry(1);
	rig->carry(2);
	script(*rig, 1);
	script(*rig, 2);
	Io io1, io2;
	io1.fill_in(in_val(10), in_val(-10));
	io2.fill_in(in_val(20), in_val(-20));

	for (int b = 0; b < 4; ++b) {
		SCOPED_TRACE(b);
		process(1, io1, 512);
		const std::vector<int16_t> s1(sent(1).samples,
					      sent(1).samples + sent(1).sampc);
		process(2, io2, 512);
		const std::vector<int16_t> s2(sent(2).samples,
					      sent(2).samples + sent(2).sampc);
		ASSERT_EQ(1024u, s1.size());
		ASSERT_EQ(1024u, s2.size());

		// each instance plays its own call
		EXPECT_FLOAT_EQ((1000 + b) * (32769.0f / 1073741824.0f),
				io1.outL[511]);
		EXPECT_FLOAT_EQ((2000 + b) * (32769.0f / 1073741824.0f),
				io2.outL[0]);

		for (size_t i = 0; i < 1024; i += 2) {
			if (b == 0) {
				// syncing: own input only
				ASSERT_EQ(10, s1[i]) << i;
				ASSERT_EQ(-10, s1[i + 1]) << i;
				ASSERT_EQ(20, s2[i]) << i;
				ASSERT_EQ(-20, s2[i + 1]) << i;
			} else {
				// track 1 hears track 2's block of the previous
				// cycle
				ASSERT_EQ(10 + 2000 + (b - 1), s1[i]) << i;
				ASSERT_EQ(-10 - 2000 + (b - 1), s1[i + 1]) << i;
				// track 2 hears track 1's block of this cycle
				ASSERT_EQ(20 + 1000 + b, s2[i]) << i;
				ASSERT_EQ(-20 - 1000 + b, s2[i + 1]) << i;
			}
		}
	}
}

TEST_F(Steps, EveryOtherCarryingTrackIsMixedIn)
{
	for (uint32_t t : {1u, 2u, 3u, 4u}) {
		rig->carry(t);
		rig->player(t).left0 = static_cast<int16_t>(100 * t);
		rig->player(t).right0 =
			static_cast<int16_t>(-100 * static_cast<int>(t));
	}
	// track 5 is owned with a source but no player: it hears the others,
	// nobody hears it; track 6 has a player but no owner: not heard
	rig->own(5);
	rig->attach_source(5);
	rig->attach_player(6);
	rig->player(6).left0 = 5000;
	Io io;
	for (int b = 0; b < 2; ++b)
		for (uint32_t t : {1u, 2u, 3u, 4u, 5u, 6u})
			process(t, io, 64);

	EXPECT_EQ(0u, sent(5).calls);
	EXPECT_EQ(200 + 300 + 400, sent(1).samples[0]);
	EXPECT_EQ(-(200 + 300 + 400), sent(1).samples[1]);
	EXPECT_EQ(100 + 200 + 300, sent(4).samples[126]);
	for (uint32_t o = 0; o < corvena::kTracks; ++o)
		ASSERT_EQ(0, track_audio(5).mix_synced[o]) << o;
	EXPECT_EQ(0, track_audio(1).mix_synced[5]);
	EXPECT_EQ(0, track_audio(1).mix_synced[4]);
}

// Candidate track 2 with a known ring: sample at position p holds p's
// low bits, so what was read shows where it was read from.
int16_t ring_value(uint32_t p)
{
	return static_cast<int16_t>((p % 20000u) - 10000);
}

void fill_candidate(uint32_t W, uint32_t L)
{
	effect_audio &b = track_audio(2);
	for (uint32_t i = 0; i < 40000; ++i) {
		const uint32_t p = W - 40000 + i;
		b.ring[p & (EFFECT_RING_SAMPLES - 1)] = ring_value(p);
	}
	b.wpos = W;
	b.last = L;
}

class Lag : public Steps {
protected:
	void SetUp() override
	{
		rig->carry(1);
		rig->own(2);
		rig->attach_player(2);
	}
	// reader (track 1) source step with 512 frames (1024 samples), input 0
	void read_block()
	{
		std::vector<float> z(512, 0.0f);
		effect_src_step(rig->s(1), z.data(), z.data(), 512);
	}
};

TEST_F(Lag, ReaderTooFarBehindJumpsToTheLatestBlock)
{
	const uint32_t W = 50000;
	fill_candidate(W, 1024);
	track_audio(1).mix_synced[1] = 1;
	track_audio(1).mix_rpos[1] =
		W - 5000;  // limit is min(2*(1024+1024), 32768) = 4096

	read_block();
	ASSERT_EQ(1024u, sent(1).sampc);
	for (uint32_t i = 0; i < 1024; ++i)
		ASSERT_EQ(ring_value(W - 1024 + i), sent(1).samples[i]) << i;
	EXPECT_EQ(W, track_audio(1).mix_rpos[1]);
}

TEST_F(Lag, ReaderWithinTheLimitKeepsItsLag)
{
	const uint32_t W = 50000;
	fill_candidate(W, 1024);
	track_audio(1).mix_synced[1] = 1;
	track_audio(1).mix_rpos[1] = W - 3000;

	read_block();
	for (uint32_t i = 0; i < 1024; ++i)
		ASSERT_EQ(ring_value(W - 3000 + i), sent(1).samples[i]) << i;
	EXPECT_EQ(W - 3000 + 1024, track_audio(1).mix_rpos[1]);

	// the candidate writes its next block of 1024 samples: 3000 behind
	// again
	fill_candidate(W + 1024, 1024);
	read_block();
	for (uint32_t i = 0; i < 1024; ++i)
		ASSERT_EQ(ring_value(W - 3000 + 1024 + i), sent(1).samples[i])
			<< i;
	EXPECT_EQ(W + 1024 - 3000 + 1024, track_audio(1).mix_rpos[1]);
	EXPECT_EQ(3000u - 1024u,
		  track_audio(2).wpos - track_audio(1).mix_rpos[1]);
}

TEST_F(Lag, LongerCandidateBlockIsReadFromItsLastSamples)
{
	// the candidate's last block had 4096 samples, the reader takes 1024
	const uint32_t W = 60000;
	fill_candidate(W, 4096);
	track_audio(1).mix_synced[1] = 1;
	track_audio(1).mix_rpos[1] =
		W - 20000;  // limit min(2*(4096+1024), 32768)

	read_block();
	for (uint32_t i = 0; i < 1024; ++i)
		ASSERT_EQ(ring_value(W - 1024 + i), sent(1).samples[i]) << i;
	EXPECT_EQ(W, track_audio(1).mix_rpos[1]);
}

TEST_F(Lag, ReadsAcrossTheRingEndAndThe32BitWrap)
{
	// positions run past 2^32; the ring index past 65536
	const uint32_t W = 0x00000200u;  // 512 after the wrap
	fill_candidate(W, 1024);
	track_audio(1).mix_synced[1] = 1;
	track_audio(1).mix_rpos[1] =
		W - 1024;  // 0xFFFFFE00, at ring index 65024

	read_block();
	for (uint32_t i = 0; i < 1024; ++i)
		ASSERT_EQ(ring_value(W - 1024 + i), sent(1).samples[i]) << i;
	EXPECT_EQ(W, track_audio(1).mix_rpos[1]);
}

TEST_F(Steps, PlayStepWritesAcrossTheRingEnd)
{
	rig->carry(1);
	rig->carry(2);
	static int16_t pattern[1024];
	for (int i = 0; i < 1024; ++i)
		pattern[i] = static_cast<int16_t>(i - 512);
	rig->player(2).pattern = pattern;
	rig->player(2).pattern_len = 1024;
	track_audio(2).wpos =
		0xFFFFFF00u;  // 256 samples before the 32-bit wrap

	Io io;
	process(1, io, 512);  // syncs to track 2
	process(2, io, 512);  // writes 1024 samples across index 65535 -> 0
	EXPECT_EQ(0x00000300u, track_audio(2).wpos);
	EXPECT_EQ(pattern[255], track_audio(2).ring[65535]);
	EXPECT_EQ(pattern[256], track_audio(2).ring[0]);

	process(1, io, 512);
	for (uint32_t i = 0; i < 1024; ++i)
		ASSERT_EQ(pattern[i], sent(1).samples[i]) << i;
}

// Odd frame counts put blocks at ring positions 2 mod 4 as well as 0 mod 4,
// and blocks that start near the ring's end (and 2^32) run across it: every
// frame must reach the other track whole and in its place.
struct OddCase {
	uint32_t candidate;  // frames per block of the track heard
	uint32_t reader;     // frames per block of the track hearing it
};

class OddBlocks : public Steps,
		  public ::testing::WithParamInterface<OddCase> {};

void PrintTo(const OddCase &c, std::ostream *os)
{
	*os << c.candidate << "/" << c.reader << " frames";
}

// Frame j (counted over all blocks) of the candidate's call audio
int16_t odd_left(uint32_t j)
{
	return static_cast<int16_t>(static_cast<int>(j % 20000) - 10000);
}
int16_t odd_right(uint32_t j)
{
	return static_cast<int16_t>(5000 - static_cast<int>((7 * j) % 15000));
}

uint32_t g_odd_frames;  // frames written so far by odd_wh

void odd_wh(struct auframe *af, void *)
{
	auto *s = static_cast<int16_t *>(af->sampv);
	for (size_t i = 0; i + 1 < af->sampc; i += 2, ++g_odd_frames) {
		s[i] = odd_left(g_odd_frames);
		s[i + 1] = odd_right(g_odd_frames);
	}
}

TEST_P(OddBlocks, CrossFeedKeepsEveryFrameAcrossTheRingEnd)
{
	const OddCase c = GetParam();
	g_odd_frames = 0;
	rig->carry(1);
	rig->carry(2, odd_wh);
	// three blocks before the end of the ring and the 32-bit wrap, less
	// one frame: the fourth block runs across both
	const uint32_t W0 = 0u - 3u * 2u * c.candidate - 2u;
	track_audio(2).wpos = W0;
	Io io1, io2;
	io1.fill_in(in_val(3), in_val(-4));

	process(1, io1, c.reader);  // syncs to track 2
	ASSERT_EQ(W0, track_audio(1).mix_rpos[1]);
	for (uint32_t b = 0; b < 8; ++b) {
		SCOPED_TRACE(b);
		process(2, io2, c.candidate);
		process(1, io1, c.reader);
		ASSERT_EQ(2 * c.reader, sent(1).sampc);
		for (uint32_t i = 0; i < c.reader; ++i) {
			const int16_t *f = &sent(1).samples[2 * i];
			if (i < c.candidate) {
				const uint32_t j = b * c.candidate + i;
				ASSERT_EQ(3 + odd_left(j), f[0])
					<< "frame " << i;
				ASSERT_EQ(-4 + odd_right(j), f[1])
					<< "frame " << i;
			} else {
				ASSERT_EQ(3, f[0]) << "frame " << i;
				ASSERT_EQ(-4, f[1]) << "frame " << i;
			}
		}
	}
	EXPECT_EQ(W0 + 8u * 2u * c.candidate, track_audio(2).wpos);
	EXPECT_EQ(track_audio(2).wpos, track_audio(1).mix_rpos[1]);
	// the frame before the ring's end and the one after it, as written
	const uint32_t j_end = 3 * c.candidate;  // frame at ring index 65534
	EXPECT_EQ(odd_left(j_end),
		  track_audio(2).ring[EFFECT_RING_SAMPLES - 2]);
	EXPECT_EQ(odd_right(j_end),
		  track_audio(2).ring[EFFECT_RING_SAMPLES - 1]);
	EXPECT_EQ(odd_left(j_end + 1), track_audio(2).ring[0]);
	EXPECT_EQ(odd_right(j_end + 1), track_audio(2).ring[1]);
	// every frame written stays in the ring as written: a block that
	// starts or ends inside a word keeps the word's other frame
	for (uint32_t j = 0; j < 8 * c.candidate; ++j) {
		const uint32_t p = (W0 + 2 * j) & (EFFECT_RING_SAMPLES - 1);
		ASSERT_EQ(odd_left(j), track_audio(2).ring[p]) << j;
		ASSERT_EQ(odd_right(j), track_audio(2).ring[p + 1]) << j;
	}
}

INSTANTIATE_TEST_SUITE_P(Table, OddBlocks,
			 ::testing::Values(OddCase{1, 1}, OddCase{3, 3},
					   OddCase{37, 37}, OddCase{255, 255},
					   OddCase{37, 64}, OddCase{3, 255},
					   OddCase{255, 257}));

TEST_F(Steps, HalfSizeCandidateBlocksGiveShortReads)
{
	rig->carry(1);
	rig->carry(2);
	rig->player(2).left0 = 111;
	rig->player(2).right0 = -222;
	Io io1, io2;
	io1.fill_in(in_val(5), in_val(6));

	// candidate 256 frames, reader 512 frames
	for (int b = 0; b < 3; ++b) {
		process(2, io2, 256);
		process(1, io1, 512);
	}
	const Source &s = sent(1);
	ASSERT_EQ(1024u, s.sampc);
	for (uint32_t i = 0; i < 512; i += 2) {
		ASSERT_EQ(5 + 111, s.samples[i]) << i;
		ASSERT_EQ(6 - 222, s.samples[i + 1]) << i;
	}
	for (uint32_t i = 512; i < 1024; i += 2) {
		ASSERT_EQ(5, s.samples[i]) << i;
		ASSERT_EQ(6, s.samples[i + 1]) << i;
	}
	EXPECT_EQ(track_audio(2).wpos, track_audio(1).mix_rpos[1]);
}

TEST_F(Steps, MixedSumsClipToPlusMinus32767)
{
	rig->carry(1);
	rig->carry(2);
	rig->player(2).left0 = 10000;
	rig->player(2).right0 = -10000;
	Io io1, io2;
	io1.fill_in(in_val(30000), in_val(-30000));

	process(1, io1, 128);  // sync
	EXPECT_EQ(30000, sent(1).samples[0]);
	EXPECT_EQ(-30000, sent(1).samples[1]);
	process(2, io2, 128);
	process(1, io1, 128);
	EXPECT_EQ(32767, sent(1).samples[0]);
	EXPECT_EQ(-32767, sent(1).samples[1]);
	EXPECT_EQ(32767, sent(1).samples[254]);
	EXPECT_EQ(-32767, sent(1).samples[255]);

	// no new candidate samples: the converted input goes out unchanged
	process(1, io1, 128);
	EXPECT_EQ(30000, sent(1).samples[0]);
	EXPECT_EQ(-30000, sent(1).samples[1]);
	EXPECT_EQ(30000, sent(1).samples[254]);
}

TEST_F(Steps, CallerHangingUpSilencesTheTrackAndOthersDropIt)
{
	rig->carry(1);
	rig->carry(2);
	rig->player(1).left0 = 700;
	rig->player(2).left0 = 900;
	Io io1, io2;
	io1.fill_in(in_val(1), in_val(1));
	io2.fill_in(0.5f, -0.5f);
	for (int b = 0; b < 3; ++b) {
		process(1, io1, 256);
		process(2, io2, 256);
	}
	EXPECT_EQ(1 + 900, sent(1).samples[0]);
	EXPECT_EQ(1, track_audio(1).mix_synced[1]);

	// track 2's call ends: the engine drops its player and source
	rig->detach_player(2);
	rig->detach_source(2);
	const uint32_t sent2 = sent(2).calls;
	webapp_meter_peak_set(2, 0, 0.0f);
	webapp_meter_peak_set(3, 0, 0.0f);

	process(1, io1, 256);
	process(2, io2, 256);
	EXPECT_EQ(1, sent(1).samples[0]);  // track 1's caller no longer hears
					   // track 2
	EXPECT_EQ(
		0,
		track_audio(1).mix_synced[1]);  // and dropped its read position
	EXPECT_EQ(sent2, sent(2).calls);        // track 2 sends nothing
	for (uint32_t i = 0; i < 256; ++i)
		ASSERT_EQ(0.0f, io2.outL[i]);
	EXPECT_EQ(0.5f, webapp_meter_peak_get(2, 0));  // input meter still fed
	EXPECT_EQ(0.0f, webapp_meter_peak_get(3, 0));  // call-audio meter not

	rig->s(2)->bypass = true;
	process(2, io2, 256);
	EXPECT_EQ(0.5f, io2.outL[0]);
	EXPECT_EQ(-0.5f, io2.outR[255]);

	// a new call on track 2: track 1 syncs first, then hears it again
	rig->attach_player(2);
	rig->attach_source(2);
	process(1, io1, 256);
	process(2, io2, 256);
	EXPECT_EQ(1, sent(1).samples[0]);
	process(1, io1, 256);
	EXPECT_EQ(1 + 900, sent(1).samples[0]);
}

TEST_F(Steps, ReleasedCandidateIsNotReadAndReaderWithoutSourceResyncs)
{
	rig->carry(1);
	rig->carry(2);
	rig->player(2).left0 = 50;
	Io io;
	for (int b = 0; b < 2; ++b) {
		process(1, io, 64);
		process(2, io, 64);
	}
	rig->release(2);  // instance on track 2 gone, player still attached
	process(1, io, 64);
	EXPECT_EQ(0, sent(1).samples[0]);
	EXPECT_EQ(0, track_audio(1).mix_synced[1]);

	rig->own(2);
	process(2, io, 64);
	process(1, io, 64);  // syncs
	EXPECT_EQ(1, track_audio(1).mix_synced[1]);
	rig->detach_source(1);
	process(1, io, 64);  // no source: all of track 1's positions reset
	for (uint32_t o = 0; o < corvena::kTracks; ++o)
		ASSERT_EQ(0, track_audio(1).mix_synced[o]) << o;
}

// ----------------------------------------------------------- meters

TEST_F(Steps, MetersGetTheInputOnSlotChAndTheCallAudioOnTheNext)
{
	rig->carry(4);  // ch 6
	rig->player(4).left0 = -32768;
	rig->player(4).right0 = 16384;
	Io io;
	io.fill_in(-0.75f, 0.5f);
	process(4, io, 32);
	EXPECT_EQ(0.75f, webapp_meter_peak_get(6, 0));
	EXPECT_EQ(0.5f, webapp_meter_peak_get(6, 1));
	EXPECT_EQ(1.000030517578125f, webapp_meter_peak_get(7, 0));
	EXPECT_EQ(0.5000152587890625f, webapp_meter_peak_get(7, 1));
	for (unsigned slot = 0; slot < corvena::kMeterSlots; ++slot) {
		if (slot == 6 || slot == 7)
			continue;
		ASSERT_EQ(0.0f, webapp_meter_peak_get(slot, 0)) << slot;
	}
}

}  // namespace

// The meters take the peaks as the samples go through the steps: the same
// values as the peak of each buffer, wherever in the block it lies (in the
// four-at-a-time part or the rest), NaN skipped; with one output buffer
// for both sides the call audio's slot gets its right channel twice
TEST_F(Steps, MetersMatchTheBlockPeaksOfEveryBuffer)
{
	struct Case {
		uint32_t frames;
		uint32_t at;  // where the input's peak lies
		bool one_output;
	};
	for (const Case &t : {Case{37, 36, false}, Case{37, 5, true},
			      Case{128, 127, false}, Case{3, 1, true}}) {
		rig = std::make_unique<Rig>();
		rig->carry(2);  // ch 2
		rig->player(2).left0 = -1200;
		rig->player(2).right0 = 700;
		rig->carry(3);  // a cross-feed to sum
		Io io;
		for (uint32_t i = 0; i < t.frames; ++i) {
			io.inL[i] = 0.001f * static_cast<float>(i % 7) - 0.003f;
			io.inR[i] = -0.002f * static_cast<float>(i % 5);
		}
		io.inL[t.at] = -0.875f;
		io.inR[t.at / 2] = std::numeric_limits<float>::quiet_NaN();
		Io io3;
		process(3, io3, t.frames);
		process(2, io, t.frames);
		process(3, io3, t.frames);
		for (unsigned slot = 0; slot < corvena::kMeterSlots; ++slot)
			for (unsigned chan = 0; chan < 2; ++chan)
				webapp_meter_peak_set(slot, chan, 0.0f);
		if (t.one_output)
			rig->process(2, io.inL.data(), io.inR.data(),
				     io.outL.data(), io.outL.data(), t.frames);
		else
			process(2, io, t.frames);

		EXPECT_EQ(corvena::block_peak({io.inL.data(), t.frames}),
			  webapp_meter_peak_get(2, 0))
			<< t.frames << " " << t.at;
		EXPECT_EQ(corvena::block_peak({io.inR.data(), t.frames}),
			  webapp_meter_peak_get(2, 1));
		const float right = corvena::block_peak(
			{t.one_output ? io.outL.data() : io.outR.data(),
			 t.frames});
		EXPECT_EQ(t.one_output ? right :
					 corvena::block_peak(
						 {io.outL.data(), t.frames}),
			  webapp_meter_peak_get(3, 0));
		EXPECT_EQ(right, webapp_meter_peak_get(3, 1));
	}
}
