// WAV reading/writing, tone generation and the analysis helpers of the
// project's CLAP host library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "corhost/corhost.h"
#include "testutil.h"

using corhost::AudioBuffer;
using corhost::WavFormat;

namespace {

// A little-endian byte builder for hand-made WAV files.
struct Bytes {
	// Holds the raw file bytes; each method appends and returns the builder so calls can chain.
	std::string s;
	Bytes &str(const char *t)
	{
		s += t;
		return *this;
	}
	// Low byte first: 0x1234 appends 0x34 then 0x12.
	Bytes &u16(uint16_t v)
	{
		s.push_back(char(v & 0xff));
		s.push_back(char(v >> 8));
		return *this;
	}
	Bytes &u32(uint32_t v)
	{
		// Byte i holds bits 8i to 8i+7, so the lowest byte goes out first, as WAV requires.
		for (int i = 0; i < 4; i++)
			s.push_back(char((v >> (8 * i)) & 0xff));
		return *this;
	}
};

// fmt chunk body for a plain (non-extensible) format.
Bytes fmt_chunk(uint16_t format, uint16_t ch, uint32_t rate, uint16_t bits)
{
	Bytes b;
	// Size 16 is the plain fmt body: tag, channels, rate, byte rate, block align and bits. For
	// 48000 Hz stereo 16-bit, the byte rate is 48000 × 2 × 16 / 8 = 192000 and the block align is
	// 4.
	b.str("fmt ")
		.u32(16)
		.u16(format)
		.u16(ch)
		.u32(rate)
		.u32(rate * ch * bits / 8)
		.u16(uint16_t(ch * bits / 8))
		.u16(bits);
	return b;
}

std::string riff(const std::string &chunks)
{
	Bytes b;
	// The RIFF size counts the 4-byte "WAVE" tag and all chunks, but not the 8-byte "RIFF" header
	// itself.
	b.str("RIFF").u32(uint32_t(4 + chunks.size())).str("WAVE");
	return b.s + chunks;
}

AudioBuffer ramp(uint32_t channels, size_t frames)
{
	// Channel c is a sine whose step grows with c + 1, scaled by 0.9 and shifted down by 0.05 c.
	// For one or two channels, the channels differ and stay inside ±0.95, clear of clipping.
	AudioBuffer b(channels, frames, 44100);
	for (uint32_t c = 0; c < channels; c++)
		for (size_t i = 0; i < frames; i++)
			b.channels[c][i] = float(
				std::sin(0.01 * double(i) * (c + 1)) * 0.9 -
				0.05 * c);
	return b;
}

}  // namespace

// ------------------------------------------------------------- round trips

struct RoundTrip {
	WavFormat format;
	uint32_t channels;
	// The allowed read-back error. For Pcm16 it is one 16-bit step, 1/32768, plus a little slack;
	// for Float32 it is none, so samples must read back bit for bit.
	double tolerance;
};

class HostWavRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(HostWavRoundTrip, ReadsBackWhatWasWritten)
{
	const RoundTrip rt = GetParam();
	testutil::TempDir dir("corhost-wav");
	const AudioBuffer in =
		ramp(rt.channels,
		     1001);  // odd length: odd data size for mono 16-bit
	std::string err;
	ASSERT_TRUE(corhost::write_wav(dir / "a.wav", in, rt.format, &err))
		<< err;

	AudioBuffer out;
	ASSERT_TRUE(corhost::read_wav(dir / "a.wav", &out, &err)) << err;
	EXPECT_EQ(out.sample_rate, 44100u);
	ASSERT_EQ(out.channel_count(), rt.channels);
	ASSERT_EQ(out.frames(), in.frames());
	for (uint32_t c = 0; c < rt.channels; c++)
		for (size_t i = 0; i < in.frames(); i++)
			ASSERT_NEAR(out.channels[c][i], in.channels[c][i],
				    rt.tolerance)
				<< "ch " << c << " frame " << i;

	// The file's size is exactly header + samples (+ pad byte).
	const size_t data = in.frames() * rt.channels *
			    (rt.format == WavFormat::Pcm16 ? 2 : 4);
	EXPECT_EQ(testutil::read_file(dir / "a.wav").size(),
		  44 + data + (data & 1));
}

