// Raw bytes for the web control server on its real listener: the real
// Corvena.clap in the project's host (corvena-host, a child process, built
// with the same sanitizers as this program), and a bounded loop of random
// and mutated input sent over real sockets on 127.0.0.1 (fixed seed, so a
// run can be repeated):
//   - HTTP requests: request lines, methods, paths, versions, headers
//     (Host, Origin, Content-Length, Transfer-Encoding, the upgrade
//     headers), bodies, truncations, random bytes;
//   - the log download among them, with a large log file of an earlier
//     run (a download is still being sent when its connection ends) and
//     a FIFO, a link to /dev/zero and a link to another file at older log
//     names; after each batch a whole download must arrive without them;
//   - websocket sessions: a valid upgrade on one of the six routes, then a
//     stream of frames with random first bytes (FIN, RSV, opcodes), length
//     forms and values around every boundary (declared lengths larger or
//     smaller than what follows), masked or not, payloads from a pool of
//     the page's commands, junk and oversized ones, and the stream mutated
//     byte by byte now and then.
// Each input goes on a connection of its own, which is then half-closed:
// the server must end it (it always can, having seen the end of the
// stream); the deadline only bounds a hang. After each batch the host must
// still run and serve: /version answers, a socket opened at the start
// answers a ping and a new one gets its first push. At the end the host
// must stop cleanly, with no sanitizer report in its output.
//
// No input names a command that reaches the network (calls, accounts):
// the payloads come from the contacts, options and calls commands only,
// and a mutated stream that spells such a command is dropped.
//
// Usage: webapp_wire_fuzz [INPUTS [SEED]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_args.h"
#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using webtest::WsClient;

int g_failures = 0;
size_t g_input = 0;

#define CHECK(cond, what)                                                      \
	do {                                                                   \
		if (!(cond)) {                                                 \
			++g_failures;                                          \
			std::fprintf(stderr,                                   \
				     "webapp_wire_fuzz: %s (input %zu)\n",     \
				     what, g_input);                           \
		}                                                              \
	} while (0)

// Bounds a hang only: the server normally ends a connection within
// milliseconds of the end of its stream
constexpr double kDeadline = 20.0;
// The whole run stops early (and says so) past this time
constexpr double kRunBudget = 300.0;
constexpr size_t kBatch = 100;
// An earlier run's log file large enough that a download of it is still
// being sent when the random inputs end their connections
constexpr size_t kLargeLog = size_t{3} << 20;
// The server takes frames of 128 KiB in all at most
constexpr size_t kFrameLimit = 131072;

const char *const kRoutes[] = {"/ws_baresip", "/ws_contacts", "/ws_audio",
			       "/ws_meter",   "/ws_calls",    "/ws_options"};

const char *const kPayloads[] = {
	"{\"command\":\"addcontact\",\"name\":\"Ann\",\"sip\":\"631\"}",
	"{\"command\":\"deletecontact\",\"sip\":\"631\"}",
	"{\"key\":\"mute\",\"value\":\"true\"}",
	"{\"key\":\"monitoring\",\"value\":\"1\"}",
	"{\"key\":\"afk\",\"value\":\"x\"}",
	"{\"command\":\"hangup\",\"key\":\"1\"}",
	"{\"command\":\"chmix\",\"key\":\"2\",\"value\":\"1\"}",
	"{\"command\":\"volume\",\"key\":\"1\",\"value\":\"0.5\"}",
	"{\"command\":\"dtmf\",\"key\":\"1\",\"tone\":\"#\"}",
	"{\"command\":\"accept\",\"key\":\"3\"}",
	"{\"a\":[[[[[[[[[[1]]]]]]]]]],\"b\":-1e999}",
	"",
	"[]",
	"\"\\ud800\"",
	"{\"\xff\xfe\":\"\\u0000\"}",
};

// Texts that would make the server reach the network: never sent
const char *const kForbidden[] = {"addsip", "\"call\"", "dial", "uagcurrent"};

class Gen {
public:
	explicit Gen(uint32_t seed) : rng_(seed) {}

	unsigned pick(unsigned n) { return n ? unsigned(rng_() % n) : 0; }
	uint64_t u64() { return (uint64_t(rng_()) << 32) | rng_(); }

	std::string bytes(size_t n)
	{
		std::string s(n, '\0');
		for (auto &c : s)
			c = char(rng_());
		return s;
	}

