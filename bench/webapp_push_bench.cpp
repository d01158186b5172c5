// The engine thread's cost of keeping a page up to date:
//   - one meter tick: copy and clear the peaks, format 64 values, send the
//     line to 4 open /ws_meter sockets;
//   - one push of a 100-record contacts object to 4 /ws_contacts sockets.
// Real websockets on 127.0.0.1, accepted by the module's own layer.
// References in the same run: the same bytes built with the C library's
// snprintf (meter) or taken ready-made (contacts) and written as websocket
// frames with plain send() to 4 other sockets, i.e. the system calls
// alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_meter.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// Four sockets of each kind: the meter websockets, the contacts websockets and the plain reference
// pairs; poll_accepted waits until both websocket counts reach it.
constexpr int kSockets = 4;

// Built once by rig() and shared by every benchmark. clients holds the kSockets meter connections
// first, then the kSockets contacts ones; plain_server[i] and plain_client[i] are the two ends of
// one reference connection.
struct Rig {
	struct http_sock *http = nullptr;
	uint16_t port = 0;
	std::vector<int> clients;       // websocket clients (meter, contacts)
	std::vector<int> plain_server;  // server ends of the plain reference
	std::vector<int> plain_client;
	struct odict *contacts = nullptr;
	struct tmr poll;
	// A mkdtemp template, rewritten in place with the folder's real name, which then becomes the
	// configuration path.
	char folder[64] = "/tmp/webapp-bench-XXXXXX";
};

Rig *g_rig;

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "webapp_push_bench: %s\n", what);
	std::abort();
}

// pl_strcmp gives 0 on a match, so only "/ws_meter" becomes a meter socket; any other path is
// accepted as a contacts socket.
void on_request(struct http_conn *conn, const struct http_msg *msg,
		void *) noexcept
{
	if (!pl_strcmp(&msg->path, "/ws_meter"))
		webapp_ws_accept(conn, WebappWs::kMeter, msg,
				 webapp_ws_drop_handler);
	else
		webapp_ws_accept(conn, WebappWs::kContacts, msg,
				 webapp_ws_contacts_handler);
}

// Re-arms itself every millisecond until all upgrades are accepted; re_cancel then makes the
// re_main call in rig() return.
void poll_accepted(void *) noexcept
{
	if (webapp_ws_count(WebappWs::kMeter) == kSockets &&
	    webapp_ws_count(WebappWs::kContacts) == kSockets)
		re_cancel();
	else
		tmr_start(&g_rig->poll, 1, poll_accepted, nullptr);
}

int connect_to(uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
		fail("connect");
	return fd;
}

// MSG_DONTWAIT keeps even a blocking socket from waiting: each socket is read until recv returns 0
// or -1. Emptying the clients keeps the server side's send buffers from filling during the timed
// loops.
void drain(const std::vector<int> &fds)
{
	char buf[65536];
	for (int fd : fds)
		while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
		}
}

// The websocket and meter layers are set up before the listener, so the first upgrade finds them
// ready. Port 0 lets the system choose; the bound port is read back from the socket.
Rig *rig()
{
	if (g_rig)
		return g_rig;
	g_rig = new Rig;
	Rig &r = *g_rig;
	if (!mkdtemp(r.folder) || libre_init())
		fail("set-up");
	log_enable_stdout(false);
	conf_path_set(r.folder);
	webapp_ws_init();
	webapp_meter_init();

	struct sa laddr;
	sa_set_str(&laddr, "127.0.0.1", 0);
	corplat_socket fd = -1;
	if (corplat_listen_socket(&laddr.u, laddr.len, &fd) ||
	    http_listen_fd(&r.http, fd, on_request, nullptr))
		fail("listen");
	struct sa bound;
	tcp_sock_local_get(http_sock_tcp(r.http), &bound);
	r.port = sa_port(&bound);

	// With kSockets 4, i 0 to 3 request /ws_meter and i 4 to 7 /ws_contacts, matching the order
	// that clients keeps.
	for (int i = 0; i < 2 * kSockets; ++i) {
		const int fd = connect_to(r.port);
		const std::string req =
			std::string("GET ") +
			(i < kSockets ? "/ws_meter" : "/ws_contacts") +
			" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: "
			"websocket\r\nConnection: Upgrade\r\n"
			"Sec-WebSocket-Key: "
			"dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
			"13\r\n\r\n";
		if (send(fd, req.data(), req.size(), 0) != ssize_t(req.size()))
			fail("upgrade request");
		r.clients.push_back(fd);
	}
	tmr_init(&r.poll);
	tmr_start(&r.poll, 1, poll_accepted, nullptr);
	// Runs the engine loop on this thread; the HTTP server accepts and upgrades the eight
	// connections here, until poll_accepted cancels it.
	re_main(nullptr);
	// Made non-blocking only after the handshake; the drain then throws away the upgrade answers.
	for (int fd : r.clients)
		fcntl(fd, F_SETFL, O_NONBLOCK);
	drain(r.clients);

	// the plain reference: 4 more connections, accepted by hand
	const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// A zeroed port binds to any free one; getsockname reads the chosen port back into a.
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	listen(lfd, 8);
	getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
	// Connect and accept alternate: the backlog holds each connection until accept takes it. Only
	// the client end is non-blocking, for drain.
	for (int i = 0; i < kSockets; ++i) {
		const int c = connect_to(ntohs(a.sin_port));
		fcntl(c, F_SETFL, O_NONBLOCK);
		r.plain_client.push_back(c);
		r.plain_server.push_back(accept(lfd, nullptr, nullptr));
	}
	close(lfd);

	// 100 contacts as the page makes them
	odict_alloc(&r.contacts, 32);
	for (int i = 0; i < 100; ++i) {
		Ref<struct odict> rec;
		odict_alloc(rec.out(), 32);
		char name[64], sip[64];
		snprintf(name, sizeof name, "Guest number %d", i);
		snprintf(sip, sizeof sip, "guest%d@sip.example.net", i);
		odict_entry_add(rec.get(), "name", ODICT_STRING, name);
		odict_entry_add(rec.get(), "sip", ODICT_STRING, sip);
		webapp_odict_store(r.contacts, rec.get());
	}
	return g_rig;
}