INSTANTIATE_TEST_SUITE_P(
	Formats, HostWavRoundTrip,
	::testing::Values(RoundTrip{WavFormat::Pcm16, 1, 1.0 / 32768 + 1e-7},
			  RoundTrip{WavFormat::Pcm16, 2, 1.0 / 32768 + 1e-7},
			  RoundTrip{WavFormat::Float32, 1, 0.0},
			  RoundTrip{WavFormat::Float32, 2, 0.0}));

TEST(HostWav, HeaderOfSixteenBitStereoIsStandard)
{
	testutil::TempDir dir("corhost-wav");
	AudioBuffer b(2, 3, 48000);
	b.channels[0] = {0.5f, -0.5f, 0.0f};
	b.channels[1] = {1.0f, -1.0f, 0.25f};
	ASSERT_TRUE(corhost::write_wav(dir / "h.wav", b, WavFormat::Pcm16));
	// Samples scale by 32768, so 0.5 becomes 16384 and 0.25 becomes 8192.
	Bytes expect;
	// 36 is "WAVE" plus the 24-byte fmt chunk and the 8-byte data header. The 12 data bytes are 3
	// frames of 2 channels at 2 bytes each.
	expect.str("RIFF").u32(36 + 12).str("WAVE");
	expect.s += fmt_chunk(1, 2, 48000, 16).s;
	expect.str("data").u32(12);
	// interleaved L R; +1.0 clips to 32767, -1.0 is -32768
	expect.u16(16384)
		.u16(32767)
		.u16(uint16_t(-16384))
		.u16(uint16_t(-32768))
		.u16(0)
		.u16(8192);
	EXPECT_EQ(testutil::read_file(dir / "h.wav"), expect.s);
}

TEST(HostWav, SixteenBitClipsAndZeroesNonFinite)
{
	testutil::TempDir dir("corhost-wav");
	AudioBuffer b(1, 4, 8000);
	b.channels[0] = {2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
			 std::numeric_limits<float>::infinity()};
	ASSERT_TRUE(corhost::write_wav(dir / "c.wav", b, WavFormat::Pcm16));
	AudioBuffer r;
	ASSERT_TRUE(corhost::read_wav(dir / "c.wav", &r));
	ASSERT_EQ(r.frames(), 4u);
	// 2.0 clips to 32767 and reads back as 32767 / 32768, and -3.0 clips to -32768 and reads back
	// as exactly -1.0. NaN and infinity are both expected to be written as 0, not clipped.
	EXPECT_FLOAT_EQ(r.channels[0][0], 32767.0f / 32768.0f);
	EXPECT_FLOAT_EQ(r.channels[0][1], -1.0f);
	EXPECT_EQ(r.channels[0][2], 0.0f);
	EXPECT_EQ(r.channels[0][3], 0.0f);
}

TEST(HostWav, WriteRefusesUnequalChannelsAndNoChannels)
{
	testutil::TempDir dir("corhost-wav");
	AudioBuffer b(2, 10);
	// With channel 1 one frame shorter than channel 0, the buffer is ragged, and write_wav must
	// refuse it with a message.
	b.channels[1].resize(9);
	std::string err;
	EXPECT_FALSE(
		corhost::write_wav(dir / "x.wav", b, WavFormat::Float32, &err));
	EXPECT_FALSE(err.empty());
	EXPECT_FALSE(corhost::write_wav(dir / "y.wav", AudioBuffer(),
					WavFormat::Float32, &err));
	// The error pointer is optional: an unwritable path fails without one.
	EXPECT_FALSE(corhost::write_wav("/nonexistent-dir/z.wav",
					AudioBuffer(1, 1)));
}