	// Flips, inserts, deletes, truncates, duplicates: `rounds` times
	void mutate(std::string *s, unsigned rounds,
		    const std::vector<std::string> &tokens)
	{
		for (unsigned r = 0; r < rounds; ++r) {
			const size_t at = pick(unsigned(s->size() + 1));
			switch (pick(7)) {
			case 0:
				if (!s->empty())
					(*s)[at % s->size()] ^=
						char(1u << pick(8));
				break;
			case 1:
				s->insert(
					at,
					tokens[pick(unsigned(tokens.size()))]);
				break;
			case 2:
				if (!s->empty())
					s->erase(at % s->size(), 1 + pick(16));
				break;
			case 3:
				s->resize(at);
				break;
			case 4:
				if (!s->empty())
					s->insert(at,
						  s->substr(pick(unsigned(
								    s->size())),
							    1 + pick(32)));
				break;
			case 5:
				s->insert(at, bytes(1 + pick(8)));
				break;
			default:
				if (!s->empty())
					(*s)[at % s->size()] = char(rng_());
				break;
			}
		}
	}

private:
	std::mt19937 rng_;
};

// ------------------------------------------------------------ HTTP input

std::string http_input(Gen &g, uint16_t port)
{
	const std::string hp = "127.0.0.1:" + std::to_string(port);
	const std::string origin = "http://" + hp;
	static const char *const kPaths[] = {"/",
					     "/version",
					     "/swvariant",
					     "/app.js",
					     "/app.css",
					     "/status.json",
					     "/logs.txt",
					     "/images/logo.svg",
					     "/ws_calls",
					     "/ws_contacts",
					     "/WS_Meter",
					     "/%2e%2e/version",
					     "/nothing",
					     "*",
					     "http://127.0.0.1/version"};
	static const char *const kMethods[] = {"GET",     "HEAD",    "POST",
					       "PUT",     "OPTIONS", "DELETE",
					       "CONNECT", "G ET",    ""};
	const std::string path = kPaths[g.pick(15)];
	std::string r = std::string(kMethods[g.pick(9)]) + " " + path +
			(g.pick(6) ? " HTTP/1.1" :
			 g.pick(2) ? " HTTP/1.0" :
				     "") +
			"\r\n";
	switch (g.pick(5)) {
	case 0:
		break;  // no Host
	case 1:
		r += "Host: evil.example\r\n";
		break;
	case 2:
		r += "Host: localhost:" + std::to_string(port) + "\r\n";
		break;
	default:
		r += "Host: " + hp + "\r\n";
		break;
	}
	if (g.pick(3) == 0)
		r += "Origin: " +
		     std::string(g.pick(2) ? origin : "http://evil.example") +
		     "\r\n";
	if (g.pick(3) == 0)
		r += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
		     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
		     "Sec-WebSocket-Version: 13\r\n";
	std::string body;
	switch (g.pick(6)) {
	case 0:
		body = g.bytes(g.pick(64));
		r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
		break;
	case 1:
		body = "5\r\nhello\r\n0\r\n\r\n";
		r += "Transfer-Encoding: chunked\r\n";
		break;
	case 2:
		r += "Content-Length: " +
		     std::string(g.pick(2) ? "18446744073709551616" :
					     "4294967296") +
		     "\r\n";
		body = "x";
		break;
	case 3:
		r += "X-Long: " + std::string(1 + g.pick(20000), 'a') + "\r\n";
		break;
	default:
		break;
	}
	if (g.pick(2))
		r += "Connection: close\r\n";
	r += "\r\n" + body;

	static const std::vector<std::string> kTokens = {
		"\r\n",
		"\r\n\r\n",
		":",
		" ",
		"\t",
		std::string(1, '\0'),
		"%",
		"%00",
		"..",
		"/",
		"?",
		"#",
		"Host: ",
		"Content-Length: 99999999999999999999\r\n",
		"Content-Length: -1\r\n",
		"Transfer-Encoding: chunked\r\n",
		"Upgrade: websocket\r\n",
		"Connection: Upgrade\r\n",
		"Sec-WebSocket-Version: 13\r\n",
		"Sec-WebSocket-Key: \r\n",
		"Origin: null\r\n",
		"HTTP/1.1",
		"\xff\xfe",
		"ffffffffffffffff\r\n"};
	const unsigned kind = g.pick(10);
	if (kind == 0)
		return g.bytes(g.pick(200));
	if (kind < 7)
		g.mutate(&r, 1 + g.pick(6), kTokens);
	return r;
}

// ------------------------------------------------------ websocket input

std::string payload(Gen &g)
{
	static const std::vector<std::string> kTokens = {
		"{",         "}",           "[",       "]",
		",",         ":",           "\"",      "\\",
		"\\u",       "null",        "1e999",   "\"key\"",
		"\"value\"", "\"command\"", "\"sip\"", "\xff"};
	switch (g.pick(12)) {
	case 0:
		return g.bytes(g.pick(300));
	case 1:
		return std::string(1 + g.pick(70000), "x[{\""[g.pick(4)]);
	case 2:
		return std::string(kFrameLimit + g.pick(4096), 'x');
	default: {
		std::string p =
			kPayloads[g.pick(sizeof kPayloads / sizeof *kPayloads)];
		if (g.pick(2))
			g.mutate(&p, 1 + g.pick(4), kTokens);
		return p;
	}
	}
}