// Feeds slots 0 to 19 only, two channels each; slot 5 gets 0.35 and 0.30.
void feed_peaks()
{
	for (unsigned s = 0; s < 20; ++s) {
		webapp_meter_peak_set(s, 0, 0.3f + 0.01f * float(s));
		webapp_meter_peak_set(s, 1, 0.25f + 0.01f * float(s));
	}
}

// A websocket text frame header for a payload of n bytes (server side)
std::string frame_header(size_t n)
{
	// 0x81 is a final text frame; server frames carry no mask. A length of 1000 gives 0x81 0x7E
	// 0x03 0xE8: the marker 126, then the length in two bytes, high byte first.
	std::string h(1, char(0x81));
	if (n < 126) {
		h += char(n);
	} else {
		h += char(126);
		h += char(n >> 8);
		h += char(n & 0xff);
	}
	return h;
}

// Calls the meter's timer handler directly after each feed; every 32 ticks the clients are drained
// with the clock paused.
void BM_MeterTick(benchmark::State &state)
{
	Rig &r = *rig();
	int64_t n = 0;
	for (auto _ : state) {
		feed_peaks();
		webapp_meter_tmr_handler(nullptr);
		if (++n % 32 == 0) {
			state.PauseTiming();
			drain(r.clients);
			state.ResumeTiming();
		}
	}
	webapp_meter_close();
	drain(r.clients);
}
BENCHMARK(BM_MeterTick);

// Copies and clears every slot, then formats each as decibels with one decimal: 0.3 gives -10.5,
// an unfed slot of 0 gives "-inf".
void BM_MeterTickReference(benchmark::State &state)
{
	Rig &r = *rig();
	float snap[corvena::kMeterSlots][2];
	char line[4096];
	int64_t n = 0;
	for (auto _ : state) {
		feed_peaks();
		for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
			for (unsigned c = 0; c < 2; ++c)
				snap[s][c] = webapp_meter_peak_get(s, c);
		for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
			for (unsigned c = 0; c < 2; ++c)
				webapp_meter_peak_set(s, c, 0.0f);
		size_t len = size_t(snprintf(line, sizeof line, "0 0"));
		for (unsigned s = 0; s < corvena::kMeterSlots; ++s)
			for (unsigned c = 0; c < 2; ++c)
				len += size_t(snprintf(
					line + len, sizeof line - len, " %.1f",
					double(20.0f * log10f(snap[s][c]))));
		const std::string head = frame_header(len);
		for (int fd : r.plain_server) {
			// MSG_MORE lets the header leave in one segment with the payload.
			send(fd, head.data(), head.size(), MSG_MORE);
			send(fd, line, len, 0);
		}
		if (++n % 32 == 0) {
			state.PauseTiming();
			drain(r.plain_client);
			state.ResumeTiming();
		}
	}
	drain(r.plain_client);
}
BENCHMARK(BM_MeterTickReference);

// Each push is far larger than a meter line, so the clients are drained every 8 pushes.
void BM_ContactsPush(benchmark::State &state)
{
	Rig &r = *rig();
	int64_t n = 0;
	for (auto _ : state) {
		webapp_ws_send_json(WebappWs::kContacts, r.contacts);
		if (++n % 8 == 0) {
			state.PauseTiming();
			drain(r.clients);
			state.ResumeTiming();
		}
	}
	drain(r.clients);
}
BENCHMARK(BM_ContactsPush);

void BM_ContactsPushReference(benchmark::State &state)
{
	Rig &r = *rig();
	char text[65536];
	// Encoded once before the loop, so the reference times only the sends; the bytes counter
	// reports its size.
	const int len = re_snprintf(text, sizeof text, "%H", json_encode_odict,
				    r.contacts);
	const std::string head = frame_header(size_t(len));
	state.counters["bytes"] = len;
	int64_t n = 0;
	for (auto _ : state) {
		for (int fd : r.plain_server) {
			send(fd, head.data(), head.size(), MSG_MORE);
			send(fd, text, size_t(len), 0);
		}
		if (++n % 8 == 0) {
			state.PauseTiming();
			drain(r.plain_client);
			state.ResumeTiming();
		}
	}
	drain(r.plain_client);
}
BENCHMARK(BM_ContactsPushReference);

}  // namespace

BENCHMARK_MAIN();
