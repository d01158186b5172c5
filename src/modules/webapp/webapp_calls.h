/**
 * @file webapp_calls.h  Calls and accounts in the web control
 * application: the calls object with its statistics, the binding of calls
 * to tracks, the accounts with their user agents and provisioning, the
 * commands of /ws_baresip and /ws_calls, and the engine event handler.
 *
 * [engine-thread] everything, unless a declaration says otherwise; "under
 * the engine lock" means a host thread between re_thread_enter and
 * re_thread_leave.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_compat.h"

struct effect_session;

/** The entry an element of a dictionary's list holds */
inline const struct odict_entry *webapp_entry_of(const struct le *le) noexcept
{
	return static_cast<const struct odict_entry *>(le->data);
}

/* ------------------------------------------------------ texts from outside */

/** A copy of in (NULL: the empty text) with every byte that does not
 * start a valid UTF-8 sequence replaced by U+FFFD; release with mem_deref.
 * 0, EINVAL without outp, or ENOMEM. */
int webapp_utf8_dup(char **outp, const char *in) noexcept;

/** Cut s to at most max bytes, never inside a character; the new length */
size_t webapp_utf8_cut(char *s, size_t max) noexcept;

/** Copy a SIP message for the trace into dst (at most size bytes) with
 * the values of its Authorization and Proxy-Authorization fields replaced
 * by "[masked]"; returns the bytes written */
size_t webapp_sip_trace_mask(char *dst, size_t size, const uint8_t *pkt,
			     size_t len) noexcept;

/* ---------------------------------------------------- track binding */

/** A track's text, the key of its entry in the calls object ("1" to
 * "10"); empty when it does not fit */
struct TrackText {
	char text[8];
	explicit TrackText(uint32_t track) noexcept
	{
		if (re_snprintf(text, sizeof(text), "%u", track) < 0)
			text[0] = '\0';
	}
};

/** The call states a track shows */
inline constexpr char kCallIncoming[] = "Incoming";
inline constexpr char kCallOutgoing[] = "Outgoing";
inline constexpr char kCallEstablished[] = "Established";

/** Some track is free: owned by an instance and without a call */
bool webapp_sessions_available() noexcept;

/** Track t is free; 0 asks whether any track is */
bool webapp_session_track_free(uint32_t track) noexcept;

/** The call bound to the track whose track text is exactly text */
struct call *webapp_session_call(const char *track) noexcept;

/**
 * Give a call a state: the track that holds it takes the state; a call
 * that no track holds is bound to the requested track when it is free
 * (0: the first free track), with its audio devices named after it.
 * Publishes the entry and pushes the calls object.
 *
 * @return the track holding the call, 0 when none does
 */
uint32_t webapp_session_update(struct call *call, const char *state,
			       uint32_t track) noexcept;

/** webapp_session_update with track 0 */
uint32_t webapp_session_state(struct call *call, const char *state) noexcept;

/**
 * Hang up the call of a track (by track text), or release the track that
 * holds a call (by call; no engine request). [engine-thread, or under the
 * engine lock when an instance is destroyed]
 *
 * @return 0, or EINVAL when both arguments are missing
 */
int webapp_session_hangup(const char *track, struct call *call) noexcept;

/** True while a hang-up by track text is in progress */
bool webapp_sessions_hangup_active() noexcept;

/** Release every track whose call belongs to ua, without an engine
 * request (the engine frees those calls without a call-closed event);
 * pushes the calls object when one was released */
void webapp_sessions_release_ua(const struct ua *ua) noexcept;

/** Release every track whose call no user agent of the engine lists any
 * longer (ended by a path that raised no event), with a warning each;
 * pushes the calls object when one was released. True when one was. */
bool webapp_sessions_prune() noexcept;

/** Next channel mix of a track's call: Stereo, Mono L, Mono R */
void webapp_session_chmix_next(const char *track) noexcept;

/** Volume factor of a track from a decimal text; a text that reads as an
 * infinite or not-a-number factor is refused and the volume stays */
void webapp_session_volume_set(const char *track, const char *value) noexcept;

/* ------------------------------------------- calls state and statistics */

/** How often the STATS notice goes out, and when the first one does */
inline constexpr uint64_t kStatsIntervalMs = 250;
inline constexpr uint64_t kStatsFirstMs = 2000;

/** Put the track's entry in the calls object anew (last) */
void webapp_session_publish(struct effect_session *sess) noexcept;

/** Build and send the STATS notice, then re-arm the timer */
void webapp_sessions_stats_handler(void *arg) noexcept;

/** The CLOSED notice of a failed dial attempt: "<target>: <error text>" */
void webapp_session_error_notify(const char *target, int err) noexcept;

/** That notice as a new dictionary */
int webapp_session_error_notice(struct odict **odp, const char *target,
				int err) noexcept;

/** The STATS notice as a new dictionary (for the timer and the tests) */
int webapp_sessions_stats(struct odict **odp) noexcept;

int webapp_sessions_init() noexcept;
void webapp_sessions_close() noexcept;

