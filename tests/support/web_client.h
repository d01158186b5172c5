// Raw HTTP and websocket clients for the tests of the web control
// server: plain sockets on 127.0.0.1, so a test can send exactly the
// bytes it wants (odd headers, truncated, binary, oversized or deeply
// nested frames) and read exactly what comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

// Generous deadline that only bounds a hang; never the thing checked.
constexpr double kDeadline = 20.0;

struct HttpResponse {
	int status = 0;
	std::string reason;
	std::vector<std::pair<std::string, std::string>> headers;  // in order
	std::string body;
	std::string header(const std::string &name) const;  // "" if none
};

// Sends `request` as it is to 127.0.0.1:port and reads one response
// (body by Content-Length). False with *err set when nothing complete
// came back before the deadline or the connection closed.
bool http_exchange(uint16_t port, const std::string &request, HttpResponse *out,
		   std::string *err = nullptr, double deadline_s = kDeadline);

// "METHOD path HTTP/1.1" with Host 127.0.0.1:port (or host when given),
// extra header lines ("Name: value\r\n" each) and Connection: close.
std::string http_request_text(uint16_t port, const std::string &path,
			      const std::string &method = "GET",
			      const std::string &extra_headers = "",
			      const std::string *host = nullptr);

bool http_get(uint16_t port, const std::string &path, HttpResponse *out,
	      std::string *err = nullptr);

// Sends `bytes` as they are on a new connection to 127.0.0.1:port,
// half-closes it and reads (throwing away) until the server ends it.
// False when no connection was made, or the server did not end it before
// the deadline.
bool send_then_end(uint16_t port, const std::string &bytes,
		   double deadline_s = kDeadline);

struct WsFrame {
	int opcode = -1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
	bool fin = true;
	std::string payload;
	int close_code() const;  // for a close frame, else -1
};

class WsClient {
public:
	enum { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

	// Connects and sends the upgrade request for path (Host 127.0.0.1:port
	// unless `host` is given; `extra_headers` as "Name: value\r\n" lines).
	// Null with *err (and *status, the HTTP status, when one came) on
	// failure; a refused upgrade is a failure.
	static std::unique_ptr<WsClient>
	open(uint16_t port, const std::string &path, std::string *err = nullptr,
	     const std::string &extra_headers = "",
	     const std::string *host = nullptr, int *status = nullptr);
	~WsClient();

	// One masked frame (the client side of the protocol).
	bool send(int opcode, const std::string &payload, bool fin = true);
	bool send_text(const std::string &text) { return send(kText, text); }
	bool send_raw(const std::string &bytes);  // anything, as it is

	// The next frame; false when none came before the deadline or the
	// connection closed.
	bool recv(WsFrame *f, double deadline_s = kDeadline);
	// The next text frame whose payload satisfies pred (others skipped).
	template <class Pred> bool
	recv_text_where(Pred pred, WsFrame *f, double deadline_s = kDeadline)
	{
		WsFrame g;
		while (recv(&g, deadline_s)) {
			if (g.opcode == kText && pred(g.payload)) {
				*f = g;
				return true;
			}
		}
		return false;
	}
	// Ends the sending side (the server sees the end of the stream).
	void shutdown_send();
	// True once the server closed the TCP connection (after any frames).
	bool wait_eof(double deadline_s = kDeadline);
	// True once a read found the connection closed (or failed).
	bool closed() const { return closed_; }

	// Sends a ping and reads on (skipping other frames) until its pong
	// comes, the connection ends or the deadline passes.
	enum class Reply { kPong, kClosed, kNothing };
	Reply ping_reply(double deadline_s = kDeadline);
	// No frame at all arrives until a marker text frame does: sends a
	// ping and waits for its pong (the server answers frames in order).
	bool nothing_before_pong(std::vector<WsFrame> *seen);

private:
	WsClient() = default;
	bool fill(double deadline_s);
	int fd_ = -1;
	bool closed_ = false;
	std::string in_;
};

// Websocket frames byte by byte, for tests that send what no browser
// would: the first byte (FIN, RSV1-3, opcode) as given, the length in the
// form asked for (kShortest picks the one a sender must use) with any
// value, the payload masked with a fixed key when `mask` is set. The
// payload is what follows the header; the length field need not match it.
enum class WsLen { kShortest, k7, k16, k64 };
std::string ws_frame(uint8_t first, const std::string &payload,
		     bool mask = true, WsLen form = WsLen::kShortest);
std::string ws_frame_declaring(uint8_t first, uint64_t length,
			       const std::string &payload, bool mask = true,
			       WsLen form = WsLen::kShortest);


}  // namespace webtest
