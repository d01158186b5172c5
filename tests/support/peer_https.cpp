/*
 * Generates a throwaway PKI with OpenSSL and runs a minimal HTTP/1.1-over-TLS responder and a
 * client for tests. TestPki builds keys and certificates as OpenSSL objects but keeps only their
 * PEM text, which HttpsServer and https_get parse back when they need it. HttpsServer loads one
 * server identity into an SSL_CTX at construction; start() then binds a loopback socket and spawns
 * a thread running serve(), which handles one connection at a time until stop() signals the
 * eventfd. The reply table and the recorded requests are shared between the test thread and the
 * server thread under lock_, and the failed-handshake count is atomic. https_get is an independent
 * one-shot client for checking the server itself.
 */
#include "peer_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "testutil.h"

namespace peers {

namespace {

constexpr const char *kCaName = "Corvena Test CA";
constexpr const char *kOtherCaName = "Untrusted Test CA";
constexpr const char *kSubjectAltNames =
	"IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost";
constexpr long kValidBefore = 3600;          // seconds before now
constexpr long kValidAfter = 2 * 24 * 3600;  // seconds after now
constexpr int kIoTimeoutSeconds = 20;  // bounds a stuck peer, checks nothing
// Upper bound of 1 MiB (1048576 bytes) on a collected request head and on the Content-Length the
// server honours.
constexpr size_t kMaxRequest = 1 << 20;

// Deleter for Owned, so each OpenSSL type is released with its own free function when the
// unique_ptr goes out of scope, including while fail() is throwing.
struct Free {
	void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
	void operator()(X509 *p) const { X509_free(p); }
	void operator()(BIO *p) const { BIO_free(p); }
	void operator()(SSL_CTX *p) const { SSL_CTX_free(p); }
	void operator()(SSL *p) const { SSL_free(p); }
	void operator()(BIGNUM *p) const { BN_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// Throws with only the earliest queued OpenSSL error appended; later errors stay in the queue.
[[noreturn]] void fail(const char *what)
{
	char buf[256] = "";
	ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
	throw std::runtime_error(std::string("test PKI: ") + what + ": " + buf);
}

// Drains this thread's whole OpenSSL error queue into one string joined by "; ", so nothing stale
// is left for the next call.
std::string openssl_errors()
{
	std::string out;
	char buf[256];
	while (const unsigned long e = ERR_get_error()) {
		ERR_error_string_n(e, buf, sizeof(buf));
		out += (out.empty() ? "" : "; ") + std::string(buf);
	}
	return out;
}

Owned<EVP_PKEY> make_key()
{
	Owned<EVP_PKEY> k(EVP_EC_gen("P-256"));
	if (!k)
		fail("key generation");
	return k;
}

void add_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value)
{
	// The extension is built from its config string with ctx naming issuer and subject;
	// X509_add_ext stores its own copy, so the local one is freed here.
	X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
	if (!ext || !X509_add_ext(x, ext, -1))
		fail("certificate extension");
	X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`: a CA when issuer is null (self-
// signed), else a server certificate for 127.0.0.1 signed by the issuer.
Owned<X509> make_cert(EVP_PKEY *key, const char *cn, X509 *issuer,
		      EVP_PKEY *issuer_key)
{
	Owned<X509> x(X509_new());
	Owned<BIGNUM> serial(BN_new());
	// Version value 2 means X.509 v3, which extensions require; the serial is 64 random bits, and
	// validity runs from kValidBefore seconds before now to kValidAfter seconds after.
	if (!x || !serial || !X509_set_version(x.get(), 2) ||
	    !BN_rand(serial.get(), 64, 0, 0) ||
	    !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) ||
	    !X509_gmtime_adj(X509_getm_notBefore(x.get()), -kValidBefore) ||
	    !X509_gmtime_adj(X509_getm_notAfter(x.get()), kValidAfter) ||
	    !X509_set_pubkey(x.get(), key))
		fail("certificate");
	// The subject is O plus the given CN; a self-signed CA uses its own subject as issuer name.
	X509_NAME *name = X509_get_subject_name(x.get());
	if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
					(const unsigned char *)"Corvena tests",
					-1, -1, 0) ||
	    !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
					(const unsigned char *)cn, -1, -1, 0) ||
	    !X509_set_issuer_name(
		    x.get(), issuer ? X509_get_subject_name(issuer) : name))
		fail("certificate name");
	X509V3_CTX ctx;
	X509V3_set_ctx_nodb(&ctx);
	// With no issuer, x stands as its own issuer, so the authority key identifier refers to x's
	// subject key identifier, which is added just before it.
	X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr,
		       nullptr, 0);
	add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash");
	add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
	// CA certificates may only sign certificates and CRLs; server certificates are leaves for TLS
	// server authentication and carry the loopback names from kSubjectAltNames.
	if (!issuer) {
		add_ext(x.get(), &ctx, NID_basic_constraints,
			"critical,CA:TRUE");
		add_ext(x.get(), &ctx, NID_key_usage,
			"critical,keyCertSign,cRLSign");
	} else {
		add_ext(x.get(), &ctx, NID_basic_constraints,
			"critical,CA:FALSE");
		add_ext(x.get(), &ctx, NID_key_usage,
			"critical,digitalSignature");
		add_ext(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
		add_ext(x.get(), &ctx, NID_subject_alt_name, kSubjectAltNames);
	}
	// Self-signed with its own key when no issuer key is given.
	if (!X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()))
		fail("signing");
	return x;
}

// Copies the memory BIO's contents out, because the pointer it hands back belongs to the BIO and
// dies with it; an empty BIO gives an empty string.
std::string bio_text(BIO *b)
{
	char *data = nullptr;
	const long n = BIO_get_mem_data(b, &data);
	return n > 0 ? std::string(data, (size_t)n) : std::string();
}

std::string cert_pem(X509 *x)
{
	Owned<BIO> b(BIO_new(BIO_s_mem()));
	if (!b || !PEM_write_bio_X509(b.get(), x))
		fail("PEM");
	return bio_text(b.get());
}

std::string key_pem(EVP_PKEY *k)
{
	Owned<BIO> b(BIO_new(BIO_s_mem()));
	// The private key is written unencrypted: no cipher and no passphrase.
	if (!b || !PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0,
					    nullptr, nullptr))
		fail("PEM");
	return bio_text(b.get());
}

Owned<X509> read_cert(const std::string &pem)
{
	// The memory BIO reads pem's buffer in place; the result is null when the text is not a
	// parsable PEM of that type, and every caller checks for that.
	Owned<BIO> b(BIO_new_mem_buf(pem.data(), (int)pem.size()));
	return Owned<X509>(
		b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) :
		    nullptr);
}

Owned<EVP_PKEY> read_key(const std::string &pem)
{
	Owned<BIO> b(BIO_new_mem_buf(pem.data(), (int)pem.size()));
	return Owned<EVP_PKEY>(b ? PEM_read_bio_PrivateKey(b.get(), nullptr,
							   nullptr, nullptr) :
				   nullptr);
}

void set_io_timeout(int fd)
{
	// Blocking reads and writes on fd then fail after kIoTimeoutSeconds without progress, making
	// SSL_read or SSL_write return an error; setsockopt failures are ignored.
	timeval tv{kIoTimeoutSeconds, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::string lower(std::string s)
{
	// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
	for (auto &c : s)
		c = (char)std::tolower((unsigned char)c);
	return s;
}

// Reason phrase for the status line; unlisted statuses get the word Status, so 418 goes out as
// HTTP/1.1 418 Status.
const char *reason_of(int status)
{
	switch (status) {
	case 200:
		return "OK";
	case 204:
		return "No Content";
	case 301:
		return "Moved Permanently";
	case 302:
		return "Found";
	case 400:
		return "Bad Request";
	case 401:
		return "Unauthorized";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 500:
		return "Internal Server Error";
	case 503:
		return "Service Unavailable";
	default:
		return "Status";
	}
}

// Loops because SSL_write may take only part of the buffer; any non-positive return gives false,
// and an empty string writes nothing and returns true.
bool write_all(SSL *ssl, const std::string &data)
{
	size_t done = 0;
	while (done < data.size()) {
		const int n = SSL_write(ssl, data.data() + done,
					(int)(data.size() - done));
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

}  // namespace

// ------------------------------------------------------------------ PKI

TestPki::TestPki()
{
	// The CA objects live only for this constructor; what is kept is the PEM text of its
	// certificate and key.
	const auto ca_key = make_key();
	const auto ca = make_cert(ca_key.get(), kCaName, nullptr, nullptr);
	ca_cert_ = cert_pem(ca.get());
	ca_key_ = key_pem(ca_key.get());
	make_servers(ca.get(), ca_key.get());
}

// Keeps the given PEM strings as they are, after checking that both parse and that the key matches
// the certificate; otherwise it throws.
TestPki::TestPki(const std::string &ca_cert_pem, const std::string &ca_key_pem)
    : ca_cert_(ca_cert_pem), ca_key_(ca_key_pem)
{
	const auto ca = read_cert(ca_cert_pem);
	const auto ca_key = read_key(ca_key_pem);
	if (!ca || !ca_key ||
	    X509_check_private_key(ca.get(), ca_key.get()) != 1)
		fail("CA certificate and key");
	make_servers(ca.get(), ca_key.get());
}

void TestPki::make_servers(X509 *ca, EVP_PKEY *ca_key)
{
	const auto key = make_key();
	const auto cert = make_cert(key.get(), "127.0.0.1", ca, ca_key);
	server_cert_ = cert_pem(cert.get());
	server_key_ = key_pem(key.get());

	// The untrusted CA is new on every call and its key is dropped, so only its certificate PEM
	// remains.
	const auto other_ca_key = make_key();
	const auto other_ca =
		make_cert(other_ca_key.get(), kOtherCaName, nullptr, nullptr);
	const auto other_key = make_key();
	const auto other = make_cert(other_key.get(), "127.0.0.1",
				     other_ca.get(), other_ca_key.get());
	other_ca_cert_ = cert_pem(other_ca.get());
	other_cert_ = cert_pem(other.get());
	other_key_ = key_pem(other_key.get());
}

// Delegates to TestPki(), so dir always receives a freshly generated PKI, never a supplied CA.
TestPki::TestPki(const std::string &dir) : TestPki()
{
	// Writing stops at the first failure because of &&; files already written stay in dir.
	const bool ok =
		testutil::write_file(dir + "/ca.pem", ca_cert_) &&
		testutil::write_file(dir + "/ca.key", ca_key_) &&
		testutil::write_file(dir + "/ca-list.txt", ca_list_text()) &&
		testutil::write_file(dir + "/server.pem", server_cert_) &&
		testutil::write_file(dir + "/server.key", server_key_) &&
		testutil::write_file(dir + "/untrusted-ca.pem",
				     other_ca_cert_) &&
		testutil::write_file(dir + "/untrusted.pem", other_cert_) &&
		testutil::write_file(dir + "/untrusted.key", other_key_);
	if (!ok)
		throw std::runtime_error("test PKI: cannot write into " + dir);
}

std::string TestPki::ca_list_text() const
{
	// The fingerprint is taken over the certificate parsed back from ca_cert_, so it matches the
	// PEM printed after it.
	const auto x = read_cert(ca_cert_);
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned len = 0;
	if (!x || !X509_digest(x.get(), EVP_sha256(), md, &len))
		fail("fingerprint");
	// Uppercase hex pairs joined by colons: bytes 0xAB, 0x01 become AB:01, and a 32-byte SHA-256
	// digest gives 95 characters.
	static const char kHex[] = "0123456789ABCDEF";
	std::string fp;
	for (unsigned i = 0; i < len; ++i) {
		if (i)
			fp += ':';
		fp += kHex[md[i] >> 4];
		fp += kHex[md[i] & 15];
	}
	const std::string name = kCaName;
	// Layout: an empty line, the CA name, a row of = as long as the name, the fingerprint comment
	// line, then the PEM.
	return "\n" + name + "\n" + std::string(name.size(), '=') +
	       "\n# Fingerprint (SHA-256): " + fp + "\n" + ca_cert_;
}

// --------------------------------------------------------------- server

struct HttpsServer::Tls {
	Owned<SSL_CTX> ctx;
};

// Splits the raw query on & and returns the text after the first = of the first pair whose key
// equals name exactly, without percent-decoding. For a=1&b, query_param("b") is empty, as is the
// result for a name not present.
std::string HttpRequest::query_param(const std::string &name) const
{
	std::istringstream in(query);
	for (std::string pair; std::getline(in, pair, '&');) {
		const size_t eq = pair.find('=');
		if (pair.substr(0, eq) == name)
			return eq == std::string::npos ? "" :
							 pair.substr(eq + 1);
	}
	return {};
}

// Linear search comparing lowercased names; when a name repeats, the first header wins.
std::string HttpRequest::header(const std::string &name) const
{
	const std::string want = lower(name);
	for (const auto &[k, v] : headers)
		if (lower(k) == want)
			return v;
	return {};
}

// Only the identity chosen here is ever presented; the context keeps its own references, so the
// parsed certificate and key can be freed on return. Any failure throws through fail().
HttpsServer::HttpsServer(const TestPki &pki, Identity identity) : tls_(new Tls)
{
	tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
	const bool trusted = identity == Identity::kTrusted;
	const auto cert = read_cert(trusted ? pki.server_cert_pem() :
					      pki.untrusted_cert_pem());
	const auto key = read_key(trusted ? pki.server_key_pem() :
					    pki.untrusted_key_pem());
	if (!tls_->ctx || !cert || !key ||
	    !SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) ||
	    !SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) ||
	    !SSL_CTX_check_private_key(tls_->ctx.get()))
		fail("server context");
}

// Joins the server thread and closes the sockets, so a started server may simply go out of scope.
HttpsServer::~HttpsServer()
{
	stop();
}

void HttpsServer::reply(const std::string &path, HttpReply r)
{
	std::lock_guard<std::mutex> l(lock_);
	replies_[path] = std::move(r);
}

void HttpsServer::default_reply(HttpReply r)
{
	std::lock_guard<std::mutex> l(lock_);
	default_ = std::move(r);
}

// Returns a copy taken under lock_, so the server thread can use it while the test thread changes
// the table.
HttpReply HttpsServer::reply_for(const std::string &path)
{
	std::lock_guard<std::mutex> l(lock_);
	const auto it = replies_.find(path);
	return it == replies_.end() ? default_ : it->second;
}

// Port 0 in sa lets the system pick a free port, which getsockname then reads back into sa.
bool HttpsServer::start()
{
	listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	stop_fd_ = eventfd(0, EFD_CLOEXEC);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	// On any failure stop() closes whichever descriptors were opened and resets both to -1; no
	// thread exists yet at that point.
	if (listen_fd_ < 0 || stop_fd_ < 0 ||
	    bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)) != 0 ||
	    listen(listen_fd_, 16) != 0 ||
	    getsockname(listen_fd_, (sockaddr *)&sa, &len) != 0) {
		stop();
		return false;
	}
	port_ = ntohs(sa.sin_port);
	thread_ = std::thread([this] { serve(); });
	return true;
}

// A second call does nothing more: the thread is joined only while joinable and each descriptor is
// closed only while non-negative.
void HttpsServer::stop()
{
	if (thread_.joinable()) {
		// Writing to the eventfd makes the stop descriptor readable, which ends serve()'s loop so
		// the join can finish; the write's result is ignored.
		const uint64_t one = 1;
		(void)!write(stop_fd_, &one, sizeof(one));
		thread_.join();
	}
	if (listen_fd_ >= 0)
		close(listen_fd_);
	if (stop_fd_ >= 0)
		close(stop_fd_);
	listen_fd_ = stop_fd_ = -1;
}

void HttpsServer::serve()
{
	for (;;) {
		// The stop descriptor is checked before the listener, so a pending stop wins over waiting
		// connections. poll has no timeout; EINTR retries and any other error ends the thread.
		pollfd p[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (p[0].revents)
			return;
		if (!(p[1].revents & POLLIN))
			continue;
		const int fd =
			accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		// Each connection is handled inline, so a stalled client delays the next one until its I/O
		// timeout expires.
		set_io_timeout(fd);
		handle(fd);
		close(fd);
	}
}

void HttpsServer::handle(int fd)
{
	Owned<SSL> ssl(SSL_new(tls_->ctx.get()));
	// A failed TLS accept, such as a client rejecting the certificate, only bumps the counter;
	// clearing the error queue keeps it from leaking into later OpenSSL calls on this thread.
	if (!ssl || !SSL_set_fd(ssl.get(), fd) || SSL_accept(ssl.get()) != 1) {
		ERR_clear_error();
		++failed_handshakes_;
		return;
	}
	std::string in;
	size_t head_end = std::string::npos;
	char buf[4096];
	// Reads until the blank line ending the head; reaching kMaxRequest bytes or a read error drops
	// the connection with no reply and no record.
	while (head_end == std::string::npos && in.size() < kMaxRequest) {
		const int n = SSL_read(ssl.get(), buf, sizeof(buf));
		if (n <= 0)
			return;
		in.append(buf, (size_t)n);
		head_end = in.find("\r\n\r\n");
	}
	if (head_end == std::string::npos)
		return;

	HttpRequest req;
	std::istringstream head(in.substr(0, head_end));
	std::string line;
	std::getline(head, line);
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	std::istringstream first(line);
	std::string version;
	// The request line is split on whitespace into method, target and version; the version is read
	// but never checked.
	first >> req.method >> req.target >> version;
	// Splits at the first ?: /a?b=1 gives path /a and query b=1, and without ? the whole target is
	// the path.
	const size_t q = req.target.find('?');
	req.path = req.target.substr(0, q);
	if (q != std::string::npos)
		req.query = req.target.substr(q + 1);
	size_t body_len = 0;
	while (std::getline(head, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		// Header lines without a colon are skipped; values lose leading spaces and tabs but keep
		// trailing ones, and names are stored as sent.
		const size_t colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::string value = line.substr(colon + 1);
		value.erase(0, value.find_first_not_of(" \t"));
		req.headers.push_back({line.substr(0, colon), value});
		// If Content-Length repeats, the last one wins; it is capped at kMaxRequest and an
		// unparsable value counts as 0.
		if (lower(line.substr(0, colon)) == "content-length")
			body_len = std::min<size_t>(
				std::strtoul(value.c_str(), nullptr, 10),
				kMaxRequest);
	}
	// Bytes read past the head start the body; reading continues until body_len is reached or the
	// stream ends, and any excess is kept.
	req.body = in.substr(head_end + 4);
	while (req.body.size() < body_len) {
		const int n = SSL_read(ssl.get(), buf, sizeof(buf));
		if (n <= 0)
			break;
		req.body.append(buf, (size_t)n);
	}
	const HttpReply r = reply_for(req.path);
	{
		std::lock_guard<std::mutex> l(lock_);
		// The request is recorded before the response is written, so wait_requests can return
		// before the client has the reply.
		requests_.push_back(req);
	}
	// Content-Type and Content-Length always come from the reply, extra headers follow, and every
	// response ends with Connection: close.
	std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
			  reason_of(r.status) + "\r\n";
	out += "Content-Type: " + r.content_type + "\r\n";
	out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
	for (const auto &[k, v] : r.headers)
		out += k + ": " + v + "\r\n";
	out += "Connection: close\r\n\r\n" + r.body;
	// close_notify is sent only once the whole response went out.
	if (write_all(ssl.get(), out))
		SSL_shutdown(ssl.get());
	ERR_clear_error();
}

std::vector<HttpRequest> HttpsServer::requests() const
{
	std::lock_guard<std::mutex> l(lock_);
	return requests_;
}

bool HttpsServer::wait_requests(size_t count, Millis timeout) const
{
	// Polls through requests(), copying the recorded list under lock_ on each check.
	return wait_until([&] { return requests().size() >= count; }, timeout);
}

bool HttpsServer::wait_failed_handshakes(size_t count, Millis timeout) const
{
	return wait_until([&] { return failed_handshakes() >= count; },
			  timeout);
}

// --------------------------------------------------------------- client

HttpsResult https_get(int port, const std::string &target,
		      const std::string &ca_pem, const std::string &host)
{
	// Each stage sets a flag or error in res and returns early, so callers can tell whether TCP,
	// TLS or HTTP failed.
	HttpsResult res;
	Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
	if (!ctx) {
		res.error = "no TLS context";
		return res;
	}
	// The peer certificate must verify; with no CA given, the system's default store is loaded
	// instead.
	SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
	if (ca_pem.empty()) {
		SSL_CTX_set_default_verify_paths(ctx.get());
	} else {
		const auto ca = read_cert(ca_pem);
		if (!ca ||
		    !X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()),
					 ca.get())) {
			res.error = "unreadable CA certificate";
			return res;
		}
	}

	// A negative descriptor counts as a failed connection, with errno as the reason.
	const int fd = connect_loopback(port);
	if (fd < 0) {
		res.error = std::string("connect: ") + strerror(errno);
		return res;
	}
	res.connected = true;
	set_io_timeout(fd);

	Owned<SSL> ssl(SSL_new(ctx.get()));
	in_addr ip{};
	// An IPv4 literal is matched against the certificate's IP names and anything else against DNS
	// names; only a DNS name is sent as SNI, which does not allow IP literals.
	const bool is_ip = inet_pton(AF_INET, host.c_str(), &ip) == 1;
	bool ok = ssl && SSL_set_fd(ssl.get(), fd);
	if (ok && is_ip)
		ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()),
						   host.c_str());
	if (ok && !is_ip)
		ok = SSL_set1_host(ssl.get(), host.c_str()) &&
		     SSL_set_tlsext_host_name(ssl.get(), host.c_str());
	// When the verify result names a certificate error, that reason is reported; otherwise the
	// whole OpenSSL error queue is.
	if (!ok || SSL_connect(ssl.get()) != 1) {
		const long v =
			ssl ? SSL_get_verify_result(ssl.get()) : X509_V_OK;
		res.error = v != X509_V_OK ?
				    std::string("certificate: ") +
					    X509_verify_cert_error_string(v) :
				    "handshake: " + openssl_errors();
		ERR_clear_error();
		close(fd);
		return res;
	}
	res.handshake = true;
	const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
				":" + std::to_string(port) +
				"\r\nConnection: close\r\n\r\n";
	std::string in;
	if (write_all(ssl.get(), req)) {
		char buf[4096];
		// Reads until the server closes or errors, relying on Connection: close instead of
		// Content-Length.
		for (;;) {
			const int n = SSL_read(ssl.get(), buf, sizeof(buf));
			if (n <= 0)
				break;
			in.append(buf, (size_t)n);
		}
	}
	ERR_clear_error();
	close(fd);
	const size_t head_end = in.find("\r\n\r\n");
	// The response must begin with HTTP/1.1 and contain a complete head, else status and body stay
	// unset.
	if (in.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
		res.error = "no HTTP response";
		return res;
	}
	// Offset 9 skips HTTP/1.1 and its space, so HTTP/1.1 404 Not Found gives 404.
	res.status = std::atoi(in.c_str() + 9);
	res.body = in.substr(head_end + 4);
	return res;
}

}  // namespace peers