/* ------------------------------------------------ accounts, user agents */

/** The accounts object (NULL while the accounts part is not started) */
struct odict *webapp_accounts_get() noexcept;

/** The accounts object as the pages get it, a new dictionary in *odp:
 * every record without its "password" (the other entries shared, not
 * copied). 0 (with *odp NULL while there is no accounts object), EINVAL
 * or ENOMEM (nothing stored). */
int webapp_accounts_public(struct odict **odp) noexcept;

/** Send webapp_accounts_public to every /ws_baresip socket; nothing when
 * it cannot be made */
void webapp_accounts_push() noexcept;

int webapp_account_init() noexcept;
void webapp_account_close() noexcept;

/** Make and register the user agent (and the quick one) of a record;
 * removes the record's "update" entry. A stored record that has its user
 * agent gets no second one. Returns the record's user agent, or NULL
 * when none could be made (a field with a control character: none) */
struct ua *webapp_account_ua_add(struct odict *rec) noexcept;

/** A field of the record that goes into SIP messages holds a control
 * character (below 0x20, or 0x7f): logged with the field's name, true */
bool webapp_account_refused(const struct odict *rec) noexcept;

/** Add an account: its user agent, the stored record, accounts.json. A
 * record whose "password" is missing, not text or empty takes the one
 * held by webapp_account_edit_delete, if any; the hold ends here. */
int webapp_account_add(struct odict *rec) noexcept;

/** Store a copy of the record (its string entries but "command") and
 * write accounts.json; nothing without an accounts object. ua is the
 * user agent made for the record (webapp_account_ua_add), or NULL. */
int webapp_account_store(const struct odict *rec,
			 struct ua *ua = nullptr) noexcept;

/** Delete the first record of user and domain, or every record of the
 * domain when user is NULL, with their user agents */
void webapp_account_delete(const char *user, const char *domain) noexcept;

/**
 * The command "deletesip": webapp_account_delete of user and domain, and
 * the record it removes (if any) held with its password for the next
 * webapp_account_add, which gives the password to a record without one
 * of its own when it is the same account: the same user, domain and
 * transport, outbound proxies and authentication user (the page's edit
 * form: it never gets the password to send it back). The hold ends with
 * that add, webapp_account_edit_forget or the close, and the password's
 * bytes are wiped.
 */
void webapp_account_edit_delete(const char *user, const char *domain) noexcept;

/** Drop a held password (any other command of the page) */
void webapp_account_edit_forget() noexcept;

/** Mark "status" on every record whose address of record is aor */
void webapp_account_status(const char *aor, bool status) noexcept;

/** The engine still lists the user agent (a remembered pointer may name
 * one that is gone) */
bool webapp_ua_listed(const struct ua *ua) noexcept;

/** The user agent used for dialling, or NULL without any */
struct ua *webapp_account_current() noexcept;
void webapp_account_current_set(struct ua *ua) noexcept;
void webapp_account_current_mark() noexcept;

/**
 * The account string of a record's fields, as the engine reads it:
 * "<sip:USER@DOMAIN;transport=T>;auth_pass=PASSWORD;PARAMS", or with
 * quick set the quick user agent's "<sip:quick-USER@...>;...;rtcp_mux=yes"
 * string. masked leaves the password out (";auth_pass=" and its value),
 * for log lines. Returns the length, or -1 when it does not fit.
 */
int webapp_account_string(char *buf, size_t size, const char *user,
			  const char *domain, const char *transport,
			  const char *password, const char *params, bool quick,
			  bool masked) noexcept;

/* The accounts part's state that provisioning shares */
extern struct tmr webapp_account_tmr;
extern char webapp_account_update_version[64];
extern struct http_cli *webapp_account_client;
extern struct http_req *webapp_account_request;

/** The service user agent, or NULL */
struct ua *webapp_account_service_ua() noexcept;

/** Free a user agent made here: its calls' tracks are released first and
 * every reference that names it is cleared */
void webapp_account_ua_free(struct ua *ua) noexcept;

/** current := the service user agent (which may be none) */
void webapp_account_current_service() noexcept;

/* --------------------------------------------------------- provisioning */

/** Path and query of the provisioning request */
inline constexpr char kProvisioningPath[] = "api/v1/provisioning";

/** How long after the start the stored accounts get their user agents,
 * and how long after an account naming a new version the page hears it */
inline constexpr uint64_t kAccountStartMs = 1000;
inline constexpr uint64_t kAccountUpdateMs = 8000;

void webapp_account_start_handler(void *arg) noexcept;
int webapp_account_provisioning() noexcept;
void webapp_account_provisioning_handler(int err, const struct http_msg *msg,
					 void *arg) noexcept;
void webapp_account_update_handler(void *arg) noexcept;

/** Handle a provisioning reply body (the part after the status checks) */
void webapp_account_provisioning_reply(const struct mbuf *body) noexcept;

/* -------------------------------------------------------------- commands */

/** The fixed CLOSED notices refusing a call command */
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