uint64_t length_for(Gen &g, size_t actual)
{
	static const uint64_t kEdges[] = {0,
					  1,
					  125,
					  126,
					  127,
					  0xffff,
					  0x10000,
					  kFrameLimit,
					  (uint64_t(1) << 31) - 1,
					  uint64_t(1) << 31,
					  (uint64_t(1) << 32) - 1,
					  uint64_t(1) << 32,
					  (uint64_t(1) << 63) - 1,
					  uint64_t(1) << 63,
					  ~uint64_t(0) - 8,
					  ~uint64_t(0) - 4,
					  ~uint64_t(0) - 3,
					  ~uint64_t(0) - 1,
					  ~uint64_t(0)};
	switch (g.pick(8)) {
	case 0:
		return kEdges[g.pick(sizeof kEdges / sizeof *kEdges)];
	case 1:
		return g.u64();
	case 2:
		return actual + 1 + g.pick(8);
	case 3:
		return actual > 0 ? actual - 1 - g.pick(unsigned(actual)) % 8 :
				    0;
	default:
		return actual;
	}
}

std::string frame(Gen &g)
{
	static const uint8_t kFirst[] = {0x81, 0x82, 0x80, 0x01, 0x02, 0x00,
					 0x88, 0x89, 0x8a, 0x09, 0x83, 0x8f,
					 0xc1, 0xa1, 0x91, 0xf1};
	const uint8_t first = g.pick(6) ? kFirst[g.pick(sizeof kFirst)] :
					  uint8_t(g.pick(256));
	std::string p = payload(g);
	const uint64_t len = length_for(g, p.size());
	static const webtest::WsLen kForms[] = {
		webtest::WsLen::kShortest, webtest::WsLen::kShortest,
		webtest::WsLen::k7, webtest::WsLen::k16, webtest::WsLen::k64};
	const bool mask = g.pick(10) != 0;
	std::string f = webtest::ws_frame_declaring(first, len, p, mask,
						    kForms[g.pick(5)]);
	if (g.pick(10) == 0)
		f.resize(g.pick(unsigned(f.size() + 1)));  // cut short
	return f;
}

std::string frames_input(Gen &g)
{
	std::string s;
	for (unsigned n = 1 + g.pick(6); n > 0; --n)
		s += frame(g);
	if (g.pick(8) == 0) {
		static const std::vector<std::string> kTokens = {
			"\x81",
			"\x80",
			"\xff",
			"\x7e",
			"\x7f",
			"\xfe",
			std::string(8, '\xff'),
			std::string(4, '\0')};
		g.mutate(&s, 1 + g.pick(8), kTokens);
	}
	if (g.pick(20) == 0)
		s = g.bytes(g.pick(400));
	return s;
}

bool forbidden(const std::string &s)
{
	for (const char *f : kForbidden)
		if (s.find(f) != std::string::npos)
			return true;
	return false;
}

double seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

// One input on a connection of its own, half-closed after it (after a
// websocket upgrade of `route` when given): false when the server did not
// end the connection before the deadline; *connected false when there
// was none (or the upgrade failed)
bool exchange(uint16_t port, const char *route, const std::string &bytes,
	      bool *connected)
{
	*connected = true;
	if (!route) {
		if (webtest::send_then_end(port, bytes, kDeadline))
			return true;
		*connected = peers::tcp_port_accepts(port);
		return !*connected;
	}
	auto ws = WsClient::open(port, route);
	if (!ws) {
		*connected = false;
		return true;
	}
	(void)ws->send_raw(bytes);  // the server may end it first
	ws->shutdown_send();
	return ws->wait_eof(kDeadline);
}

}  // namespace