TEST(HostWav, ReadsExtensibleFormatAndSkipsOddChunks)
{
	testutil::TempDir dir("corhost-wav");
	// Size 40 is the 16-byte plain body, a 2-byte extension size of 22, and those 22 bytes. The
	// reader must take the float format from the sub-format, since the tag is 0xFFFE. The byte
	// rate 64000 is 16000 × 4.
	Bytes fmt;
	// WAVE_FORMAT_EXTENSIBLE, mono float, sub-format IEEE float
	fmt.str("fmt ")
		.u32(40)
		.u16(0xFFFE)
		.u16(1)
		.u32(16000)
		.u32(64000)
		.u16(4)
		.u16(32)
		.u16(22)
		.u16(32)
		.u32(4)
		.u16(3)
		.u16(0)
		.u32(0x00100000)
		.u32(0xAA000080)
		.u32(0x719B3800);
	Bytes list;
	// LIST's size is 3, not 4, because the pad byte that keeps the next chunk on an even offset is
	// not counted. The reader must round the size up to even to reach data.
	list.str("LIST").u32(3).str("abc").s.push_back(
		'\0');  // odd length, padded
	Bytes data;
	float v[3] = {0.25f, -0.75f, 1.5f};
	data.str("data").u32(12);
	data.s.append(reinterpret_cast<const char *>(v), sizeof v);
	ASSERT_TRUE(testutil::write_file(dir / "e.wav",
					 riff(fmt.s + list.s + data.s)));
	AudioBuffer r;
	std::string err;
	ASSERT_TRUE(corhost::read_wav(dir / "e.wav", &r, &err)) << err;
	EXPECT_EQ(r.sample_rate, 16000u);
	ASSERT_EQ(r.channel_count(), 1u);
	ASSERT_EQ(r.frames(), 3u);
	EXPECT_EQ(r.channels[0][0], 0.25f);
	EXPECT_EQ(r.channels[0][1], -0.75f);
	EXPECT_EQ(r.channels[0][2], 1.5f);
}

TEST(HostWav, TruncatedDataChunkGivesTheWholeFramesPresent)
{
	testutil::TempDir dir("corhost-wav");
	Bytes data;
	// Only 6 of the declared 1000 bytes follow, and the fmt chunk says 2 channels of 16 bits, so
	// frames are 4 bytes. Reading must still succeed with what is there.
	data.str("data").u32(1000).u16(0x4000).u16(0x4000).u16(
		0x4000);  // 3 of 500 frames, mono 16-bit
	ASSERT_TRUE(testutil::write_file(
		dir / "t.wav", riff(fmt_chunk(1, 2, 8000, 16).s + data.s)));
	AudioBuffer r;
	ASSERT_TRUE(corhost::read_wav(dir / "t.wav", &r));
	EXPECT_EQ(r.channel_count(), 2u);
	EXPECT_EQ(r.frames(), 1u);  // the fourth sample is missing: only one
				    // whole stereo frame
}

TEST(HostWav, BadFilesGiveClearErrors)
{
	testutil::TempDir dir("corhost-wav");
	Bytes data;
	// A data chunk of 4 zero bytes, valid on its own, so each case fails only because of its
	// header or fmt chunk.
	data.str("data").u32(4).u32(0);
	const struct {
		const char *name;
		std::string content;
		const char *expect;
	} cases[] = {
		{"empty", "", "not a RIFF/WAVE"},
		{"text", "hello, this is not audio at all", "not a RIFF/WAVE"},
		{"nofmt", riff(data.s), "no fmt chunk"},
		{"nodata", riff(fmt_chunk(1, 1, 8000, 16).s), "no data chunk"},
		{"24bit", riff(fmt_chunk(1, 1, 8000, 24).s + data.s),
		 "unsupported sample format"},
		{"alaw", riff(fmt_chunk(6, 1, 8000, 8).s + data.s),
		 "unsupported sample format"},
		{"nochannels", riff(fmt_chunk(1, 0, 8000, 16).s + data.s),
		 "no channels"},
		{"hugefmt", riff(Bytes().str("fmt ").u32(0x7fffffff).u16(1).s),
		 "bad fmt chunk"},
	};
	// Each error text must contain the case's phrase. hugefmt declares a fmt size of 0x7fffffff
	// with only 2 bytes after it.
	for (const auto &c : cases) {
		ASSERT_TRUE(testutil::write_file(dir / c.name, c.content));
		AudioBuffer r;
		std::string err;
		EXPECT_FALSE(corhost::read_wav(dir / c.name, &r, &err))
			<< c.name;
		EXPECT_NE(err.find(c.expect), std::string::npos)
			<< c.name << ": " << err;
	}
	std::string err;
	AudioBuffer r;
	EXPECT_FALSE(corhost::read_wav(dir / "missing.wav", &r, &err));
	// For a file that cannot be opened, the message must name the path.
	EXPECT_NE(err.find("missing.wav"), std::string::npos) << err;
}

