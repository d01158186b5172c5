// The G.722 codec module: its record and descriptor, the handlers' checks
// in their order, state handling, and a tone through encoder and decoder.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "modules/g722/g722.h"
#include "tone.h"

// The engine's static module table, where a configuration's module line
// finds the record by name.
extern "C" const struct mod_export *mod_table[];

namespace {

// Coding is expected to use one byte per two samples. So a full frame of 320 samples gives kFrame
// / 2 = 160 bytes, and decoding 160 bytes gives 320 samples back. The buffer sizes and length
// checks below all follow from this ratio.
constexpr size_t kFrame = 320;  // 20 ms at 16 kHz
// Output buffers are filled with these values first, so any byte or sample still equal to them
// after a call was not written by the handler.
constexpr uint8_t kByteSentinel = 0xA5;
constexpr int16_t kSampleSentinel = 0x5A5A;

// The fixture holds one encoder and one decoder state made by the
// module's own update handlers.
class G722Codec : public ::testing::Test {
protected:
	// Passing the address of a null pointer asks each update handler to allocate a state, and the
	// non-null checks prove that a zero return also produced one. A failed ASSERT only leaves
	// SetUp early, and TearDown still releases whatever was made.
	void SetUp() override
	{
		ASSERT_EQ(0, g722_encode_update(&enc_, &g722_aucodec, nullptr,
						nullptr));
		ASSERT_EQ(0, g722_decode_update(&dec_, &g722_aucodec, nullptr));
		ASSERT_NE(nullptr, enc_);
		ASSERT_NE(nullptr, dec_);
	}
	void TearDown() override
	{
		// Storing mem_deref's result back leaves both pointers null once the last reference drops.
		// The loops that call TearDown then SetUp therefore hand the update handlers null pointers
		// and get brand new states for each case.
		enc_ = (struct auenc_state *)mem_deref(enc_);
		dec_ = (struct audec_state *)mem_deref(dec_);
	}

	// A fresh encoder's code for `samples`, to compare a used state
	// against.
	static std::vector<uint8_t>
	fresh_encode(const std::vector<int16_t> &samples)
	{
		struct auenc_state *st = nullptr;
		EXPECT_EQ(0, g722_encode_update(&st, &g722_aucodec, nullptr,
						nullptr));
		// Room is one byte per sample, twice what two-to-one coding needs, so the size check
		// cannot fail, and the returned length then trims the vector. EXPECT is used because a
		// gtest ASSERT may only return from a void function.
		std::vector<uint8_t> out(samples.size());
		size_t len = out.size();
		EXPECT_EQ(0, g722_codec_encode(st, nullptr, out.data(), &len,
					       AUFMT_S16LE, samples.data(),
					       samples.size()));
		out.resize(len);
		mem_deref(st);
		return out;
	}

	// Gives a fresh decoder's samples for `code`, with room for two samples per byte and the
	// vector trimmed to the count the handler reports back through n.
	static std::vector<int16_t>
	fresh_decode(const std::vector<uint8_t> &code)
	{
		struct audec_state *st = nullptr;
		EXPECT_EQ(0, g722_decode_update(&st, &g722_aucodec, nullptr));
		std::vector<int16_t> out(code.size() * 2);
		size_t n = out.size();
		EXPECT_EQ(0,
			  g722_codec_decode(st, AUFMT_S16LE, out.data(), &n,
					    false, code.data(), code.size()));
		out.resize(n);
		mem_deref(st);
		return out;
	}

	// The fixture's encoder still codes like a fresh one (nothing touched
	// it)
	void expect_encoder_untouched()
	{
		// A state that an earlier call had advanced codes the same tone differently from a fresh
		// one, as the update tests' EXPECT_NE checks show. Equal bytes therefore mean the failed
		// call left enc_ as it was made.
		const auto x = tone::sine(1000, 16000, kFrame);
		std::vector<uint8_t> out(kFrame / 2);
		size_t len = out.size();
		ASSERT_EQ(0,
			  g722_codec_encode(enc_, nullptr, out.data(), &len,
					    AUFMT_S16LE, x.data(), x.size()));
		out.resize(len);
		EXPECT_EQ(fresh_encode(x), out);
	}

