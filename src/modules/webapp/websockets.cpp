/**
 * @file websockets.cpp  The websocket layer: the list of open sockets,
 * each tagged with the endpoint it was opened on, their accept and close,
 * the pushes to all sockets of one endpoint, and the receive decoding.
 *
 * [engine-thread] all of it, or a host thread inside the engine's thread
 * lock (the re_thread_enter/leave bracket keeps the engine thread out, so
 * the list needs no lock of its own).
 */
#include <cerrno>
#include <cstring>

#include "core/base/thread_check.h"
#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// One accepted websocket; allocated zeroed, no destructor of its own
struct webapp_ws {
	struct websock_conn *conn;  // owned
	struct le le;               // in ws_list; data is the record
	WebappWs type;
	websock_recv_h *recvh;  // the endpoint's own receive handler
	uint64_t serial;        // this engine run's number of the socket
};

// The longest a stop waits for its closing sockets to be freed
constexpr uint32_t kCloseWaitMs = 2000;

struct websock *ws_instance;  // NULL when the layer could not start
struct list ws_list;          // in accept order; owns the records
bool ws_gone;  // the instance's last connection is freed (shut down)

// The socket whose frame is being handled (NULL between frames): the
// page that asked, which alone hears a refusal of its change
struct webapp_ws *ws_asking;
uint64_t ws_serial;

// Per endpoint: its store's last save failed (the page was told
// "NOTSTORED" and hears "STORED" once a save succeeds again)
bool ws_store_failed[static_cast<size_t>(WebappWs::kAudio) + 1];

// The websocket instance's last connection is freed after its shutdown
void ws_shutdown_handler(void *arg) noexcept
{
	(void)arg;

	ws_gone = true;
	re_cancel();
}

void close_wait_handler(void *arg) noexcept
{
	(void)arg;

	re_cancel();
}

// Release one open socket: the library sends the close frame 1001
// "Going Away" and keeps the connection until the peer answers. Its TCP
// connection is shut down at once, so that it ends without waiting for
// the browser. True when a connection was open.
bool release(struct webapp_ws *ws) noexcept
{
	if (!ws->conn)
		return false;

	// held across the release, so that its socket is still open when it
	// is shut down
	auto *tc =
		static_cast<struct tcp_conn *>(mem_ref(websock_tcp(ws->conn)));

	ws->conn = static_cast<struct websock_conn *>(mem_deref(ws->conn));

	if (tc) {
		const re_sock_t fd = tcp_conn_fd(tc);
		if (fd != RE_BAD_SOCK)
			(void)corplat_socket_shutdown(fd, false);
		mem_deref(tc);
	}
	return true;
}

// Every frame of a socket: its endpoint's handler, with the socket
// known as the one asking while it runs
void webapp_ws_recv_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			    void *arg) noexcept
{
	auto *ws = static_cast<struct webapp_ws *>(arg);

	ws_asking = ws;
	ws->recvh(hdr, mb, arg);
	ws_asking = nullptr;
}

void webapp_ws_close_handler(int err, void *arg) noexcept
{
	auto *ws = static_cast<struct webapp_ws *>(arg);
	(void)err;

	debug("websocket closed: %p\n", ws->conn);
	if (ws_asking == ws)
		ws_asking = nullptr;

	ws->conn = static_cast<struct websock_conn *>(mem_deref(ws->conn));
	list_unlink(&ws->le);
	mem_deref(ws);
}

// One text frame of n bytes at p to every open socket of the type (to
// `only` alone, when given). A text frame must be valid UTF-8, or the
// browser closes the socket for good: whatever bytes a text holds (an
// account stored in Latin-1, a raw byte in a command, an engine text),
// each byte that starts no valid sequence goes out as U+FFFD. What is
// stored stays as it is.
void send_frame(WebappWs type, const char *p, size_t n,
		const struct webapp_ws *only = nullptr) noexcept
{
	Ref<struct mbuf> repaired;
	if (!webapp_utf8_valid(p, n)) {
		repaired.reset(mbuf_alloc(n + 16));
		if (!repaired || webapp_utf8_repair(repaired.get(), p, n))
			return;
		p = reinterpret_cast<const char *>(repaired->buf);
		n = repaired->end;
	}

	for (struct le *le = ws_list.head; le;) {
		auto *ws = static_cast<struct webapp_ws *>(le->data);
		le = le->next;
		if (ws->type == type && ws->conn && (!only || ws == only))
			(void)websock_send(ws->conn, WEBSOCK_TEXT, "%b", p, n);
	}
}

}  // namespace

void webapp_ws_init() noexcept
{
	list_init(&ws_list);
	ws_gone = false;
	ws_asking = nullptr;
	for (bool &failed : ws_store_failed)
		failed = false;

	if (websock_alloc(&ws_instance, ws_shutdown_handler, nullptr))
		ws_instance = nullptr;
}

void webapp_ws_close() noexcept
{
	info("webapp_ws_close\n");

	// the close handler is not called for the sockets released here
	bool closing = false;
	for (struct le *le = ws_list.head; le; le = le->next)
		closing |= release(static_cast<struct webapp_ws *>(le->data));

	list_flush(&ws_list);
	ws_asking = nullptr;

	struct websock *instance = ws_instance;
	ws_instance = nullptr;
	if (!instance)
		return;

	// the shutdown handler runs once the last connection is freed
	websock_shutdown(instance);

	// The module closes after the engine's loop has ended: the loop runs
	// again until the closing connections are freed (or for a bounded
	// time), so that no socket outlives this engine run.
	if (closing && !ws_gone) {
		struct tmr guard;
		tmr_init(&guard);
		tmr_start(&guard, kCloseWaitMs, close_wait_handler, nullptr);
		(void)re_main(nullptr);
		tmr_cancel(&guard);
	}

	// the library keeps the instance for its shutdown handler
	if (ws_gone)
		mem_deref(instance);
}