// ---------------------------------------------------------- tones, analysis

TEST(HostTone, FrequencyEstimatesFindTheTone)
{
	// Over one second at 48 kHz, dominant_frequency must land within 1 Hz and the zero-crossing
	// estimate within 0.1 percent. This holds up to 12000 Hz, a quarter of the rate.
	for (double f : {50.0, 440.0, 997.0, 1000.0, 3150.5, 12000.0}) {
		const AudioBuffer t =
			corhost::make_tone(f, 0.5, 48000, 48000, 1);
		EXPECT_NEAR(corhost::dominant_frequency(t.channels[0], 48000),
			    f, 1.0)
			<< f;
		EXPECT_NEAR(corhost::zero_crossing_frequency(
				    t.channels[0].data(), t.frames(), 48000),
			    f, f * 0.001)
			<< f;
	}
	// A short block still lands close (resolution is about rate / length).
	const AudioBuffer s = corhost::make_tone(1000, 0.5, 48000, 960, 1);
	EXPECT_NEAR(corhost::dominant_frequency(s.channels[0], 48000), 1000,
		    10);
}

TEST(HostTone, LevelsAndChannels)
{
	const AudioBuffer t = corhost::make_tone(1000, 0.8, 48000, 48000, 2);
	ASSERT_EQ(t.channel_count(), 2u);
	EXPECT_EQ(t.channels[0], t.channels[1]);
	// A sine of amplitude 0.8 has RMS 0.8 / √2 ≈ 0.566 and peak 0.8, which it may exceed by at
	// most 1e-6. goertzel_power is expected to give 0.8² / 4 = 0.16 at the tone and under 1e-6 at
	// 3000 Hz.
	EXPECT_NEAR(corhost::rms(t.channels[0]), 0.8 / std::sqrt(2.0), 1e-3);
	EXPECT_NEAR(corhost::peak(t.channels[0]), 0.8, 1e-3);
	EXPECT_LE(corhost::peak(t.channels[0]), 0.8 + 1e-6);
	EXPECT_NEAR(corhost::goertzel_power(t.channels[0].data(), t.frames(),
					    1000, 48000),
		    0.8 * 0.8 / 4, 1e-3);
	EXPECT_LT(corhost::goertzel_power(t.channels[0].data(), t.frames(),
					  3000, 48000),
		  1e-6);
}

TEST(HostTone, GeneratorKeepsPhaseAcrossCalls)
{
	// At 441 Hz and 44100 Hz one period is 100 samples. Filling 333 then 667 samples must match
	// one 1000-sample fill, so the generator keeps its phase between calls.
	corhost::ToneGenerator whole(441, 0.5, 44100), parts(441, 0.5, 44100);
	std::vector<float> a(1000), b(1000);
	whole.fill(a.data(), 1000);
	parts.fill(b.data(), 333);
	parts.fill(b.data() + 333, 667);
	for (size_t i = 0; i < a.size(); i++)
		ASSERT_NEAR(a[i], b[i], 1e-6) << i;
	EXPECT_EQ(a[0], 0.0f);  // starts at phase 0
}