	void expect_decoder_untouched()
	{
		// The input is a fresh encoder's code, so the comparison isolates the decoder: only a
		// decoder whose state had been advanced would give samples other than fresh_decode's.
		const auto code = fresh_encode(tone::sine(1000, 16000, kFrame));
		std::vector<int16_t> out(kFrame);
		size_t n = out.size();
		ASSERT_EQ(0,
			  g722_codec_decode(dec_, AUFMT_S16LE, out.data(), &n,
					    false, code.data(), code.size()));
		out.resize(n);
		EXPECT_EQ(fresh_decode(code), out);
	}

	// Owned by the fixture: made in SetUp, released in TearDown, and made again whenever a test
	// calls the two itself.
	struct auenc_state *enc_ = nullptr;
	struct audec_state *dec_ = nullptr;
};

TEST(G722Module, RecordAndDescriptor)
{
	EXPECT_STREQ("g722", exports_g722.name);
	EXPECT_STREQ("codec", exports_g722.type);
	EXPECT_NE(nullptr, exports_g722.init);
	EXPECT_NE(nullptr, exports_g722.close);

	const struct aucodec &ac = g722_aucodec;
	// Payload type 9 is the static RTP type for G.722, and the RTP clock of 8000 against a 16000
	// sample rate follows that standard's convention for this codec. The four handlers must be
	// exactly the module's functions, with every other optional member left null.
	EXPECT_STREQ("9", ac.pt);
	EXPECT_STREQ("G722", ac.name);
	EXPECT_EQ(16000u, ac.srate);
	EXPECT_EQ(8000u, ac.crate);
	EXPECT_EQ(1, ac.ch);
	EXPECT_EQ(1, ac.pch);
	EXPECT_EQ(0u, ac.ptime);
	EXPECT_EQ(nullptr, ac.fmtp);
	EXPECT_EQ(&g722_encode_update, ac.encupdh);
	EXPECT_EQ(&g722_codec_encode, ac.ench);
	EXPECT_EQ(&g722_decode_update, ac.decupdh);
	EXPECT_EQ(&g722_codec_decode, ac.dech);
	EXPECT_EQ(nullptr, ac.plch);
	EXPECT_EQ(nullptr, ac.fmtp_ench);
	EXPECT_EQ(nullptr, ac.fmtp_cmph);
}

TEST(G722Module, StandsInTheStaticModuleTable)
{
	int found = 0;
	// The table ends at a null entry. Counting every match, instead of stopping at the first,
	// makes a duplicate g722 entry fail as well as a missing one.
	for (const struct mod_export *const *me = mod_table; *me; ++me) {
		if (0 == strcmp((*me)->name, "g722")) {
			EXPECT_EQ(&exports_g722, *me);
			++found;
		}
	}
	EXPECT_EQ(1, found);
}

TEST(G722Module, InitRegistersAtTheEndAndCloseUnregisters)
{
	// another codec already in the list: ours must come after it
	struct aucodec other = {};
	other.pt = "0";
	other.name = "OTHER";
	other.srate = 8000;
	other.crate = 8000;
	other.ch = 1;
	other.pch = 1;
	// `other` lives on this test's stack and the list holds its address, as the head check shows,
	// so it is unregistered before the test returns.
	aucodec_register(baresip_aucodecl(), &other);

	ASSERT_EQ(0, exports_g722.init());
	EXPECT_EQ(&g722_aucodec,
		  aucodec_find(baresip_aucodecl(), "G722", 16000, 1));
	// The tail position shows that init appends after codecs already registered, not in front of
	// them.
	EXPECT_EQ(&g722_aucodec, list_tail(baresip_aucodecl())->data);
	EXPECT_EQ(&other, list_head(baresip_aucodecl())->data);

	ASSERT_EQ(0, exports_g722.close());
	EXPECT_EQ(nullptr, aucodec_find(baresip_aucodecl(), "G722", 0, 0));
	// Only `other` is left, so close removed exactly the one entry that init added.
	EXPECT_EQ(1u, list_count(baresip_aucodecl()));
	aucodec_unregister(&other);
}

TEST(G722Module, CloseWithoutInitIsHarmless)
{
	// The codec list is shared by all tests, so it is empty here only if every earlier test left
	// it as it found it. A close with nothing registered must still return 0 and leave the list
	// empty.
	EXPECT_EQ(0, exports_g722.close());
	EXPECT_EQ(0u, list_count(baresip_aucodecl()));
}

// ------------------------------------------------------------ update

TEST(G722Update, MissingArguments)
{
	struct auenc_state *es = nullptr;
	struct audec_state *ds = nullptr;
	// Either null argument must give EINVAL without allocating anything, so the out-pointers stay
	// null.
	EXPECT_EQ(EINVAL,
		  g722_encode_update(nullptr, &g722_aucodec, nullptr, nullptr));
	EXPECT_EQ(EINVAL, g722_encode_update(&es, nullptr, nullptr, nullptr));
	EXPECT_EQ(EINVAL, g722_decode_update(nullptr, &g722_aucodec, nullptr));
	EXPECT_EQ(EINVAL, g722_decode_update(&ds, nullptr, nullptr));
	EXPECT_EQ(nullptr, es);
	EXPECT_EQ(nullptr, ds);
}

TEST(G722Update, StatesAreBareReferenceCountedBlocks)
{
	struct auenc_state *es = nullptr;
	struct audec_state *ds = nullptr;
	struct auenc_param prm = {64000};
	// A parameter block and an fmtp string are accepted. Each new state is then expected to hold
	// exactly one reference, so a single mem_deref frees it and returns null.
	ASSERT_EQ(0, g722_encode_update(&es, &g722_aucodec, &prm, "ignored=1"));
	ASSERT_EQ(0, g722_decode_update(&ds, &g722_aucodec, "ignored=1"));
	EXPECT_EQ(1u, mem_nrefs(es));
	EXPECT_EQ(1u, mem_nrefs(ds));
	// the engine drops them with mem_deref; no destructor may run
	EXPECT_EQ(nullptr, mem_deref(es));
	EXPECT_EQ(nullptr, mem_deref(ds));
}

TEST_F(G722Codec, SecondEncoderUpdateKeepsTheRunningState)
{
	const auto a = tone::sine(700, 16000, kFrame);
	const auto b = tone::sine(700, 16000, kFrame, 10000.0, kFrame);

	std::vector<uint8_t> out(kFrame / 2);
	size_t len = out.size();
	ASSERT_EQ(0, g722_codec_encode(enc_, nullptr, out.data(), &len,
				       AUFMT_S16LE, a.data(), a.size()));

	// Saving the pointer shows that the second update returns the same state instead of allocating
	// a new one.
	struct auenc_state *before = enc_;
	ASSERT_EQ(0,
		  g722_encode_update(&enc_, &g722_aucodec, nullptr, nullptr));
	EXPECT_EQ(before, enc_);

	len = out.size();
	ASSERT_EQ(0, g722_codec_encode(enc_, nullptr, out.data(), &len,
				       AUFMT_S16LE, b.data(), b.size()));

	// what a state that never saw an update gives for a then b
	std::vector<int16_t> ab(a);
	ab.insert(ab.end(), b.begin(), b.end());
	// ref codes a then b in one call from a fresh state. Its bytes from kFrame / 2 = 160 onward
	// are b's code after a's 320 samples, which is what a continued state must give.
	const auto ref = fresh_encode(ab);
	EXPECT_EQ(std::vector<uint8_t>(ref.begin() + kFrame / 2, ref.end()),
		  out);
	// and it differs from a reset coder, so the comparison means something
	EXPECT_NE(fresh_encode(b), out);
}

TEST_F(G722Codec, SecondDecoderUpdateKeepsTheRunningState)
{
	auto x = tone::sine(700, 16000, 2 * kFrame);
	const auto code = fresh_encode(x);
	// The 160 bytes for the first 320 samples go in a and the other 160 in b. After decoding a, a
	// running state that the update left alone must give exactly ref's samples from index kFrame
	// onward.
	const std::vector<uint8_t> a(code.begin(), code.begin() + kFrame / 2);
	const std::vector<uint8_t> b(code.begin() + kFrame / 2, code.end());

	std::vector<int16_t> out(kFrame);
	size_t n = out.size();
	ASSERT_EQ(0, g722_codec_decode(dec_, AUFMT_S16LE, out.data(), &n, false,
				       a.data(), a.size()));

	struct audec_state *before = dec_;
	ASSERT_EQ(0, g722_decode_update(&dec_, &g722_aucodec, nullptr));
	EXPECT_EQ(before, dec_);

	n = out.size();
	ASSERT_EQ(0, g722_codec_decode(dec_, AUFMT_S16LE, out.data(), &n, false,
				       b.data(), b.size()));

	const auto ref = fresh_decode(code);
	EXPECT_EQ(std::vector<int16_t>(ref.begin() + kFrame, ref.end()), out);
	EXPECT_NE(fresh_decode(b), out);
}

// ------------------------------------------------------------ encode

struct EncodeCase {
	const char *what;
	// Each flag that is set replaces that argument with a null pointer.
	bool no_state, no_buf, no_len, no_samples;
	int fmt;
	size_t sampc;  // samples passed (only the first kFrame + 1 exist)
	size_t room;   // *len on entry
	// The expected return value; on 0 the test checks `written` instead.
	int err;
	size_t written;  // *len after success
};

// Each case also breaks the later checks, so only the first one in the
// handler's order can produce its error.
const EncodeCase kEncodeCases[] = {
	{"no state", true, false, false, false, AUFMT_FLOAT, SIZE_MAX, 0,
	 EINVAL, 0},
	{"no output buffer", false, true, false, false, AUFMT_FLOAT, SIZE_MAX,
	 0, EINVAL, 0},
	{"no output size", false, false, true, false, AUFMT_FLOAT, SIZE_MAX, 0,
	 EINVAL, 0},
	{"no samples", false, false, false, true, AUFMT_FLOAT, SIZE_MAX, 0,
	 EINVAL, 0},
	{"float samples", false, false, false, false, AUFMT_FLOAT, SIZE_MAX, 0,
	 ENOTSUP, 0},
	{"24-bit samples", false, false, false, false, AUFMT_S24_3LE, kFrame, 0,
	 ENOTSUP, 0},
	{"a-law samples", false, false, false, false, AUFMT_PCMA, kFrame,
	 kFrame, ENOTSUP, 0},
	{"count above 2^31-1", false, false, false, false, AUFMT_S16LE,
	 (size_t)INT_MAX + 1, SIZE_MAX, ENOMEM, 0},
	{"count far above 2^31-1", false, false, false, false, AUFMT_S16LE,
	 SIZE_MAX, SIZE_MAX, ENOMEM, 0},
	{"321 samples, 160 bytes", false, false, false, false, AUFMT_S16LE,
	 kFrame + 1, kFrame / 2, ENOMEM, 0},
	{"320 samples, 159 bytes", false, false, false, false, AUFMT_S16LE,
	 kFrame, kFrame / 2 - 1, ENOMEM, 0},
	{"one sample, no room", false, false, false, false, AUFMT_S16LE, 1, 0,
	 ENOMEM, 0},
	{"no samples at all", false, false, false, false, AUFMT_S16LE, 0,
	 kFrame, EPROTO, 0},
	{"320 samples, 160 bytes", false, false, false, false, AUFMT_S16LE,
	 kFrame, kFrame / 2, 0, kFrame / 2},
	{"320 samples, more room", false, false, false, false, AUFMT_S16LE,
	 kFrame, kFrame, 0, kFrame / 2},
	{"321 samples, 161 bytes", false, false, false, false, AUFMT_S16LE,
	 kFrame + 1, kFrame / 2 + 1, 0, kFrame / 2 + 1},
	{"one sample, one byte", false, false, false, false, AUFMT_S16LE, 1, 1,
	 0, 1},
};

// The cases expect this order: null arguments give EINVAL, a format other than S16LE gives
// ENOTSUP, and a count above INT_MAX gives ENOMEM. Next, too little room gives ENOMEM, where
// (sampc + 1) / 2 bytes are needed, so 321 samples need 161. Last, zero samples give EPROTO.
// Oversized counts in the early cases never reach the length checks because an earlier check
// returns first.
TEST_F(G722Codec, EncodeChecksInOrder)
{
	const auto samples = tone::sine(1000, 16000, kFrame + 1);
	for (const EncodeCase &c : kEncodeCases) {
		SCOPED_TRACE(c.what);
		// a fresh fixture state per case keeps the untouched check
		// meaningful
		TearDown();
		SetUp();

		// Eight spare bytes past the largest room any succeeding case gets (320) let the loop
		// below catch writes beyond the reported length.
		std::vector<uint8_t> buf(kFrame + 8, kByteSentinel);
		size_t len = c.room;
		bool marker = true;
		const int err = g722_codec_encode(
			c.no_state ? nullptr : enc_, &marker,
			c.no_buf ? nullptr : buf.data(),
			c.no_len ? nullptr : &len, c.fmt,
			c.no_samples ? nullptr : samples.data(), c.sampc);
		EXPECT_EQ(c.err, err);
		EXPECT_TRUE(marker);  // neither read nor written
		if (c.err) {
			EXPECT_EQ(c.room, len);
			EXPECT_EQ(
				std::vector<uint8_t>(buf.size(), kByteSentinel),
				buf);
			if (c.err != EPROTO)
				expect_encoder_untouched();
		} else {
			EXPECT_EQ(c.written, len);
			EXPECT_NE(kByteSentinel, buf[0]);
			for (size_t i = len; i < buf.size(); ++i)
				EXPECT_EQ(kByteSentinel, buf[i]) << i;
		}
	}
}

// A null marker pointer must be accepted, since the fixture's helpers pass one.
TEST_F(G722Codec, EncodeAcceptsNullMarker)
{
	const auto x = tone::sine(1000, 16000, kFrame);
	uint8_t buf[kFrame / 2];
	size_t len = sizeof(buf);
	EXPECT_EQ(0, g722_codec_encode(enc_, nullptr, buf, &len, AUFMT_S16LE,
				       x.data(), x.size()));
	EXPECT_EQ(kFrame / 2, len);
}

TEST_F(G722Codec, OddLastSampleReadsNothingPastTheInput)
{
	// the same three samples, followed by different memory
	std::vector<int16_t> a = {8000, -12000, 15000, 32000};
	std::vector<int16_t> b = {8000, -12000, 15000, -32000};
	// A second fresh state makes both encodings start from the same point, so only the input can
	// make them differ.
	struct auenc_state *other = nullptr;
	ASSERT_EQ(0,
		  g722_encode_update(&other, &g722_aucodec, nullptr, nullptr));

	uint8_t out_a[2], out_b[2];
	// Three samples need (3 + 1) / 2 = 2 bytes, so two bytes of room are exactly enough.
	size_t la = 2, lb = 2;
	ASSERT_EQ(0, g722_codec_encode(enc_, nullptr, out_a, &la, AUFMT_S16LE,
				       a.data(), 3));
	ASSERT_EQ(0, g722_codec_encode(other, nullptr, out_b, &lb, AUFMT_S16LE,
				       b.data(), 3));
	mem_deref(other);

	EXPECT_EQ(2u, la);
	EXPECT_EQ(2u, lb);
	EXPECT_EQ(0, memcmp(out_a, out_b, 2));
	// the odd sample is coded as if followed by silence
	EXPECT_EQ(fresh_encode({8000, -12000, 15000, 0}),
		  std::vector<uint8_t>(out_a, out_a + 2));
}

// ------------------------------------------------------------ decode

struct DecodeCase {
	const char *what;
	// Each flag that is set replaces that argument with a null pointer.
	bool no_state, no_samples, no_count, no_input;
	int fmt;
	size_t len;   // bytes passed (only kFrame / 2 exist)
	size_t room;  // *sampc on entry
	int err;
	// The expected *sampc after success, which is two samples per input byte.
	size_t decoded;
};

const DecodeCase kDecodeCases[] = {
	{"no state", true, false, false, false, AUFMT_FLOAT, SIZE_MAX, 0,
	 EINVAL, 0},
	{"no output samples", false, true, false, false, AUFMT_FLOAT, SIZE_MAX,
	 0, EINVAL, 0},
	{"no sample count", false, false, true, false, AUFMT_FLOAT, SIZE_MAX, 0,
	 EINVAL, 0},
	{"no input", false, false, false, true, AUFMT_FLOAT, SIZE_MAX, 0,
	 EINVAL, 0},
	{"float samples", false, false, false, false, AUFMT_FLOAT, SIZE_MAX, 0,
	 ENOTSUP, 0},
	{"24-bit samples", false, false, false, false, AUFMT_S24_3LE,
	 kFrame / 2, 0, ENOTSUP, 0},
	{"input above 2^30-1", false, false, false, false, AUFMT_S16LE,
	 (size_t)1 << 30, SIZE_MAX, ENOMEM, 0},
	{"input far above 2^30-1", false, false, false, false, AUFMT_S16LE,
	 SIZE_MAX, SIZE_MAX, ENOMEM, 0},
	{"160 bytes, room 319", false, false, false, false, AUFMT_S16LE,
	 kFrame / 2, kFrame - 1, ENOMEM, 0},
	{"one byte, room 1", false, false, false, false, AUFMT_S16LE, 1, 1,
	 ENOMEM, 0},
	{"160 bytes, room 320", false, false, false, false, AUFMT_S16LE,
	 kFrame / 2, kFrame, 0, kFrame},
	{"80 bytes, more room", false, false, false, false, AUFMT_S16LE,
	 kFrame / 4, kFrame, 0, kFrame / 2},
	{"empty input", false, false, false, false, AUFMT_S16LE, 0, kFrame, 0,
	 0},
	{"empty input, no room", false, false, false, false, AUFMT_S16LE, 0, 0,
	 0, 0},
};

// The cases expect this order: null arguments give EINVAL, and a format other than S16LE gives
// ENOTSUP. Input of 2^30 bytes or more, which would decode to at least 2^31 samples, gives ENOMEM.
// Room under two samples per byte also gives ENOMEM: 160 bytes need 320, so room 319 fails. Empty
// input succeeds with zero samples even with no room, unlike the encoder's EPROTO.
TEST_F(G722Codec, DecodeChecksInOrder)
{
	const auto code = fresh_encode(tone::sine(1000, 16000, kFrame));
	ASSERT_EQ(kFrame / 2, code.size());
	for (const DecodeCase &c : kDecodeCases) {
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();

		// Eight spare samples past the largest room a succeeding case gets (320) let the loop
		// below catch writes beyond the reported count.
		std::vector<int16_t> out(kFrame + 8, kSampleSentinel);
		size_t n = c.room;
		const int err = g722_codec_decode(
			c.no_state ? nullptr : dec_, c.fmt,
			c.no_samples ? nullptr : out.data(),
			c.no_count ? nullptr : &n, true,
			c.no_input ? nullptr : code.data(), c.len);
		EXPECT_EQ(c.err, err);
		if (c.err) {
			EXPECT_EQ(c.room, n);
			EXPECT_EQ(std::vector<int16_t>(out.size(),
						       kSampleSentinel),
				  out);
			// Every failing case, whatever its error, must leave the decoder state as it was made.
			expect_decoder_untouched();
		} else {
			EXPECT_EQ(c.decoded, n);
			for (size_t i = n; i < out.size(); ++i)
				EXPECT_EQ(kSampleSentinel, out[i]) << i;
		}
	}
}

// ------------------------------------------------------------ tones

// A tone coded and decoded in 20 ms frames keeps its frequency and level,
// in the low and in the high sub-band.
TEST_F(G722Codec, ToneKeepsItsFrequency)
{
	// G.722 splits the band at 4 kHz. So 300, 1000 and 3000 Hz pass through the lower sub-band,
	// and 6000 Hz through the upper one.
	for (double freq : {300.0, 1000.0, 3000.0, 6000.0}) {
		SCOPED_TRACE(freq);
		TearDown();
		SetUp();

		// 16000 samples are exactly 50 frames of 320, so the last &in[off] read ends at the
		// input's end.
		const size_t total = 16000;  // one second
		const auto in = tone::sine(freq, 16000, total);
		std::vector<int16_t> out;
		for (size_t off = 0; off < total; off += kFrame) {
			uint8_t code[kFrame / 2];
			size_t len = sizeof(code);
			ASSERT_EQ(0, g722_codec_encode(enc_, nullptr, code,
						       &len, AUFMT_S16LE,
						       &in[off], kFrame));
			ASSERT_EQ(kFrame / 2, len);
			int16_t pcm[kFrame];
			size_t n = kFrame;
			ASSERT_EQ(0, g722_codec_decode(dec_, AUFMT_S16LE, pcm,
						       &n, false, code, len));
			ASSERT_EQ(kFrame, n);
			out.insert(out.end(), pcm, pcm + n);
		}
		// leave out the first 100 ms: the codec's delay and settling
		const int16_t *tail = out.data() + 1600;
		// Skipping 1600 samples, which is 100 ms at 16 kHz, leaves 14400 samples for the
		// measurements.
		const size_t tail_n = out.size() - 1600;
		EXPECT_NEAR(freq,
			    tone::dominant_frequency(tail, tail_n, 16000, 50,
						     7950, 5),
			    10);
		// The output level must be within 30 percent of the input's RMS, in either direction.
		const double ratio = tone::rms(tail, tail_n) /
				     tone::rms(in.data(), in.size());
		EXPECT_GT(ratio, 0.7);
		EXPECT_LT(ratio, 1.3);
	}
}

}  // namespace
