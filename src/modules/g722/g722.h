/**
 * @file g722.h  G.722 codec module: the engine module record, the codec
 * descriptor and its handlers. [engine-thread; encode and decode on the
 * engine's audio transmit and receive paths]
 */
#ifndef CORVENA_G722_H
#define CORVENA_G722_H

#include <cstddef>
#include <cstdint>

#include "core/base/engine_compat.h"

/** Module record "g722" (type "codec") */
extern "C" const struct mod_export exports_g722;

/** The G.722 codec descriptor: payload type 9, 16 kHz mono, RTP clock 8 kHz */
extern struct aucodec g722_aucodec;

int g722_encode_update(struct auenc_state **aesp, const struct aucodec *ac,
		       struct auenc_param *prm, const char *fmtp) noexcept;
int g722_decode_update(struct audec_state **adsp, const struct aucodec *ac,
		       const char *fmtp) noexcept;
int g722_codec_encode(struct auenc_state *aes, bool *marker, uint8_t *buf,
		      size_t *len, int fmt, const void *sampv,
		      size_t sampc) noexcept;
int g722_codec_decode(struct audec_state *ads, int fmt, void *sampv,
		      size_t *sampc, bool marker, const uint8_t *buf,
		      size_t len) noexcept;

#endif
