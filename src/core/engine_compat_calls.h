/**
 * @file engine_compat_calls.h  The adaptation layer's part for calls,
 * accounts and engine events: what this engine version (baresip 1.1.0,
 * libre 2.0.1) lacks or spells differently, under the names the web
 * control application uses.
 *
 * - Engine events: this engine has no event records; its handlers get
 *   the user agent, the event type, the call and a text as arguments.
 *   A record with the accessors of the newer event bus is made from
 *   those for the duration of one handler call.
 * - URI completion into a new text (this engine completes into a buffer).
 * - Error texts as "%m" prints them in newer versions: the C library's
 *   message, a blank and the number in square brackets.
 * - Send and receive bit rates from the streams' byte counts over time
 *   (this engine keeps its current rates private).
 *
 * [engine-thread] everything here, or a host thread inside the engine's
 * thread lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_compat.h"

/* ------------------------------------------------------- engine events */

/** One event as a record: lives for one handler call only */
struct bevent {
	struct ua *ua;
	struct call *call;
	const char *text;
};

/** The newer handler shape: event type, record, registration argument */
typedef void(bevent_h)(enum ua_event ev, struct bevent *event, void *arg);

inline struct call *bevent_get_call(const struct bevent *event) noexcept
{
	return event ? event->call : nullptr;
}

inline struct ua *bevent_get_ua(const struct bevent *event) noexcept
{
	return event ? event->ua : nullptr;
}

inline const char *bevent_get_text(const struct bevent *event) noexcept
{
	return event ? event->text : nullptr;
}

/** Hand one engine event (this engine's handler arguments) to a handler
 * of the newer shape */
void compat_bevent_dispatch(bevent_h *h, struct ua *ua, enum ua_event ev,
			    struct call *call, const char *prm,
			    void *arg) noexcept;

/* ------------------------------------------------------ call transfer */

/**
 * This engine frees a call right after its "transfer failed" event and
 * raises no call-closed event for it: the event is the call's end.
 * (Newer versions keep the call after that event.)
 */
inline constexpr bool kCompatTransferFailedEndsCall = true;

/* ----------------------------------------------------- URI completion */

/**
 * Complete a dial text into a full SIP URI in a new text: the scheme
 * "sip:" where it is missing and, for a text without "@" that is not an
 * address, "@" and the account's domain (with its port unless 5060).
 *
 * @return 0 with the new text in *uri (release with mem_deref), EINVAL
 *         without account or text, ENOMEM
 */
int account_uri_complete_strdup(const struct account *acc, char **uri,
				const struct pl *text) noexcept;

/**
 * A dial URI as this engine must get it to dial it as it is: the engine
 * appends the account's own URI parameters (";transport=...") to what it
 * dials, so a transport parameter of the dial URI equal to the account's
 * is taken out here, in place (the engine puts it back once). Newer
 * versions append only parameters the URI does not hold: nothing to do.
 */
void compat_dial_uri(const struct account *acc, char *uri) noexcept;

/* --------------------------------------------------------- error texts */

/** Most bytes an error text takes, its zero byte included */
inline constexpr size_t kCompatErrTextSize = 96;

/** The error text of err as newer versions' "%m" prints it: the C
 * library's message, a blank and the number in square brackets
 * ("Invalid argument [22]"); returns buf */
const char *compat_errtext(int err, char *buf, size_t size) noexcept;

/** compat_errtext into a buffer of its own: ErrText(err).text */
struct ErrText {
	char text[kCompatErrTextSize];
	explicit ErrText(int err) noexcept
	{
		compat_errtext(err, text, sizeof(text));
	}
};

/* ------------------------------------------------------------ bit rates */

/** How far back a current bit rate looks */
inline constexpr uint64_t kCompatBitrateWindowMs = 1000;

/**
 * A bit rate from a growing byte count: samples of (time, bytes) over the
 * last window; the rate is the bytes added since the oldest sample kept,
 * times 8000, divided by the milliseconds since it. A new stream (another
 * pointer) or a count that went backwards starts over.
 */
struct CompatBitrate {
	static constexpr unsigned kSamples = 16;
	const void *strm = nullptr;
	uint64_t ms[kSamples] = {};
	uint32_t bytes[kSamples] = {};
	unsigned count = 0;  // samples held
	unsigned head = 0;   // index of the newest
};

/** Add a sample taken at now_ms and return the current rate in bit/s
 * (0 until two samples lie apart in time) */
uint32_t compat_bitrate_update(CompatBitrate *br, const void *strm,
			       uint32_t bytes, uint64_t now_ms) noexcept;

/** stream_metric_get_{rx,tx}_bitrate of newer versions, from the byte
 * counts, with a tracker per stream and direction kept by the caller */
uint32_t stream_metric_get_rx_bitrate(const struct stream *strm,
				      CompatBitrate *br) noexcept;
uint32_t stream_metric_get_tx_bitrate(const struct stream *strm,
				      CompatBitrate *br) noexcept;
