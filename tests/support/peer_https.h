// A local HTTPS server on 127.0.0.1 with certificates made at test time.
//
//   peers::TestPki pki;                     // fresh keys and certificates
//   peers::HttpsServer server(pki);         // presents the trusted one
//   server.reply("/provision", {200, R"({"domain":"x"})"});
//   ASSERT_TRUE(server.start());
//   ... a client trusting pki.ca_pem() gets
//       https://127.0.0.1:PORT/provision?...
//   ASSERT_TRUE(server.wait_requests(1, 20s));
//   EXPECT_EQ("GET", server.requests()[0].method);
//
//   peers::HttpsServer rogue(pki, peers::HttpsServer::Identity::kUntrusted);
//   ... the same client is refused; rogue.wait_failed_handshakes(1, 20s)
//
// TestPki holds two unrelated certificate authorities, each with a server
// certificate for 127.0.0.1 (IP and DNS subject alternative names, plus
// "localhost"): the test CA (ca_pem(), the one a test-only certificate
// list holds) and an untrusted one that nothing trusts. Keys are ECDSA
// P-256; certificates are valid from an hour ago for two days.
// ca_list_text() gives the test CA in the layout of the plug-in's
// built-in list (a name, a line of "=", a fingerprint line, the PEM), so
// it can be handed to the list loader or written where a test-only build
// of the list reads it. TestPki(dir) writes every PEM into dir as well.
// TestPki(ca_cert_pem, ca_key_pem) keeps a CA made elsewhere (say at build
// time, for a certificate list compiled into a test build) and makes only
// the server certificates anew, the trusted one signed by that CA.
//
// The server answers one connection at a time on its own thread; each
// request is read whole (headers, Content-Length body), recorded, and
// answered with the reply set for its path (without the query), or with
// the default reply (404 unless set); then the connection closes.
// Handshakes that fail (the client refused the certificate) are counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer_process.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace peers {

class TestPki {
public:
	TestPki();
	explicit TestPki(
		const std::string &dir);  // also writes the PEM files there
	TestPki(const std::string &ca_cert_pem, const std::string &ca_key_pem);

	const std::string &ca_pem() const { return ca_cert_; }
	const std::string &ca_key_pem() const { return ca_key_; }
	const std::string &server_cert_pem() const { return server_cert_; }
	const std::string &server_key_pem() const { return server_key_; }
	const std::string &untrusted_ca_pem() const { return other_ca_cert_; }
	const std::string &untrusted_cert_pem() const { return other_cert_; }
	const std::string &untrusted_key_pem() const { return other_key_; }
	std::string ca_list_text() const;

private:
	void make_servers(X509 *ca, EVP_PKEY *ca_key);

	std::string ca_cert_, ca_key_, server_cert_, server_key_;
	std::string other_ca_cert_, other_cert_, other_key_;
};

struct HttpReply {
	int status = 200;
	std::string body;
	std::string content_type = "application/json";
	std::vector<std::pair<std::string, std::string>>
		headers{};  // extra headers
};

struct HttpRequest {
	std::string method;  // "GET"
	std::string target;  // "/path?query" as sent
	std::string path;    // "/path"
	std::string query;   // "a=1&b=2" (without "?"), raw
	std::vector<std::pair<std::string, std::string>> headers;
	std::string body;
	std::string
	query_param(const std::string &name) const;  // raw value, "" if absent
	std::string header(const std::string &name) const;  // case-insensitive
};

class HttpsServer {
public:
	enum class Identity { kTrusted, kUntrusted };

	explicit HttpsServer(const TestPki &pki,
			     Identity identity = Identity::kTrusted);
	~HttpsServer();
	HttpsServer(const HttpsServer &) = delete;
	HttpsServer &operator=(const HttpsServer &) = delete;

	void reply(const std::string &path, HttpReply r);
	void default_reply(HttpReply r);

	// Listens on a free port of 127.0.0.1 (chosen by the system).
	bool start();
	void stop();
	int port() const { return port_; }
	std::string base_url() const
	{
		return "https://127.0.0.1:" + std::to_string(port_);
	}

	std::vector<HttpRequest> requests() const;
	bool wait_requests(size_t count, Millis timeout) const;
	size_t failed_handshakes() const { return failed_handshakes_.load(); }
	bool wait_failed_handshakes(size_t count, Millis timeout) const;

private:
	void serve();
	void handle(int fd);
	HttpReply reply_for(const std::string &path);

	struct Tls;
	std::unique_ptr<Tls> tls_;
	int listen_fd_ = -1;
	int stop_fd_ = -1;
	int port_ = 0;
	std::thread thread_;
	mutable std::mutex lock_;
	std::map<std::string, HttpReply> replies_;
	HttpReply default_{404, "not found", "text/plain", {}};
	std::vector<HttpRequest> requests_;
	std::atomic<size_t> failed_handshakes_{0};
};

// A plain HTTPS GET (HTTP/1.1, Connection: close) for tests of the server
// itself: it trusts exactly `ca_pem` (empty: the system's CA store) and
// checks the certificate's name against `host`.
struct HttpsResult {
	bool connected = false;  // TCP connection made
	bool handshake = false;  // TLS handshake and certificate check passed
	std::string error;       // why not
	int status = 0;
	std::string body;
};
HttpsResult https_get(int port, const std::string &target,
		      const std::string &ca_pem,
		      const std::string &host = "127.0.0.1");

}  // namespace peers
