/**
 * @file webapp_http.h  The web control application's HTTP side: the
 * local listener (started by the module frame, with its fallback port),
 * the opening of the page in the user's browser, the routes every
 * request goes through with the checks that keep other web sites out,
 * and the log download.
 *
 * [engine-thread] all of it.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/config/corconf.h"
#include "core/base/engine_compat.h"

/** The version text of this build, as served by /version */
inline constexpr char kWebappVersion[] = CORCONF_VERSION;

/* ------------------------------------------------------------ listener */

int webapp_http_start() noexcept;
int webapp_http_listen(const struct sa *laddr) noexcept;
int webapp_browser_open() noexcept;
void webapp_browser_tmr_handler(void *arg) noexcept;

/* -------------------------------------------------------------- routes */

void webapp_http_handler(struct http_conn *conn, const struct http_msg *msg,
			 void *arg) noexcept;
void webapp_reply_mem(struct http_conn *conn, const char *ctype,
		      const void *body, size_t len) noexcept;

/** True when a Host header value names this machine's server: an IP
 * literal (IPv6 in brackets) or "localhost", each with an optional port */
bool webapp_host_allowed(const struct pl *host) noexcept;

/** True when a websocket upgrade may go on: no Origin header, or every
 * Origin is "http://" followed by the request's Host */
bool webapp_origin_allowed(const struct http_msg *msg) noexcept;

/* -------------------------------------------------------- log download */

/** The log download: the log files of the last seven starts in one
 * text, sent as the connection drains */
void webapp_logs_reply(struct http_conn *conn) noexcept;
/** Ends every log download still sending (module stop) */
void webapp_logs_close() noexcept;

/** A log download whose reader takes no byte for this long is dropped */
inline constexpr uint64_t kWebappLogStalledMs = 30000;

/** A download's progress: when its reader last took bytes, and how many
 * bytes the system's socket had then taken from the engine */
struct WebappLogProgress {
	uint64_t at;     /* ms, the engine's clock (tmr_jiffies) */
	size_t accepted; /* bytes */
};

/** Progress at now, with accepted bytes taken so far (the start) */
void webapp_logs_progress(WebappLogProgress *p, size_t accepted,
			  uint64_t now) noexcept;

/** Look at the bytes the socket has taken at now: more than last seen is
 * progress. True when no progress was seen for kWebappLogStalledMs. */
bool webapp_logs_stalled(WebappLogProgress *p, size_t accepted,
			 uint64_t now) noexcept;