int main(int argc, char **argv)
{
	const auto [inputs, seed] = fuzz::args(argc, argv, 20000, 20261217u);

	// HOME with a loopback config and a quiet opener, for the child
	webtest::WebRig rig;
	const std::string &folder = rig.folder();
	testutil::keep_provisioning_local(folder.substr(0, folder.rfind('/')));

	// log files of earlier runs (the start moves each up by one): a large
	// one, so that downloads are still being sent when their connection
	// ends, and at older names a FIFO, a link to /dev/zero and a link to
	// another file, which every download leaves out without waiting
	const std::string logs = folder + "/logs";
	if (mkdir(logs.c_str(), 0700) ||
	    !testutil::write_file(logs + "/corvena.0.log",
				  std::string(kLargeLog, 'L')) ||
	    mkfifo((logs + "/corvena.1.log").c_str(), 0600) ||
	    symlink("/dev/zero", (logs + "/corvena.2.log").c_str()) ||
	    symlink((folder + "/config").c_str(),
		    (logs + "/corvena.3.log").c_str()))
		return 2;

	peers::ChildProcess host;
	if (!host.start({.argv = {std::string(CORVENA_BINARY_DIR) +
					  "/tools/corvena-host",
				  "--plugin", CORVENA_CLAP_PATH},
			 .dir = folder})) {
		std::fprintf(stderr, "webapp_wire_fuzz: %s\n",
			     host.error().c_str());
		return 2;
	}
	uint16_t port = 0;
	if (!webtest::eventually(
		    [&] {
			    port = rig.port();
			    return !host.running() ||
				   (port && peers::tcp_port_accepts(port));
		    },
		    60.0) ||
	    !host.running()) {
		std::fprintf(stderr,
			     "webapp_wire_fuzz: the host did not come "
			     "up\n%s\n",
			     host.output().c_str());
		return 2;
	}

	std::string err;
	auto watcher = WsClient::open(port, "/ws_contacts", &err);
	if (!watcher) {
		std::fprintf(stderr, "webapp_wire_fuzz: %s\n", err.c_str());
		return 2;
	}

	Gen g(seed);
	const auto start = Clock::now();
	size_t http = 0, sessions = 0, refused = 0;
	bool host_gone = false;
	for (g_input = 0; g_input < inputs && !host_gone; ++g_input) {
		const bool ws = g.pick(2) == 0;
		const char *route = nullptr;
		std::string bytes;
		do {
			if (ws) {
				route = kRoutes[g.pick(6)];
				bytes = frames_input(g);
			} else {
				bytes = http_input(g, port);
			}
		} while (forbidden(bytes));
		++(ws ? sessions : http);

		bool connected = false;
		const bool ended = exchange(port, route, bytes, &connected);
		CHECK(ended,
		      "the server did not end a connection after the end "
		      "of its stream");
		if (!connected)
			++refused;

		if ((g_input + 1) % kBatch != 0 && g_input + 1 != inputs)
			continue;
		// the host still runs and serves
		if (!host.running()) {
			CHECK(false, "the host ended");
			host_gone = true;
			break;
		}
		webtest::HttpResponse v;
		CHECK(webtest::http_get(port, "/version", &v) &&
			      v.status == 200 && !v.body.empty(),
		      "/version does not answer");
		webtest::HttpResponse d;
		CHECK(webtest::http_get(port, "/logs.txt", &d) &&
			      d.status == 200 &&
			      d.header("Content-Length") ==
				      std::to_string(d.body.size()) &&
			      d.body.find("===== corvena.1.log =====\n" +
					  std::string(kLargeLog, 'L') + "\n") ==
				      0 &&
			      d.body.find("===== corvena.2.log") ==
				      std::string::npos &&
			      d.body.find("===== corvena.3.log") ==
				      std::string::npos &&
			      d.body.find("===== corvena.4.log") ==
				      std::string::npos,
		      "the log download is not whole, or holds odd files");
		CHECK(watcher->ping_reply() == WsClient::Reply::kPong,
		      "the socket opened at the start does not answer");
		auto fresh = WsClient::open(port, "/ws_options", &err);
		webtest::WsFrame f;
		CHECK(fresh && fresh->recv(&f) && f.opcode == WsClient::kText &&
			      !f.payload.empty() && f.payload[0] == '{',
		      "a new socket gets no first push");
		if (seconds_since(start) > kRunBudget) {
			std::printf("webapp_wire_fuzz: time budget spent, "
				    "stopping after %zu inputs\n",
				    g_input + 1);
			++g_input;
			break;
		}
	}
	const size_t done = g_input;
	watcher.reset();

	int status = -1;
	if (!host_gone) {
		status = host.stop();
	} else if (const auto st = host.wait_exit(peers::kStopTimeout)) {
		status = *st;
	}
	const std::string out = host.output();
	for (const char *report :
	     {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
		CHECK(out.find(report) == std::string::npos,
		      "a sanitizer report from the host");
	CHECK(status == 0, "the host did not stop cleanly");
	if (g_failures)
		std::fprintf(stderr,
			     "webapp_wire_fuzz: host status %d, its "
			     "output:\n%s\n",
			     status, out.c_str());

	std::printf("webapp_wire_fuzz: %zu inputs (%zu HTTP, %zu websocket "
		    "sessions; %zu not connected), seed %u, engine %s, "
		    "%.1f s, %d failures\n",
		    done, http, sessions, refused, seed, CORVENA_ENGINE_VERSION,
		    seconds_since(start), g_failures);
	return g_failures ? 1 : 0;
}
