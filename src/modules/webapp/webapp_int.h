/**
 * @file webapp_int.h  The web control application's own interfaces
 * between its files: the module frame, the HTTP routes, the websocket
 * layer, the record stores and their files, options, contacts and the
 * meter line. Everything here runs on the engine thread unless a
 * declaration says otherwise.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "corconf.h"
#include "engine_compat.h"
#include "mem_ref.h"

/* ------------------------------------------------------------ module */

/** The version text of this build, as served by /version */
inline constexpr char kWebappVersion[] = CORCONF_VERSION;

/** The calls object: one entry per track that holds a call, keyed by the
 * track text. Made by the module start, released by its stop. */
extern struct odict *webapp_calls;

/** Answer incoming calls at once (webapp.conf cor_auto_answer) */
extern bool cor_auto_answer;

/** The provisioning host (never NULL) */
const char *webapp_provisioning_host() noexcept;

int webapp_http_start() noexcept;
int webapp_http_listen(const struct sa *laddr) noexcept;
int webapp_browser_open() noexcept;
void webapp_browser_tmr_handler(void *arg) noexcept;

/* ----------------------------------------------------------- websockets */

enum webapp_ws_type {
	WS_BARESIP = 0,
	WS_CALLS = 1,
	WS_CONTACTS = 2,
	WS_METER = 4,
	WS_OPTIONS = 6,
	WS_AUDIO = 7,
};

void webapp_ws_init() noexcept;
void webapp_ws_close() noexcept;

/** Accept a websocket upgrade and list the socket under its type; a
 * refused upgrade lists nothing and sends nothing */
void webapp_ws_accept(struct http_conn *conn, enum webapp_ws_type type,
		      const struct http_msg *msg,
		      websock_recv_h *recvh) noexcept;

/** Send text as one text frame to every open socket of the type */
void webapp_ws_send(enum webapp_ws_type type, const char *text) noexcept;

/** Encode od once as JSON (an absent od gives an empty payload) and send
 * it as one text frame to every open socket of the type */
void webapp_ws_send_json(enum webapp_ws_type type,
			 const struct odict *od) noexcept;

/** Number of open sockets of the type */
size_t webapp_ws_count(enum webapp_ws_type type) noexcept;

/**
 * The receive decoding every handler starts with: the payload of mb
 * (from its read position; no buffer is an empty payload) must be one
 * JSON object and nothing else (an empty payload is an empty object); it
 * is then decoded with hash size 32 and at most 8 levels.
 *
 * @return 0 with a new dictionary in *odp, or EBADMSG (nothing stored)
 */
int webapp_ws_decode(struct odict **odp, const struct mbuf *mb) noexcept;

/** What every command endpoint does with a frame: the receive decoding,
 * then command(cmd) with the decoded object; a frame that does not decode
 * is dropped */
template <class Command>
void webapp_ws_command(const struct mbuf *mb, Command command) noexcept
{
	Ref<struct odict> cmd;

	if (0 == webapp_ws_decode(cmd.out(), mb))
		command(cmd.get());
}

/** A receive handler that decodes each frame and drops it */
void webapp_ws_drop_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			    void *arg) noexcept;


/* ------------------------------------------------- the page's fields */

/* Room for the text fields of the page's commands and stored records,
 * with the terminating NUL: a longer text is cut to the room */
/** User, password, domain, contact name: 49 bytes */
inline constexpr size_t kWebappFieldSize = 50;
/** The domain of an account to delete: 69 bytes */
inline constexpr size_t kWebappDomainSize = 70;
/** A SIP address: 99 bytes */
inline constexpr size_t kWebappAddressSize = 100;
/** An account's parameters and quick-dial text: 299 bytes */
inline constexpr size_t kWebappParamsSize = 300;


/* ------------------------------------------------- records and files */

/** Most records in a collection: keys "0" to "99" */
inline constexpr unsigned kWebappRecordKeys = 100;

/** The first key "0" to "99" that coll does not use, written to key
 * (size bytes, at least 3); false when every one is in use */
bool webapp_odict_free_key(const struct odict *coll, char *key,
			   size_t size) noexcept;

/**
 * Store a copy of the string entries of rec (all but "command") under
 * the first unused key "0" to "99", appended at the end of coll.
 *
 * @return 0; EINVAL without collection or record; ENOSPC when all 100
 *         keys are in use (nothing stored, a warning logged); ENOMEM
 */
int webapp_odict_store(struct odict *coll, const struct odict *rec) noexcept;

/** Replace the file at path with text (all or nothing, mode 0600);
 * 0 or an errno value, the old file then left as it was */
int webapp_write_file(const char *text, const char *path) noexcept;

/** Append the compact JSON text of od to mb (an absent od appends
 * nothing); 0, EINVAL without mb, or ENOMEM when the text could not be
 * made whole */
int webapp_json_encode(struct mbuf *mb, const struct odict *od) noexcept;

/** Replace the file at path with the compact JSON text of od (an absent
 * od gives an empty file); all or nothing, mode 0600; 0 or errno */
int webapp_write_json(const struct odict *od, const char *path) noexcept;

