/**
 * @file webapp_ws.h  The websocket layer of the web control application:
 * the endpoints the page opens, the list of open sockets tagged with
 * their endpoint, the pushes to all sockets of one endpoint, and the
 * receive decoding every command endpoint starts with.
 *
 * [engine-thread] all of it, or a host thread inside the engine's thread
 * lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/engine_compat.h"
#include "core/base/mem_ref.h"

/** The websocket endpoints, one per path the page opens (/ws_baresip,
 * /ws_calls, ...). A socket is tagged with its endpoint while it is
 * open; the values are never stored or sent. */
enum class WebappWs {
	kBaresip,  /* accounts and their notices                */
	kCalls,    /* the calls object, call notices, STATS      */
	kContacts, /* the contacts                              */
	kMeter,    /* the level-meter lines                     */
	kOptions,  /* the options                               */
	kAudio,    /* opened by the page, never pushed to       */
};

void webapp_ws_init() noexcept;
void webapp_ws_close() noexcept;

/** Accept a websocket upgrade and list the socket under its endpoint; a
 * refused upgrade lists nothing and sends nothing */
void webapp_ws_accept(struct http_conn *conn, WebappWs type,
		      const struct http_msg *msg,
		      websock_recv_h *recvh) noexcept;

/* Every frame sent to the page is valid UTF-8: a byte of the text that
 * starts no valid sequence is sent as U+FFFD (the text itself, and what
 * is stored, stay as they are). */

/** Send text as one text frame to every open socket of the endpoint */
void webapp_ws_send(WebappWs type, const char *text) noexcept;

/** Encode od once as JSON (an absent od gives an empty payload) and send
 * it as one text frame to every open socket of the endpoint */
void webapp_ws_send_json(WebappWs type, const struct odict *od) noexcept;

/*
 * The page's changes that did not go as asked, and the stores that could
 * not be written: a notice on the endpoint of the state concerned
 * (/ws_contacts, /ws_baresip for accounts, /ws_options), as the JSON
 * object {"callback":NAME,"message":TEXT}:
 *
 *   "REFUSED"    the change was not made, TEXT says why ("Contact not
 *                added: ..."); it goes to the socket whose frame asked
 *                for the change alone (to every socket of the endpoint
 *                when no frame is being handled). The state push that
 *                follows every command shows the state unchanged. The
 *                page keeps the dialog the change came from open, with
 *                what was typed.
 *   "NOTSTORED"  the change was made, but its file could not be
 *                written: TEXT names the file's contents, the folder and
 *                the reason, and says that the change is kept while the
 *                host runs and that every later save (the next change,
 *                the close) tries again. It goes to every socket of the
 *                endpoint before the push of the state that holds the
 *                change, so that a page waiting for that change knows
 *                it is not stored when the push comes.
 *   "STORED"     the first save that succeeds after a "NOTSTORED" of the
 *                endpoint: the state is in its file again.
 *
 * The log has a line for each refusal (a warning) and each failed save
 * (an error naming the file).
 */
inline constexpr char kWebappNoticeRefused[] = "REFUSED";
inline constexpr char kWebappNoticeNotStored[] = "NOTSTORED";
inline constexpr char kWebappNoticeStored[] = "STORED";

/** Send {"callback":callback,"message":message} to every open socket of
 * the endpoint; a "REFUSED" only to the socket that asked (see above) */
void webapp_ws_notice(WebappWs type, const char *callback,
		      const char *message) noexcept;

/** After a save of what (the page's word: "the contacts", "the
 * accounts", "the options") with its result err: the "NOTSTORED"
 * notice when it failed, the "STORED" notice when it is the first that
 * succeeds after one that failed, else nothing */
void webapp_ws_saved(WebappWs type, const char *what, int err) noexcept;

/** The socket whose frame is being handled, as a number that stays its
 * own for the engine run (0 when no frame is being handled) */
uint64_t webapp_ws_asking() noexcept;

/** The "NOTSTORED" notice for a store whose file another program held
 * when it was to be read (what: as for webapp_ws_saved) */
void webapp_ws_not_read(WebappWs type, const char *what) noexcept;

/** Number of open sockets of the endpoint */
size_t webapp_ws_count(WebappWs type) noexcept;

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
