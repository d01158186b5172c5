// The helpers that read what peers say and record: tone analysis of WAV
// files (mixtures, silence, a file still being written) and the JSON
// reader for control messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "peer_audio.h"
#include "peer_json.h"
#include "testutil.h"
#include "tone.h"

namespace {

using namespace peers;

// Builds a mono 16-bit PCM WAV in memory with the 44-byte header, all fields little-endian; with
// sizes_known false the RIFF and data sizes are written as zero, the way a file looks while its
// writer is still appending samples.
std::string wav_bytes(const std::vector<int16_t> &mono, unsigned rate,
		      bool sizes_known)
{
	auto u32 = [](uint32_t v) {
		return std::string{(char)(v & 255), (char)(v >> 8 & 255),
				   (char)(v >> 16 & 255), (char)(v >> 24)};
	};
	auto u16 = [](uint16_t v) {
		return std::string{(char)(v & 255), (char)(v >> 8)};
	};
	// Two bytes per sample, so 48000 samples give 96000 data bytes and a RIFF size of 36 + 96000,
	// which counts everything after the first 8 bytes.
	const uint32_t data = (uint32_t)mono.size() * 2;
	std::string s = "RIFF" + u32(sizes_known ? 36 + data : 0) + "WAVE";
	// fmt body: PCM format 1, one channel, the rate, a byte rate of rate * 2, a block of 2 bytes
	// and 16 bits per sample.
	s += "fmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) +
	     u16(2) + u16(16);
	s += "data" + u32(sizes_known ? data : 0);
	for (const int16_t v : mono)
		s += u16((uint16_t)v);
	return s;
}

// Sums two sines sample by sample; the caller keeps a1 + a2 under 32767 (8000 + 800 here) so the
// cast to int16_t cannot wrap.
std::vector<int16_t> mix(double f1, double a1, double f2, double a2,
			 unsigned rate, size_t n)
{
	const auto x = tone::sine(f1, rate, n, a1),
		   y = tone::sine(f2, rate, n, a2);
	std::vector<int16_t> out(n);
	for (size_t i = 0; i < n; ++i)
		out[i] = (int16_t)(x[i] + y[i]);
	return out;
}

TEST(ToneAnalysis, FindsTheDominantToneAndSharesInAMixture)
{
	testutil::TempDir tmp("corvena-wav");
	const unsigned rate = 16000;
	// 32000 samples; amplitudes 8000 and 800 differ tenfold, so the power ratio is 100 and the
	// shares come to about 0.99 and 0.01.
	auto samples =
		mix(1000, 8000, 440, 800, rate, rate * 2);  // 2 s, 20 dB apart
	// Pads with 16000 zero samples, 48000 in all, hence 3.0 s.
	samples.resize(samples.size() + rate, 0);  // then 1 s of silence
	ASSERT_TRUE(testutil::write_file(tmp / "a.wav",
					 wav_bytes(samples, rate, true)));

	const auto w = read_wav(tmp / "a.wav");
	ASSERT_TRUE(w);
	EXPECT_EQ(rate, w->rate);
	EXPECT_DOUBLE_EQ(3.0, w->seconds());
	// Quarter-second spans over 3 s give 12: the first 8 hold the mixture, the last 4 pure silence
	// with zero RMS.
	const auto spans = tone_spans(*w, 0.25);
	ASSERT_EQ(12u, spans.size());
	for (size_t i = 0; i < 8; ++i) {
		EXPECT_NEAR(1000, spans[i].dominant_hz, 2) << i;
		EXPECT_NEAR(0.99, spans[i].share(1000), 0.01) << i;
		EXPECT_NEAR(0.01, spans[i].share(440), 0.005) << i;
		EXPECT_LT(spans[i].share(2000), 0.001) << i;
	}
	for (size_t i = 8; i < 12; ++i) {
		EXPECT_EQ(0.0, spans[i].dominant_hz) << i;
		EXPECT_EQ(0.0, spans[i].rms) << i;
	}
	EXPECT_EQ(8u, spans_with_tone(*w, 1000));
	EXPECT_EQ(0u, spans_with_tone(*w, 440));
	EXPECT_NEAR(0.01, max_share(*w, 440), 0.005);
	EXPECT_LT(max_share(*w, 700), 0.001);
}

TEST(ToneAnalysis, ReadsAFileWhoseWriterHasNotFinished)
{
	testutil::TempDir tmp("corvena-wav");
	// 12000 samples at 8000 Hz is 1.5 s; the zero sizes in the header mean the length can only
	// come from the file's actual size.
	const auto samples = tone::sine(440, 8000, 8000 + 4000);
	std::string bytes = wav_bytes(samples, 8000, false);
	ASSERT_TRUE(testutil::write_file(tmp / "open.wav", bytes));
	EXPECT_DOUBLE_EQ(1.5, wav_seconds_so_far(tmp / "open.wav"));
	const auto w = read_wav(tmp / "open.wav");
	ASSERT_TRUE(w);
	EXPECT_EQ(samples.size(), w->mono.size());
	// 1.5 s in 0.25 s spans is 6, every one holding the tone.
	EXPECT_EQ(6u, spans_with_tone(*w, 440));
}

TEST(ToneAnalysis, RefusesWhatIsNotA16BitPcmWav)
{
	testutil::TempDir tmp("corvena-wav");
	EXPECT_FALSE(read_wav(tmp / "missing.wav"));
	ASSERT_TRUE(
		testutil::write_file(tmp / "text.wav", "RIFF but not really"));
	EXPECT_FALSE(read_wav(tmp / "text.wav"));
	EXPECT_EQ(0.0, wav_seconds_so_far(tmp / "text.wav"));
	std::string bytes = wav_bytes(tone::sine(440, 8000, 800), 8000, true);
	// Offset 34 is bits per sample: 12 bytes of RIFF header, 8 of fmt header, then 14 into the fmt
	// body.
	bytes[34] = 8;  // 8-bit samples
	ASSERT_TRUE(testutil::write_file(tmp / "8bit.wav", bytes));
	EXPECT_FALSE(read_wav(tmp / "8bit.wav"));
}

TEST(Json, ReadsControlMessages)
{
	const auto v = Json::parse(
		R"({"event":true,"type":"CALL_INCOMING","peeruri":"sip:a\"b\\\\c\u0001d\u001F@h",)"
		R"("n":-12.5e1,"list":[1,"x",null,false],"nested":{"k":"\u00e9\ud83d\ude00\/"}})");
	ASSERT_TRUE(v);
	EXPECT_TRUE(v->get("event").boolean());
	EXPECT_EQ("CALL_INCOMING", v->get("type").str());
	EXPECT_EQ(std::string("sip:a\"b\\\\c\x01"
			      "d\x1f@h"),
		  v->get("peeruri").str());
	EXPECT_EQ(-125.0, v->get("n").number());
	ASSERT_EQ(4u, v->get("list").items().size());
	EXPECT_EQ("x", v->get("list")[1].str());
	EXPECT_TRUE(v->get("list")[2].is_null());
	// An index past the end yields null instead of failing.
	EXPECT_TRUE(v->get("list")[9].is_null());
	EXPECT_EQ("\xc3\xa9\xf0\x9f\x98\x80/", v->get("nested").get("k").str());
	EXPECT_TRUE(v->get("absent").is_null());
	EXPECT_EQ("", v->get("absent").str());
}

TEST(Json, RefusesWhatIsNotJson)
{
	for (const char *bad :
	     {"", "{", "{\"a\":1,}", "[1 2]", "{\"a\":\"x\ny\"}", "\"\\ud800\"",
	      "01", "1.", "{a:1}", "{\"a\":1} x", "nul", "\"\\x\""})
		EXPECT_FALSE(Json::parse(bad)) << bad;
	// Balanced but 1000 deep: the parser refuses nesting this deep.
	std::string deep(1000, '[');
	EXPECT_FALSE(Json::parse(deep + std::string(1000, ']')));
}

TEST(Json, QuotingRoundTrips)
{
	const std::string odd =
		std::string("q\"b\\s/\n\r\t") + '\x01' + '\x1f' + "\xc3\xa9";
	// Control bytes must come out escaped, and parsing the quoted text must give back the same
	// bytes.
	const std::string quoted = json_quote(odd);
	EXPECT_EQ(std::string::npos, quoted.find('\x01'));
	const auto back = Json::parse(quoted);
	ASSERT_TRUE(back);
	EXPECT_EQ(odd, back->str());
}

}  // namespace
