/**
 * @file log_download.cpp  /logs.txt: the log files of the last seven
 * starts, oldest first and this engine's own current file last, each
 * behind a header line and followed by a line end, sent in pieces as the
 * connection drains.
 *
 * The files are opened when the request comes (regular files only, no
 * links; the open never blocks), and their sizes then make the
 * Content-Length: the download holds what each file held at that moment,
 * also while the current file grows. The connection is taken over from
 * the HTTP server for the rest of its life: libre's send handler asks for
 * more whenever its queue has drained, each time a few pieces are read
 * and queued, and the engine thread never waits for the reader. Once all
 * is queued and sent, the sending side is shut and the connection ends
 * when the reader closes it (or after kClosingMs).
 *
 * Only a few downloads run at once (each holds the log files open). A
 * reader that takes no byte for kWebappLogStalledMs (a local program that
 * opened the download and never reads it) is dropped, so that it does
 * not keep the user's own download out. What counts is what the system's
 * socket took from the engine, whose buffer is bounded (kSocketBuffer) so
 * that it takes bytes as the reader reads them: a slow reader that reads
 * steadily keeps it taking, while the engine's own queue may stand still
 * for as long as the system's buffer takes to drain.
 *
 * [engine-thread] all of it.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "modules/corlogging/corlogging.h"
#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/webapp_http.h"

namespace {

constexpr size_t kPiece = 64 * 1024;    // read and queued at once
constexpr size_t kQueued = 256 * 1024;  // most queued beyond the kernel
constexpr unsigned kMaxDownloads = 4;   // each holds CORLOGGING_FILES open
constexpr uint64_t kCheckMs = 1000;     // how often progress is looked at
constexpr uint64_t kClosingMs = 30000;  // after the last byte
constexpr size_t kSocketBuffer = 256 * 1024;  // the system's, for sending

#define LOG_HEADERS                                                            \
	"Content-Type: text/plain; charset=utf-8\r\n"                          \
	"Content-Disposition: attachment; filename=\"corvena-logs.txt\"\r\n"   \
	"Content-Length: %zu\r\n"                                              \
	"Cache-Control: no-cache, no-store, must-revalidate\r\n"               \
	"\r\n"

constexpr char kHeaders[] = LOG_HEADERS;
constexpr char kHeadersBody[] = LOG_HEADERS "%b";
constexpr char kNoFiles[] = "No log files found.\n";

struct Section {
	int fd;
	unsigned n;   // CORLOGGING_NAME's number
	size_t size;  // the file's size when the request came
};

struct Download {
	struct le le;
	struct tcp_conn *tc;  // ours alone
	struct tmr tmr;       // progress check, or closing
	WebappLogProgress progress;
	Section sec[CORLOGGING_FILES];
	size_t nsec;
	size_t cur;    // the section being sent
	int part;      // of it: 0 header line, 1 file bytes, 2 line end
	size_t off;    // file bytes of it queued
	size_t given;  // bytes handed to the connection
	bool queued;   // every byte is queued
	bool shut;     // the sending side is shut
};

struct list downloads;

void download_destructor(Download *d) noexcept
{
	list_unlink(&d->le);
	tmr_cancel(&d->tmr);
	for (size_t i = 0; i < d->nsec; ++i) {
		if (d->sec[i].fd >= 0)
			corplat_close(d->sec[i].fd);
	}
	mem_deref(d->tc);
}

void drop(Download *d) noexcept
{
	mem_deref(d);
}

void tmr_handler(void *arg) noexcept
{
	drop(static_cast<Download *>(arg));
}

// Bytes the system's socket took so far: what is no longer queued
size_t accepted(const Download *d) noexcept
{
	return d->given - tcp_conn_txqsz(d->tc);
}

// Every kCheckMs until all is sent: a reader that took nothing for
// kWebappLogStalledMs is gone
void check_handler(void *arg) noexcept
{
	auto *d = static_cast<Download *>(arg);

	if (webapp_logs_stalled(&d->progress, accepted(d), tmr_jiffies())) {
		drop(d);
		return;
	}
	tmr_start(&d->tmr, kCheckMs, check_handler, d);
}

void recv_handler(struct mbuf *mb, void *arg) noexcept
{
	// anything the reader sends after its request is not looked at
	(void)mb;
	(void)arg;
}

void close_handler(int err, void *arg) noexcept
{
	(void)err;
	drop(static_cast<Download *>(arg));
}

int header_line(struct mbuf *mb, unsigned n) noexcept
{
	return mbuf_printf(mb, "===== " CORLOGGING_NAME " =====\n", n);
}

// Reads the next piece of the download into mb (at most kPiece bytes);
// 0, or an errno value (EIO when a file holds fewer bytes than it did)
int next_piece(Download *d, struct mbuf *mb) noexcept
{
	while (!d->queued && mb->end < kPiece) {
		Section &s = d->sec[d->cur];

		mb->pos = mb->end;  // libre's writers write at pos

		if (d->part == 0) {
			const int err = header_line(mb, s.n);
			if (err)
				return err;
			d->part = 1;
			continue;
		}

		if (d->part == 1) {
			const size_t want =
				std::min(kPiece - mb->end, s.size - d->off);
			if (want) {
				int err = mbuf_resize(mb, mb->end + want);
				if (err)
					return err;
				size_t n = 0;
				err = corplat_read(s.fd, mb->buf + mb->end,
						   want, &n);
				if (err)
					return err;
				if (n == 0)
					return EIO;
				mb->end += n;
				d->off += n;
				continue;
			}
			d->part = 2;
			continue;
		}

		const int err = mbuf_write_u8(mb, '\n');
		if (err)
			return err;
		corplat_close(s.fd);
		s.fd = -1;
		d->part = 0;
		d->off = 0;
		d->queued = ++d->cur == d->nsec;
	}
	return 0;
}

void shut(Download *d) noexcept
{
	(void)tcp_set_send(d->tc, nullptr);
	const re_sock_t fd = tcp_conn_fd(d->tc);
	if (fd != RE_BAD_SOCK)
		(void)corplat_socket_shutdown(fd, true);
	d->shut = true;
	tmr_start(&d->tmr, kClosingMs, tmr_handler, d);
}

// libre calls this whenever its send queue for the connection is empty
// and the socket can take more
void send_handler(void *arg) noexcept
{
	auto *d = static_cast<Download *>(arg);

	if (d->shut)
		return;

	while (!d->queued && tcp_conn_txqsz(d->tc) < kQueued) {
		Ref<struct mbuf> mb(mbuf_alloc(kPiece));
		int err = mb ? next_piece(d, mb.get()) : ENOMEM;
		if (!err && mb->end) {
			mb->pos = 0;
			err = tcp_send(d->tc, mb.get());
			if (!err)
				d->given += mb->end;
		}
		if (err) {
			// a cut download must not look whole: the reader sees
			// the connection end before Content-Length bytes
			drop(d);
			return;
		}
	}

	if (d->queued && tcp_conn_txqsz(d->tc) == 0)
		shut(d);
}

// Opens the log file n when it is a regular file and no link
void open_section(Download *d, const char *folder, unsigned n) noexcept
{
	char path[512];

	if (re_snprintf(path, sizeof(path),
			"%s" CORPLAT_SEP CORLOGGING_FOLDER CORPLAT_SEP
				CORLOGGING_NAME,
			folder, n) < 0)
		return;

	int fd = -1;
	unsigned long long size = 0;
	if (corplat_open_regular(path, false, &fd, &size))
		return;

	d->sec[d->nsec++] = {fd, n, static_cast<size_t>(size)};
}

// The log files, oldest first, and this engine's own current file last:
// while another engine on the folder writes corvena.0.log, this one's
// run is in another number
void open_sections(Download *d, const char *folder) noexcept
{
	const int own = corlogging_number();

	for (int n = CORLOGGING_FILES - 1; n >= 0; --n) {
		if (n != own)
			open_section(d, folder, static_cast<unsigned>(n));
	}
	if (own >= 0)
		open_section(d, folder, static_cast<unsigned>(own));
}

}  // namespace

void webapp_logs_reply(struct http_conn *conn) noexcept
{
	char folder[256];

	if (conf_path_get(folder, sizeof(folder))) {
		(void)http_ereply(conn, 500, "Internal Server Error");
		return;
	}

	if (list_count(&downloads) >= kMaxDownloads) {
		(void)http_ereply(conn, 503, "Service Unavailable");
		return;
	}

	Ref<Download> d = make_ref<Download, download_destructor>();
	if (!d) {
		(void)http_ereply(conn, 500, "Internal Server Error");
		return;
	}
	tmr_init(&d->tmr);

	open_sections(d.get(), folder);

	if (!d->nsec) {
		(void)http_reply(conn, 200, "OK", kHeadersBody,
				 sizeof(kNoFiles) - 1, kNoFiles,
				 sizeof(kNoFiles) - 1);
		return;
	}

	size_t total = 0;
	Ref<struct mbuf> line(mbuf_alloc(64));
	if (!line) {
		(void)http_ereply(conn, 500, "Internal Server Error");
		return;
	}
	for (size_t i = 0; i < d->nsec; ++i) {
		line->end = line->pos = 0;
		(void)header_line(line.get(), d->sec[i].n);
		total += line->end + d->sec[i].size + 1;
	}

	struct tcp_conn *tc = http_conn_tcp(conn);
	if (!tc || http_reply(conn, 200, "OK", kHeaders, total))
		return;

	// from here the connection is the download's: the HTTP server lets
	// go of it (and ends its own part once this handler returns)
	d->tc = static_cast<struct tcp_conn *>(mem_ref(tc));
	tcp_set_handlers(tc, nullptr, recv_handler, close_handler, d.get());
	http_conn_close(conn);

	const re_sock_t fd = tcp_conn_fd(tc);
	if (fd != RE_BAD_SOCK)
		(void)corplat_socket_sndbuf(fd, kSocketBuffer);

	Download *dl = d.release();
	list_append(&downloads, &dl->le, dl);
	webapp_logs_progress(&dl->progress, 0, tmr_jiffies());
	tmr_start(&dl->tmr, kCheckMs, check_handler, dl);
	if (tcp_set_send(tc, send_handler))
		drop(dl);
}

void webapp_logs_progress(WebappLogProgress *p, size_t accepted,
			  uint64_t now) noexcept
{
	if (!p)
		return;

	p->at = now;
	p->accepted = accepted;
}

bool webapp_logs_stalled(WebappLogProgress *p, size_t accepted,
			 uint64_t now) noexcept
{
	if (!p)
		return false;

	if (accepted != p->accepted)
		webapp_logs_progress(p, accepted, now);

	return now - p->at >= kWebappLogStalledMs;
}

void webapp_logs_close() noexcept
{
	while (downloads.head)
		drop(static_cast<Download *>(downloads.head->data));
}