void webapp_ws_accept(struct http_conn *conn, WebappWs type,
		      const struct http_msg *msg,
		      websock_recv_h *recvh) noexcept
{
	Ref<struct webapp_ws> held = make_ref<struct webapp_ws>();
	if (!held)
		return;

	struct webapp_ws *ws = held.get();
	ws->recvh = recvh;
	if (websock_accept(&ws->conn, ws_instance, conn, msg, 0,
			   webapp_ws_recv_handler, webapp_ws_close_handler, ws))
		return;

	// the list holds it now; its close handler frees it
	list_append(&ws_list, &ws->le, held.release());
	debug("websocket created: %p\n", ws->conn);
	ws->type = type;
	ws->serial = ++ws_serial;
}

void webapp_ws_send(WebappWs type, const char *text) noexcept
{
	CORVENA_ENGINE_THREAD();
	if (text)
		send_frame(type, text, strlen(text));
}

namespace {

void send_json(WebappWs type, const struct odict *od,
	       const struct webapp_ws *only) noexcept
{
	Ref<struct mbuf> mb(mbuf_alloc(4096));
	if (!mb)
		return;

	// a text cut short (no memory to grow it) is never sent
	if (webapp_json_encode(mb.get(), od))
		return;

	send_frame(type, reinterpret_cast<const char *>(mb->buf), mb->end,
		   only);
}

}  // namespace

void webapp_ws_send_json(WebappWs type, const struct odict *od) noexcept
{
	CORVENA_ENGINE_THREAD();
	send_json(type, od, nullptr);
}

void webapp_ws_notice(WebappWs type, const char *callback,
		      const char *message) noexcept
{
	CORVENA_ENGINE_THREAD();
	Ref<struct odict> notice;

	if (!callback || !message || odict_alloc(notice.out(), 4) ||
	    odict_entry_add(notice.get(), "callback", ODICT_STRING, callback) ||
	    odict_entry_add(notice.get(), "message", ODICT_STRING, message))
		return;

	// a refusal concerns the page that asked, when a page did
	const bool refusal = 0 == strcmp(callback, kWebappNoticeRefused);
	const struct webapp_ws *only =
		refusal && ws_asking && ws_asking->type == type ? ws_asking :
								  nullptr;
	send_json(type, notice.get(), only);
}

const char *webapp_error_words(int err, char *buf, size_t size) noexcept
{
	if (!buf || !size)
		return "";

	// libre's text is the words, a blank and the number in brackets
	(void)str_error(err, buf, size);
	char *num = strrchr(buf, '[');
	if (num && num > buf && num[-1] == ' ')
		num[-1] = '\0';
	return buf;
}

void webapp_ws_saved(WebappWs type, const char *what, int err) noexcept
{
	CORVENA_ENGINE_THREAD();
	char folder[256];
	char text[512];
	char words[128];
	bool &failed = ws_store_failed[static_cast<size_t>(type)];

	if (!err) {
		if (!failed)
			return;
		failed = false;
		if (re_snprintf(text, sizeof(text), "Stored %s", what) >= 0)
			webapp_ws_notice(type, kWebappNoticeStored, text);
		return;
	}

	failed = true;
	if (conf_path_get(folder, sizeof(folder)))
		folder[0] = '\0';

	// the reason's words alone (the log line has its number too)
	if (re_snprintf(text, sizeof(text),
			"Could not store %s in %s (%s): the change is kept "
			"while the host runs, and storing it is tried again "
			"at the next change and when the host closes",
			what, folder[0] ? folder : "the settings folder",
			webapp_error_words(err, words, sizeof(words))) < 0)
		return;

	webapp_ws_notice(type, kWebappNoticeNotStored, text);
}

uint64_t webapp_ws_asking() noexcept
{
	return ws_asking ? ws_asking->serial : 0;
}

void webapp_ws_not_read(WebappWs type, const char *what) noexcept
{
	char text[256];

	if (re_snprintf(text, sizeof(text),
			"Could not read %s: another program holds the file; "
			"it is read again as soon as it can be",
			what) < 0)
		return;

	// the notice goes (STORED) once the file is read and in step again
	ws_store_failed[static_cast<size_t>(type)] = true;
	webapp_ws_notice(type, kWebappNoticeNotStored, text);
}

size_t webapp_ws_count(WebappWs type) noexcept
{
	size_t n = 0;

	for (struct le *le = ws_list.head; le; le = le->next) {
		if (static_cast<struct webapp_ws *>(le->data)->type == type)
			++n;
	}

	return n;
}

int webapp_ws_decode(struct odict **odp, const struct mbuf *mb) noexcept
{
	const char *p = nullptr;
	size_t n = 0;

	if (mb && mb->pos < mb->end) {
		p = reinterpret_cast<const char *>(mb->buf + mb->pos);
		n = mb->end - mb->pos;
	}

	return webapp_json_decode(odp, p, n);
}

void webapp_ws_drop_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			    void *arg) noexcept
{
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, [](const struct odict *) noexcept {});
}
