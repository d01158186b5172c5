/**
 * @file webapp_options.h  The page's options (options.json) and the SIP
 * trace they switch on, with the /ws_options endpoint.
 *
 * [engine-thread] all of it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/engine_compat.h"

int webapp_option_init() noexcept;
void webapp_option_close() noexcept;
void webapp_option_set(const char *key, const char *value) noexcept;
struct odict *webapp_options_get() noexcept;
/** True while options.json could not be read (another program held it) */
bool webapp_options_unread() noexcept;
int webapp_options_persistent(struct odict **odp,
			      const struct odict *od) noexcept;
void webapp_sip_trace_handler(bool tx, enum sip_transp tp, const struct sa *src,
			      const struct sa *dst, const uint8_t *pkt,
			      size_t len, void *arg) noexcept;

/** Most packet bytes one trace line carries */
inline constexpr size_t kWebappTraceMax = 7168;

/** The receive handler of /ws_options */
void webapp_ws_options_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept;