/** Append the whole file at path to mb when it is a regular file of at
 * most kWebappStoreMax bytes (the open never blocks); 0, the file's errno
 * (ENOENT when it does not exist), kCorplatNotRegular, EFBIG, or ENOMEM
 * when mb cannot grow */
int webapp_read_file(struct mbuf *mb, const char *path) noexcept;

/** True when text is exactly one JSON object (blanks around it allowed)
 * nested at most 9 containers deep, or holds nothing but blanks */
bool webapp_json_is_object(const char *text, size_t len) noexcept;

/** webapp_json_is_object, then json_decode_odict (hash size 32, 8
 * levels): 0 with a new dictionary in *odp, or EBADMSG */
int webapp_json_decode(struct odict **odp, const char *text,
		       size_t len) noexcept;

/**
 * A JSON store file in the configuration folder (contacts.json,
 * options.json, accounts.json). Only a regular file of at most
 * kWebappStoreMax bytes is read. A file that exists but cannot be read
 * or does not parse is never written over silently: before the first
 * save it is kept as <name>.broken (or, when an earlier copy holds that
 * name, <name>.broken.1, .2 ...), with a warning naming it. A save that
 * cannot be written logs an error line naming the file and the reason
 * and leaves the last saved file as it was; the next save writes the
 * whole object again.
 */
struct WebappStoreFile {
	char path[256]; /* the file's path; empty when unknown     */
	bool broken;    /* the file on disk did not load           */
	bool failed;    /* the last save could not be written      */
};

/** Most bytes a store file may hold; a larger one is not read (and kept
 * as a .broken copy) */
inline constexpr size_t kWebappStoreMax = 16u << 20;

/** Copies of store files that did not load kept side by side */
inline constexpr unsigned kWebappBrokenCopies = 100;

/** A deep copy of od whose keys and texts are valid UTF-8: every byte
 * that starts no valid sequence becomes U+FFFD (a key that then equals
 * an earlier one is left out). 0 or ENOMEM. */
int webapp_utf8_odict(struct odict **odp, const struct odict *od) noexcept;

/**
 * Set the store's path to "<configuration folder>/<name>" and load it.
 *
 * @return 0 with the loaded dictionary in *odp (NULL when the file is
 *         missing, unreadable or does not parse; sf->broken then says
 *         whether it was there), ENOMEM, or the error of conf_path_get
 */
int webapp_store_load(WebappStoreFile *sf, const char *name,
		      struct odict **odp) noexcept;

/** Write od to the store (first moving a broken file aside); 0 or an
 * errno value. Does nothing and returns EINVAL without a path. */
int webapp_store_save(WebappStoreFile *sf, const struct odict *od) noexcept;

/* ------------------------------------------------------------- options */

int webapp_option_init() noexcept;
void webapp_option_close() noexcept;
void webapp_option_set(const char *key, const char *value) noexcept;
struct odict *webapp_options_get() noexcept;
int webapp_options_persistent(struct odict **odp,
			      const struct odict *od) noexcept;
void webapp_sip_trace_handler(bool tx, enum sip_transp tp, const struct sa *src,
			      const struct sa *dst, const uint8_t *pkt,
			      size_t len, void *arg) noexcept;

/** Most packet bytes one trace line carries */
inline constexpr size_t kWebappTraceMax = 7168;

/* ------------------------------------------------------------ contacts */

int webapp_contact_init() noexcept;
void webapp_contact_close() noexcept;
int webapp_contact_add(const struct odict *rec) noexcept;
void webapp_contact_delete(const char *sip) noexcept;
struct odict *webapp_contacts_get() noexcept;
void webapp_contact_register(const struct odict *rec) noexcept;

/* ---------------------------------------------------------- level meter */

int webapp_meter_init() noexcept;
void webapp_meter_close() noexcept;
void webapp_meter_tmr_handler(void *arg) noexcept;
void webapp_meter_send() noexcept;

/** Format the meter line of a snapshot (32 slots x 2 channels) into buf;
 * returns the line's length. Allocates nothing. */
size_t webapp_meter_line(char *buf, size_t size,
			 const float (*snapshot)[2]) noexcept;

/* ------------------------------------------------------ receive handlers */

void webapp_ws_contacts_handler(const struct websock_hdr *hdr, struct mbuf *mb,
				void *arg) noexcept;
void webapp_ws_options_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept;

/* ------------------------------------------------------------- routes */

void webapp_http_handler(struct http_conn *conn, const struct http_msg *msg,
			 void *arg) noexcept;
void webapp_reply_mem(struct http_conn *conn, const char *ctype,
		      const void *body, size_t len) noexcept;
/** The log download: the log files of the last seven starts in one
 * text, sent as the connection drains */
void webapp_logs_reply(struct http_conn *conn) noexcept;
/** Ends every log download still sending (module stop) */
void webapp_logs_close() noexcept;

/** True when a Host header value names this machine's server: an IP
 * literal (IPv6 in brackets) or "localhost", each with an optional port */
bool webapp_host_allowed(const struct pl *host) noexcept;

/** True when a websocket upgrade may go on: no Origin header, or every
 * Origin is "http://" followed by the request's Host */
bool webapp_origin_allowed(const struct http_msg *msg) noexcept;
