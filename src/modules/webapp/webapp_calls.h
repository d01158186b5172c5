/**
 * @file webapp_calls.h  Calls in the web control application: the calls
 * object the page shows, with its statistics and notices, the commands
 * of /ws_baresip and /ws_calls, and the engine event handler. Which
 * track holds which call is in webapp_tracks.h.
 *
 * [engine-thread] everything, unless a declaration says otherwise.
 */
#pragma once

#include <cstdint>

#include "core/base/engine_compat.h"

struct effect_session;

/** The calls object: one entry per track that holds a call, keyed by the
 * track text. Made by the module start, released by its stop.
 *
 * The page takes every object on /ws_calls whose "callback" is not one of
 * its notices (INCOMING, CLOSED, STATS) as the calls object itself: the
 * notices always carry "callback", and the calls object has no other
 * keys than track texts. */
extern struct odict *webapp_calls;

/** Answer incoming calls at once (webapp.conf cor_auto_answer) */
extern bool cor_auto_answer;

/* ------------------------------------------- calls state and statistics */

/** How often the STATS notice goes out, and when the first one does */
inline constexpr uint64_t kStatsIntervalMs = 250;
inline constexpr uint64_t kStatsFirstMs = 2000;

/** Put the track's entry in the calls object anew (last). The page's call
 * cards read its keys "peer", "state", "ch", "chmix", "volume" and
 * "track"; "ch" counts the track's channel from 1 (the page subtracts
 * 1), and the tracks the entries name get no idle-track card. */
void webapp_session_publish(struct effect_session *sess) noexcept;

/** Build and send the STATS notice, then re-arm the timer */
void webapp_sessions_stats_handler(void *arg) noexcept;

/** The CLOSED notice of a failed dial attempt: "<target>: <error text>" */
void webapp_session_error_notify(const char *target, int err) noexcept;

/** That notice as a new dictionary */
int webapp_session_error_notice(struct odict **odp, const char *target,
				int err) noexcept;

/** The STATS notice as a new dictionary (for the timer and the tests).
 * Its "tracks" is an array, one element per track and no gaps: the
 * page's idle-track cards read each element's "track", "ch" (from 1, as
 * in the calls object), "instance" and "call", its network status the
 * stream figures. */
int webapp_sessions_stats(struct odict **odp) noexcept;

int webapp_sessions_init() noexcept;
void webapp_sessions_close() noexcept;

/* -------------------------------------------------------------- commands */

/** The fixed CLOSED notices refusing a call command, sent as these bytes.
 * The page shows the "message" as it is ("Call closed: ..."), and tests
 * compare it, the three dots included. */
inline constexpr char kClosedSipNumberEmpty[] =
	"{ \"callback\": \"CLOSED\",\t\"message\": \"SIP Number Empty\" }";
inline constexpr char kClosedTrackNotAvailable[] =
	"{ \"callback\": \"CLOSED\",\t\"message\": \"Track is not available\" "
	"}";
inline constexpr char kClosedMaxCallsReached[] =
	"{ \"callback\": \"CLOSED\",\t\"message\": \"Max Calls reached...\" }";

/** One decoded command of /ws_baresip or /ws_calls */
void webapp_baresip_command(struct odict *cmd) noexcept;
void webapp_calls_command(const struct odict *cmd) noexcept;

void webapp_ws_baresip_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept;
void webapp_ws_calls_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			     void *arg) noexcept;

/* ---------------------------------------------------------------- events */

/** The engine event handler, in the event-record shape */
void webapp_event_handler(enum bevent_ev ev, struct bevent *event,
			  void *arg) noexcept;

/** Drop the refusals of incoming calls still waiting (module stop) */
void webapp_events_close() noexcept;