TEST(HostAnalysis, EdgeCases)
{
	std::vector<float> silence(4800, 0.0f);
	// Silence, null pointers and zero lengths must all give exactly 0 rather than an error value.
	EXPECT_EQ(corhost::dominant_frequency(silence, 48000), 0.0);
	EXPECT_EQ(corhost::zero_crossing_frequency(silence.data(),
						   silence.size(), 48000),
		  0.0);
	EXPECT_EQ(corhost::rms(silence), 0.0);
	EXPECT_EQ(corhost::rms(nullptr, 0), 0.0);
	EXPECT_EQ(corhost::peak(nullptr, 0), 0.0);
	EXPECT_EQ(corhost::dominant_frequency(nullptr, 0, 48000), 0.0);

	std::vector<float> v = {0.1f, -0.2f, 0.3f};
	EXPECT_TRUE(corhost::all_finite(v));
	v[1] = std::numeric_limits<float>::quiet_NaN();
	EXPECT_FALSE(corhost::all_finite(v));
	v[1] = -std::numeric_limits<float>::infinity();
	// all_finite must reject negative infinity as well as NaN.
	EXPECT_FALSE(corhost::all_finite(v));
}

TEST(HostAnalysis, DominantFrequencyPicksTheLouderToneAndHonoursTheRange)
{
	const AudioBuffer lo = corhost::make_tone(500, 0.2, 48000, 48000, 1);
	const AudioBuffer hi = corhost::make_tone(2500, 0.6, 48000, 48000, 1);
	std::vector<float> mix(48000);
	for (size_t i = 0; i < mix.size(); i++)
		mix[i] = lo.channels[0][i] + hi.channels[0][i];
	// The 2500 Hz tone is three times louder, so the peak is there. Limiting the search to
	// 100–1000 Hz must find the 500 Hz tone instead.
	EXPECT_NEAR(corhost::dominant_frequency(mix, 48000), 2500, 1.0);
	EXPECT_NEAR(corhost::dominant_frequency(mix, 48000, 100, 1000), 500,
		    1.0);
}

TEST(HostInputSource, ParsesSpecs)
{
	testutil::TempDir dir("corhost-wav");
	// A 100-frame stereo tone, written in write_wav's default format, is the file that the wav
	// specs load.
	ASSERT_TRUE(corhost::write_wav(
		dir / "in.wav", corhost::make_tone(300, 0.5, 48000, 100, 2)));
	using K = corhost::InputSource::Kind;
	corhost::InputSource s;
	std::string err;
	ASSERT_TRUE(corhost::InputSource::parse("silence", &s, &err)) << err;
	EXPECT_EQ(s.kind, K::Silence);
	ASSERT_TRUE(corhost::InputSource::parse("tone:1000", &s, &err)) << err;
	EXPECT_EQ(s.kind, K::Tone);
	// "tone:1000" gives no amplitude, so the expected default is 0.5.
	EXPECT_EQ(s.freq_hz, 1000.0);
	EXPECT_EQ(s.amplitude, 0.5);
	ASSERT_TRUE(corhost::InputSource::parse("tone:440.5:0.25", &s, &err))
		<< err;
	EXPECT_EQ(s.freq_hz, 440.5);
	EXPECT_EQ(s.amplitude, 0.25);
	ASSERT_TRUE(
		corhost::InputSource::parse("wav:" + dir / "in.wav", &s, &err))
		<< err;
	// "wav:" loads the whole file into s.audio and loops it; "wav-once:" differs only by not
	// looping.
	EXPECT_EQ(s.kind, K::Buffer);
	EXPECT_TRUE(s.loop);
	EXPECT_EQ(s.audio.frames(), 100u);
	EXPECT_EQ(s.audio.channel_count(), 2u);
	ASSERT_TRUE(corhost::InputSource::parse("wav-once:" + dir / "in.wav",
						&s, &err))
		<< err;
	EXPECT_FALSE(s.loop);

	// Each bad spec must fail with a message: no frequency, a non-numeric or negative frequency,
	// an amplitude of 2 or an empty one, an unknown kind, and an unreadable file.
	for (const char *bad :
	     {"", "tone", "tone:", "tone:abc", "tone:-5", "tone:100:2",
	      "tone:100:", "noise", "wav:/nonexistent/file.wav"}) {
		// err is cleared so that a message left over from the previous spec cannot satisfy the
		// check.
		err.clear();
		EXPECT_FALSE(corhost::InputSource::parse(bad, &s, &err)) << bad;
		EXPECT_FALSE(err.empty()) << bad;
	}
}
