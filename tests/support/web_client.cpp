/*
 * Blocking loopback clients for tests, built on raw sockets so a test controls every byte sent and
 * sees every byte received. Writes go through write_all. Every read goes through read_some, which
 * waits with poll until a fixed deadline and appends to a buffer the caller keeps. http_exchange
 * writes a request, reads up to the blank line, parses the status and headers, then reads exactly
 * Content-Length more bytes. WsClient::open performs the upgrade and keeps any bytes after the
 * head in in_. recv then slices frames out of in_, reading more only when a frame is incomplete.
 * ws_frame and ws_frame_declaring build raw frames, including malformed ones.
 */
#include "web_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "peer_process.h"

namespace webtest {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 when no connection is made. TCP_NODELAY sends small requests and frames at once
// instead of holding them to coalesce.
int connect_local(uint16_t port)
{
	const int fd = peers::connect_loopback(port);
	if (fd < 0)
		return -1;
	const int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	return fd;
}

// Loops because send may accept only part of the string. MSG_NOSIGNAL makes writing to a socket
// the peer closed fail with an error instead of raising SIGPIPE in the test process.
bool write_all(int fd, const std::string &s)
{
	size_t off = 0;
	while (off < s.size()) {
		const ssize_t n = ::send(fd, s.data() + off, s.size() - off,
					 MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		off += size_t(n);
	}
	return true;
}

// Three outcomes let callers tell a connection the server ended from one that merely stayed quiet,
// as send_then_end, wait_eof and recv's closed_ need.
enum class Read { kData, kClosed, kTimedOut };

// Reads what arrives next into buf: kData once something came, kClosed at
// the end of the stream or on an error, kTimedOut at the deadline.
Read read_some(int fd, std::string *buf, Clock::time_point until)
{
	for (;;) {
		// The remaining time is recomputed on each pass, so retries after EINTR never stretch the
		// deadline. The value is truncated to milliseconds, so less than 1 ms left counts as timed
		// out.
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(
				until - Clock::now())
				.count();
		if (left <= 0)
			return Read::kTimedOut;
		pollfd p{fd, POLLIN, 0};
		const int r = poll(&p, 1, int(left));
		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0)
			return Read::kTimedOut;
		// A poll failure other than EINTR is reported as a closed connection.
		if (r < 0)
			return Read::kClosed;
		// One recv per call; callers needing more bytes call again.
		char tmp[65536];
		const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return Read::kClosed;
		buf->append(tmp, size_t(n));
		return Read::kData;
	}
}

// Reads more into buf; false on EOF, error or deadline.
bool read_more(int fd, std::string *buf, Clock::time_point until)
{
	return read_some(fd, buf, until) == Read::kData;
}

// Reads into buf until it holds a whole head; the offset of the blank
// line that ends it, npos when the stream or the time ran out first.
size_t read_head(int fd, std::string *buf, Clock::time_point until)
{
	size_t end;
	// Searching the whole buffer each time also finds a terminator split across two reads.
	while ((end = buf->find("\r\n\r\n")) == std::string::npos)
		if (!read_more(fd, buf, until))
			return std::string::npos;
	return end;
}

// The Host header's value: the one given, else the server's address
std::string host_value(uint16_t port, const std::string *host)
{
	return host ? *host : "127.0.0.1:" + std::to_string(port);
}

Clock::time_point after(double s)
{
	// Truncates to whole milliseconds, for example 0.0015 s becomes 1 ms.
	return Clock::now() + std::chrono::milliseconds(int64_t(s * 1000));
}

// Parses the status line and headers of head (without the blank line).
bool parse_head(const std::string &head, HttpResponse *out)
{
	size_t eol = head.find("\r\n");
	const std::string line = head.substr(0, eol);
	// For "HTTP/1.1 101 Switching Protocols", atoi at offset 9 reads 101 and the reason from
	// offset 13 is "Switching Protocols".
	if (line.compare(0, 9, "HTTP/1.1 ") != 0 || line.size() < 12)
		return false;
	out->status = std::atoi(line.c_str() + 9);
	out->reason = line.size() > 13 ? line.substr(13) : "";
	out->headers.clear();
	// Each pass takes the text between this CRLF and the next, or the end of the head. Lines
	// without a colon are dropped, and leading spaces of the value are trimmed. Names keep their
	// case, order and duplicates.
	while (eol != std::string::npos && eol + 2 < head.size()) {
		const size_t next = head.find("\r\n", eol + 2);
		const std::string h = head.substr(
			eol + 2, next == std::string::npos ? std::string::npos :
							     next - eol - 2);
		const size_t colon = h.find(':');
		if (colon != std::string::npos) {
			size_t v = colon + 1;
			while (v < h.size() && h[v] == ' ')
				++v;
			out->headers.emplace_back(h.substr(0, colon),
						  h.substr(v));
		}
		eol = next;
	}
	return true;
}

// ASCII case-insensitive comparison. The unsigned char cast keeps bytes above 127 valid for
// tolower.
bool iequal(const std::string &a, const std::string &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (std::tolower(static_cast<unsigned char>(a[i])) !=
		    std::tolower(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

}  // namespace

// The first match wins among duplicates. An absent header and an empty value both give "".
std::string HttpResponse::header(const std::string &name) const
{
	for (const auto &h : headers)
		if (iequal(h.first, name))
			return h.second;
	return "";
}

// extra_headers must carry their own CRLFs. Connection: close asks the server to end the
// connection after one response.
std::string http_request_text(uint16_t port, const std::string &path,
			      const std::string &method,
			      const std::string &extra_headers,
			      const std::string *host)
{
	std::string r = method + " " + path + " HTTP/1.1\r\n";
	r += "Host: " + host_value(port, host) + "\r\n";
	r += extra_headers;
	r += "Connection: close\r\n\r\n";
	return r;
}

// Uses one connection per call, and a single deadline covers the head and the body together.
bool http_exchange(uint16_t port, const std::string &request, HttpResponse *out,
		   std::string *err, double deadline_s)
{
	const int fd = connect_local(port);
	if (fd < 0) {
		if (err)
			*err = "connect failed: " +
			       std::string(strerror(errno));
		return false;
	}
	const auto until = after(deadline_s);
	std::string buf;
	bool ok = write_all(fd, request);
	const size_t head_end =
		ok ? read_head(fd, &buf, until) : std::string::npos;
	ok = head_end != std::string::npos;
	if (ok)
		ok = parse_head(buf.substr(0, head_end), out);
	if (ok) {
		// With no Content-Length, strtoull of "" gives 0 and the body is empty. With head_end 40
		// and length 5, the loop waits for 49 bytes: 40, plus 4 for the blank line, plus 5. Any
		// bytes beyond that are ignored.
		const size_t clen = size_t(std::strtoull(
			out->header("Content-Length").c_str(), nullptr, 10));
		while (ok && buf.size() < head_end + 4 + clen)
			ok = read_more(fd, &buf, until);
		if (ok)
			out->body = buf.substr(head_end + 4, clen);
	}
	close(fd);
	// The first 200 bytes that did arrive go into the error for diagnosis.
	if (!ok && err)
		*err = "no complete response; got: " + buf.substr(0, 200);
	return ok;
}

bool http_get(uint16_t port, const std::string &path, HttpResponse *out,
	      std::string *err)
{
	return http_exchange(port, http_request_text(port, path), out, err);
}

// Write errors are ignored. Half-closing marks the end of the request. Received data is discarded,
// so memory stays bounded. The result is true only when the read ends in kClosed, not at the
// deadline.
bool send_then_end(uint16_t port, const std::string &bytes, double deadline_s)
{
	const int fd = connect_local(port);
	if (fd < 0)
		return false;
	(void)write_all(fd, bytes);  // the server may end it first
	shutdown(fd, SHUT_WR);
	const auto until = after(deadline_s);
	std::string in;
	Read r;
	while ((r = read_some(fd, &in, until)) == Read::kData)
		in.clear();
	close(fd);
	return r == Read::kClosed;
}

// Reads the first two payload bytes as a big-endian number, so 0x03 0xE8 gives 1000.
int WsFrame::close_code() const
{
	if (opcode != 8 || payload.size() < 2)
		return -1;
	return (static_cast<unsigned char>(payload[0]) << 8) |
	       static_cast<unsigned char>(payload[1]);
}

// Holding the client in a unique_ptr lets every early return close the socket through the
// destructor. The key is fixed, so the expected Sec-WebSocket-Accept is a fixed value as well.
// *status stays 0 unless a head was parsed.
std::unique_ptr<WsClient> WsClient::open(uint16_t port, const std::string &path,
					 std::string *err,
					 const std::string &extra_headers,
					 const std::string *host, int *status)
{
	std::unique_ptr<WsClient> c(new WsClient);
	if (status)
		*status = 0;
	c->fd_ = connect_local(port);
	if (c->fd_ < 0) {
		if (err)
			*err = "connect failed";
		return nullptr;
	}
	const std::string req =
		"GET " + path + " HTTP/1.1\r\nHost: " + host_value(port, host) +
		"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
		"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
		"Sec-WebSocket-Version: 13\r\n" +
		extra_headers + "\r\n";
	if (!write_all(c->fd_, req)) {
		if (err)
			*err = "send failed";
		return nullptr;
	}
	const auto until = after(kDeadline);
	const size_t end = read_head(c->fd_, &c->in_, until);
	if (end == std::string::npos) {
		if (err)
			*err = "no upgrade response";
		return nullptr;
	}
	HttpResponse r;
	if (!parse_head(c->in_.substr(0, end), &r)) {
		if (err)
			*err = "bad response head";
		return nullptr;
	}
	if (status)
		*status = r.status;
	if (r.status != 101 || r.header("Sec-WebSocket-Accept") !=
				       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") {
		if (err)
			*err = "upgrade refused: " + std::to_string(r.status) +
			       " " + r.reason;
		return nullptr;
	}
	// Frames the server sent right after the head may already sit in in_. Only the head and its
	// blank line are erased, so recv sees those frames.
	c->in_.erase(0, end + 4);
	return c;
}

WsClient::~WsClient()
{
	if (fd_ >= 0)
		close(fd_);
}

// First byte: FIN as 0x80 plus the opcode's low 4 bits. The mask bit is always set. A 300-byte
// payload gets 0xFE 0x01 0x2C: 126 marks a 16-bit length, and 300 is 0x012C.
bool WsClient::send(int opcode, const std::string &payload, bool fin)
{
	std::string f;
	f += char((fin ? 0x80 : 0) | (opcode & 0x0f));
	const size_t n = payload.size();
	if (n < 126) {
		f += char(0x80 | n);
	} else if (n <= 0xffff) {
		f += char(0x80 | 126);
		f += char(n >> 8);
		f += char(n & 0xff);
	} else {
		f += char(0x80 | 127);
		for (int i = 7; i >= 0; --i)
			f += char((uint64_t(n) >> (8 * i)) & 0xff);
	}
	// A static generator with a fixed seed gives the same mask sequence on every run, shared by
	// all clients.
	static std::mt19937 rng(12345);
	unsigned char key[4];
	for (auto &k : key)
		k = static_cast<unsigned char>(rng());
	f.append(reinterpret_cast<char *>(key), 4);
	for (size_t i = 0; i < n; ++i)
		f += char(payload[i] ^ key[i % 4]);
	return write_all(fd_, f);
}

bool WsClient::send_raw(const std::string &bytes)
{
	return write_all(fd_, bytes);
}

bool WsClient::fill(double deadline_s)
{
	return read_more(fd_, &in_, after(deadline_s));
}

// Parses from in_ first and reads only when the frame is incomplete. The header is 2 bytes, plus 2
// for a length of 126, plus 8 for 127, plus 4 if masked. For 0x81 0x05 and five bytes, hl is 2,
// len is 5, and 7 bytes are needed. Fragments come back one frame at a time, with fin showing
// whether more follow.
bool WsClient::recv(WsFrame *f, double deadline_s)
{
	const auto until = after(deadline_s);
	for (;;) {
		if (in_.size() >= 2) {
			const auto b0 = static_cast<unsigned char>(in_[0]),
				   b1 = static_cast<unsigned char>(in_[1]);
			size_t hl = 2;
			uint64_t len = b1 & 0x7f;
			if (len == 126)
				hl = 4;
			if (len == 127)
				hl = 10;
			if (b1 & 0x80)
				hl += 4;  // a server never masks, but be exact
			if (in_.size() >= hl) {
				if (len == 126)
					len = (uint64_t(static_cast<
							unsigned char>(in_[2]))
					       << 8) |
					      static_cast<unsigned char>(
						      in_[3]);
				if (len == 127) {
					len = 0;
					for (int i = 2; i < 10; ++i)
						len = (len << 8) |
						      static_cast<
							      unsigned char>(
							      in_[i]);
				}
				if (in_.size() >= hl + len) {
					f->fin = b0 & 0x80;
					f->opcode = b0 & 0x0f;
					f->payload = in_.substr(hl, len);
					in_.erase(0, hl + len);
					return true;
				}
			}
		}
		const Read r = read_some(fd_, &in_, until);
		if (r != Read::kData) {
			// A timeout sets closed_ to false, so closed() reflects only the latest failed read.
			closed_ = r == Read::kClosed;
			return false;
		}
	}
}

void WsClient::shutdown_send()
{
	shutdown(fd_, SHUT_WR);
}

// Frames that arrive meanwhile are appended to in_ and left unread. Both end of stream and a read
// error count as closed.
bool WsClient::wait_eof(double deadline_s)
{
	const auto until = after(deadline_s);
	for (;;) {
		switch (read_some(fd_, &in_, until)) {
		case Read::kData:
			continue;
		case Read::kClosed:
			closed_ = true;
			return true;
		case Read::kTimedOut:
			return false;
		}
	}
}

// Each recv has its own default deadline. Frames before the pong are collected into seen when it
// is given. The result is true even if frames came first, so callers inspect seen.
bool WsClient::nothing_before_pong(std::vector<WsFrame> *seen)
{
	const std::string marker = "mark";
	if (!send(kPing, marker))
		return false;
	WsFrame f;
	while (recv(&f)) {
		if (f.opcode == kPong && f.payload == marker)
			return true;
		if (seen)
			seen->push_back(f);
	}
	return false;
}

// If the ping cannot be sent, wait_eof decides between closed and nothing. Passing the remaining
// time to each recv bounds the total wait by deadline_s. Other frames, including pongs with other
// payloads, are skipped.
WsClient::Reply WsClient::ping_reply(double deadline_s)
{
	const std::string marker = "mark";
	if (!send(kPing, marker))
		return wait_eof(deadline_s) ? Reply::kClosed : Reply::kNothing;
	const auto until = after(deadline_s);
	WsFrame f;
	for (;;) {
		const double left =
			std::chrono::duration<double>(until - Clock::now())
				.count();
		if (left <= 0)
			return Reply::kNothing;
		if (!recv(&f, left))
			return closed_ ? Reply::kClosed : Reply::kNothing;
		if (f.opcode == kPong && f.payload == marker)
			return Reply::kPong;
	}
}

namespace {

// kShortest picks the same form as send. A forced form allows non-minimal or wrong encodings. In
// k64, length 5 is 127 followed by eight bytes ending in 05. In k7, only the low 7 bits are kept,
// so 200 is written as 72.
void put_length(std::string *f, uint8_t mask_bit, uint64_t n, WsLen form)
{
	if (form == WsLen::kShortest)
		form = n < 126     ? WsLen::k7 :
		       n <= 0xffff ? WsLen::k16 :
				     WsLen::k64;
	if (form == WsLen::k7) {
		*f += char(mask_bit | (n & 0x7f));
	} else if (form == WsLen::k16) {
		*f += char(mask_bit | 126);
		*f += char((n >> 8) & 0xff);
		*f += char(n & 0xff);
	} else {
		*f += char(mask_bit | 127);
		for (int i = 7; i >= 0; --i)
			*f += char((n >> (8 * i)) & 0xff);
	}
}

}  // namespace

// The declared length is independent of the payload's size, so a test can claim more or fewer
// bytes than it sends.
std::string ws_frame_declaring(uint8_t first, uint64_t length,
			       const std::string &payload, bool mask,
			       WsLen form)
{
	// A fixed key makes the same call produce identical bytes every run.
	static const unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
	std::string f(1, char(first));
	put_length(&f, mask ? 0x80 : 0, length, form);
	if (mask) {
		f.append(reinterpret_cast<const char *>(kKey), 4);
		for (size_t i = 0; i < payload.size(); ++i)
			f += char(payload[i] ^ kKey[i % 4]);
	} else {
		f += payload;
	}
	return f;
}

std::string ws_frame(uint8_t first, const std::string &payload, bool mask,
		     WsLen form)
{
	return ws_frame_declaring(first, payload.size(), payload, mask, form);
}

}  // namespace webtest
