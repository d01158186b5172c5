/**
 * @file g722.cpp  G.722 wideband audio codec (64 kbit/s, 16 kHz mono) for
 * the call engine, on top of spandsp's encoder and decoder.
 *
 * The coder states handed to the engine are the spandsp states
 * themselves: a reference-counted block of exactly the state's size,
 * without destructor, initialised in place by spandsp and released by
 * the engine with mem_deref when the call's stream goes.
 */
#include <cerrno>
#include <cstdint>
#include <span>

#include "core/base/engine_compat.h"
#include "core/base/mem_ref.h"
/* Only spandsp's G.722 headers: its umbrella header declares Goertzel
 * functions whose names clash with librem's. The private header gives
 * the states' full definitions, so their size is known here. */
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
#include <spandsp/private/g722.h>

#include "modules/g722/g722.h"

/* This module's coder states are the spandsp states, nothing around them */
struct auenc_state {
	g722_encode_state_t enc;
};

struct audec_state {
	g722_decode_state_t dec;
};

namespace {

constexpr int kBitrate = 64000;
constexpr size_t kEncMaxSamples = 2147483647;  // samples per encode call
constexpr size_t kDecMaxBytes = 1073741823;    // bytes per decode call

/*
 * spandsp codes samples in pairs and, for an odd count, reads one sample
 * past the end of the input. The pairs are therefore coded in place and
 * an odd last sample from a zero-padded copy, which gives the same code
 * byte without touching memory that is not the caller's.
 */
int encode_samples(g722_encode_state_t *enc, uint8_t *buf,
		   std::span<const int16_t> samples) noexcept
{
	const size_t pairs = samples.size() & ~static_cast<size_t>(1);
	int n = 0;

	if (pairs) {
		n = g722_encode(enc, buf, samples.data(),
				static_cast<int>(pairs));
		if (n < 0)
			return n;
	}

	if (samples.size() & 1) {
		const int16_t last[2] = {samples.back(), 0};
		const int m = g722_encode(enc, buf + n, last, 2);
		if (m < 0)
			return m;
		n += m;
	}

	return n;
}

int g722_module_init() noexcept
{
	aucodec_register(baresip_aucodecl(), &g722_aucodec);
	return 0;
}

int g722_module_close() noexcept
{
	aucodec_unregister(&g722_aucodec);
	return 0;
}

}  // namespace

int g722_encode_update(struct auenc_state **aesp, const struct aucodec *ac,
		       struct auenc_param *prm, const char *fmtp) noexcept
{
	(void)prm;
	(void)fmtp;

	if (!aesp || !ac)
		return EINVAL;

	/* a renegotiation keeps the running coder and its history */
	if (*aesp)
		return 0;

	Ref<auenc_state> st(static_cast<auenc_state *>(
		mem_alloc(sizeof(auenc_state), nullptr)));
	if (!st)
		return ENOMEM;

	if (!g722_encode_init(&st->enc, kBitrate, 0))
		return EPROTO;

	*aesp = st.release();

	return 0;
}

int g722_decode_update(struct audec_state **adsp, const struct aucodec *ac,
		       const char *fmtp) noexcept
{
	(void)fmtp;

	if (!adsp || !ac)
		return EINVAL;

	if (*adsp)
		return 0;

	Ref<audec_state> st(static_cast<audec_state *>(
		mem_alloc(sizeof(audec_state), nullptr)));
	if (!st)
		return ENOMEM;

	if (!g722_decode_init(&st->dec, kBitrate, 0))
		return EPROTO;

	*adsp = st.release();

	return 0;
}

int g722_codec_encode(struct auenc_state *aes, bool *marker, uint8_t *buf,
		      size_t *len, int fmt, const void *sampv,
		      size_t sampc) noexcept
{
	(void)marker;

	if (!aes || !buf || !len || !sampv)
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (sampc > kEncMaxSamples)
		return ENOMEM;

	/* one code byte per two samples, one more for an odd last sample */
	if (*len < (sampc + 1) / 2)
		return ENOMEM;

	const int n = encode_samples(
		&aes->enc, buf, {static_cast<const int16_t *>(sampv), sampc});
	if (n <= 0)
		return EPROTO;

	*len = static_cast<size_t>(n);

	return 0;
}

int g722_codec_decode(struct audec_state *ads, int fmt, void *sampv,
		      size_t *sampc, bool marker, const uint8_t *buf,
		      size_t len) noexcept
{
	(void)marker;

	if (!ads || !sampv || !sampc || !buf)
		return EINVAL;

	if (fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (len > kDecMaxBytes)
		return ENOMEM;

	/* two samples come out of every code byte */
	if (*sampc < 2 * len)
		return ENOMEM;

	const int n = g722_decode(&ads->dec, static_cast<int16_t *>(sampv), buf,
				  static_cast<int>(len));
	if (n < 0)
		return EPROTO;

	*sampc = static_cast<size_t>(n);

	return 0;
}

struct aucodec g722_aucodec = {
	.le = LE_INIT,
	.pt = "9",
	.name = "G722",
	.srate = 16000,
	.crate = 8000,
	.ch = 1,
	.pch = 1,
	.ptime = 0,
	.fmtp = nullptr,
	.encupdh = g722_encode_update,
	.ench = g722_codec_encode,
	.decupdh = g722_decode_update,
	.dech = g722_codec_decode,
	.plch = nullptr,
	.fmtp_ench = nullptr,
	.fmtp_cmph = nullptr,
};

extern "C" const struct mod_export exports_g722 = {
	.name = "g722",
	.type = "codec",
	.init = g722_module_init,
	.close = g722_module_close,
};
