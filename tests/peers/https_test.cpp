// The local HTTPS server and its test PKI: a client that trusts the test
// CA gets the canned replies and its requests are recorded; a client that
// does not trust it, or a server whose certificate does not chain to it,
// is refused.
#include <gtest/gtest.h>

#include "peer_https.h"
#include "testutil.h"

namespace {

using namespace peers;

TEST(HttpsServer, TrustingClientGetsCannedRepliesAndRequestsAreRecorded)
{
	TestPki pki;
	HttpsServer server(pki);
	// Maps a path to a canned status and body; the optional third field sets the content type.
	server.reply("/provision", {200, R"({"domain":"sip.example"})"});
	server.reply("/broken", {500, "oops", "text/plain"});
	ASSERT_TRUE(server.start());

	// The query is recorded verbatim: the escaped space stays as %20 in both query and
	// query_param.
	const auto ok =
		https_get(server.port(), "/provision?version=1.2&user=a%20b",
			  pki.ca_pem());
	ASSERT_TRUE(ok.handshake) << ok.error;
	EXPECT_EQ(200, ok.status);
	EXPECT_EQ(R"({"domain":"sip.example"})", ok.body);

	const auto err = https_get(server.port(), "/broken", pki.ca_pem());
	EXPECT_EQ(500, err.status);
	EXPECT_EQ("oops", err.body);
	const auto missing =
		https_get(server.port(), "/elsewhere?x", pki.ca_pem());
	EXPECT_EQ(404, missing.status);

	// Requests are recorded by the server apart from the client's return, so all three are waited
	// for before being read.
	ASSERT_TRUE(server.wait_requests(3, 20s));
	const auto reqs = server.requests();
	ASSERT_EQ(3u, reqs.size());
	EXPECT_EQ("GET", reqs[0].method);
	EXPECT_EQ("/provision", reqs[0].path);
	EXPECT_EQ("version=1.2&user=a%20b", reqs[0].query);
	EXPECT_EQ("1.2", reqs[0].query_param("version"));
	EXPECT_EQ("a%20b", reqs[0].query_param("user"));
	EXPECT_EQ("", reqs[0].query_param("absent"));
	// Header lookup ignores case, since the client sends Host.
	EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()),
		  reqs[0].header("HOST"));
	// The target keeps the path as sent; a bare "?x" gives the query "x".
	EXPECT_EQ("/broken", reqs[1].target);
	EXPECT_EQ("x", reqs[2].query);
	EXPECT_EQ(0u, server.failed_handshakes());

	// the default reply can be changed, and later replies follow
	server.default_reply({204, ""});
	// Paths with no canned reply, which got 404 before, now get the new default.
	EXPECT_EQ(204, https_get(server.port(), "/other", pki.ca_pem()).status);
}

TEST(HttpsServer, ClientWithoutTheTestCaIsRefused)
{
	TestPki pki;
	HttpsServer server(pki);
	ASSERT_TRUE(server.start());
	const auto r =
		https_get(server.port(), "/", "");  // the system's CAs only
	EXPECT_TRUE(r.connected);
	EXPECT_FALSE(r.handshake);
	EXPECT_NE(std::string::npos, r.error.find("certificate")) << r.error;
	EXPECT_TRUE(server.wait_failed_handshakes(1, 20s));
	EXPECT_TRUE(server.requests().empty());
}

TEST(HttpsServer, CertificateThatDoesNotChainIsRefused)
{
	TestPki pki;
	// Serves a certificate from a different root than the test CA.
	HttpsServer rogue(pki, HttpsServer::Identity::kUntrusted);
	ASSERT_TRUE(rogue.start());
	const auto r = https_get(rogue.port(), "/", pki.ca_pem());
	EXPECT_FALSE(r.handshake);
	EXPECT_NE(std::string::npos, r.error.find("certificate")) << r.error;
	EXPECT_TRUE(rogue.wait_failed_handshakes(1, 20s));
	EXPECT_TRUE(rogue.requests().empty());
	// the same server is fine for a client that trusts its own root
	EXPECT_TRUE(
		https_get(rogue.port(), "/", pki.untrusted_ca_pem()).handshake);
}

TEST(HttpsServer, CertificateNamesTheLoopbackAddressOnly)
{
	TestPki pki;
	HttpsServer server(pki);
	ASSERT_TRUE(server.start());
	// The fourth argument is the name checked against the certificate: both loopback names pass,
	// any other fails with a name mismatch.
	EXPECT_TRUE(https_get(server.port(), "/", pki.ca_pem(), "127.0.0.1")
			    .handshake);
	EXPECT_TRUE(https_get(server.port(), "/", pki.ca_pem(), "localhost")
			    .handshake);
	const auto other = https_get(server.port(), "/", pki.ca_pem(),
				     "provisioning.invalid");
	EXPECT_FALSE(other.handshake);
	EXPECT_NE(std::string::npos, other.error.find("mismatch"))
		<< other.error;
}

TEST(TestPki, KeepsACaMadeElsewhere)
{
	TestPki first;
	// Built from the first CA's certificate and key: same CA, a new server certificate that still
	// chains to it.
	TestPki second(first.ca_pem(), first.ca_key_pem());
	EXPECT_EQ(first.ca_pem(), second.ca_pem());
	EXPECT_NE(first.server_cert_pem(), second.server_cert_pem());
	HttpsServer server(second);
	ASSERT_TRUE(server.start());
	EXPECT_TRUE(https_get(server.port(), "/", first.ca_pem()).handshake);
	// A key that does not match the CA certificate makes the constructor throw.
	EXPECT_THROW(TestPki(first.ca_pem(), second.server_key_pem()),
		     std::runtime_error);
}

TEST(TestPki, FilesAndListTextHoldTheCa)
{
	testutil::TempDir tmp("corvena-pki");
	// Given a directory, the PKI writes its PEM files and the CA list there.
	TestPki pki(tmp.path());
	EXPECT_EQ(pki.ca_pem(), testutil::read_file(tmp / "ca.pem"));
	EXPECT_EQ(pki.ca_key_pem(), testutil::read_file(tmp / "ca.key"));
	EXPECT_EQ(pki.server_key_pem(),
		  testutil::read_file(tmp / "server.key"));
	const std::string list = testutil::read_file(tmp / "ca-list.txt");
	EXPECT_EQ(list, pki.ca_list_text());
	// The list holds exactly one certificate, the test CA, with a SHA-256 fingerprint comment.
	EXPECT_EQ(1, testutil::count_of(list, "-----BEGIN CERTIFICATE-----"));
	EXPECT_NE(std::string::npos, list.find(pki.ca_pem()));
	EXPECT_NE(std::string::npos, list.find("# Fingerprint (SHA-256): "));
	EXPECT_NE(pki.ca_pem(), pki.untrusted_ca_pem());
	// every run makes new keys
	TestPki again;
	EXPECT_NE(pki.ca_pem(), again.ca_pem());
}

}  // namespace
