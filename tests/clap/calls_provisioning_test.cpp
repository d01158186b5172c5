// Provisioning of the service account through the test-only build of the
// plug-in (Corvena-testca.clap, whose certificate list holds a root made
// at build time) against a local HTTPS server on 127.0.0.1 with a
// certificate from that root: the request, the reply's cases, the
// service account replacing the old ones and becoming current, the
// UPDATE notice; a server whose certificate does not chain is refused,
// and the product's own plug-in refuses the test server too.
#include <gtest/gtest.h>

#include <string>

#include "calls_rig.h"
#include "peer_https.h"
#include "peer_registrar.h"

namespace {

using callstest::CallsRig;
using callstest::Json;
using callstest::json_quote;
using callstest::Page;
using namespace std::chrono_literals;

constexpr char kUuid[] = "0f3c2a4e-8d1b-4c5a-9e7f-123456789abc";
constexpr char kServiceDomain[] = "sip.helvane.com";
// The UUID is written to the rig's "uuid" file in start() and also ends kPath, so the request the
// plug-in makes can be checked against the one path the server answers.
const std::string kPath = std::string("/api/v1/provisioning/") + kUuid;

peers::TestPki build_time_pki()
{
	// The certificate and key come from the files named by CORVENA_TESTCA_CERT and
	// CORVENA_TESTCA_KEY, so a kTrusted server presents a certificate from the root the test build
	// of the plug-in carries.
	return peers::TestPki(testutil::read_file(CORVENA_TESTCA_CERT),
			      testutil::read_file(CORVENA_TESTCA_KEY));
}

// The record of a user in the accounts object, or null
const Json *record_of(const Json &accounts, const std::string &user)
{
	// Matches on the record's "user" field, not on its key ("0", "1", ...), and returns the first
	// match; tests use the null result to prove a user is gone.
	for (const auto &[key, rec] : accounts.members())
		if (rec.get("user").str() == user)
			return &rec;
	return nullptr;
}

class CallsProvisioning : public ::testing::Test {
protected:
	// The registrar knows both svc and 1001, so the service account and the kept account 1001 can
	// both register through it.
	peers::Registrar reg{std::vector<peers::SipUser>{{"svc", "pw-svc"},
							 {"1001", "pw-1001"}}};
	peers::TestPki pki = build_time_pki();
	std::unique_ptr<peers::HttpsServer> server;
	std::unique_ptr<CallsRig> rig;

	void SetUp() override { ASSERT_TRUE(reg.start()) << reg.log(); }

	void serve(peers::HttpReply reply,
		   peers::HttpsServer::Identity id =
			   peers::HttpsServer::Identity::kTrusted)
	{
		// serve() must run before start(), since start() reads server->port(); calling it again
		// replaces the earlier server.
		server = std::make_unique<peers::HttpsServer>(pki, id);
		server->reply(kPath, std::move(reply));
		ASSERT_TRUE(server->start());
	}

	void start(const std::string &accounts_json = "",
		   const char *clap = CORVENA_TESTCA_CLAP_PATH)
	{
		rig = std::make_unique<CallsRig>(callstest::RigOptions{
			.provisioning_host =
				"127.0.0.1:" + std::to_string(server->port()),
			.clap_path = clap});
		rig->write("uuid", kUuid);
		// An empty string writes no accounts.json, so the plug-in starts with whatever it has by
		// default.
		if (!accounts_json.empty())
			rig->write("accounts.json", accounts_json);
		std::string err;
		ASSERT_TRUE(rig->add_tracks(1, &err)) << err;
	}

	// The service's account as a reply: registered through the test's
	// registrar, which it reaches as its outbound proxy (no name is looked
	// up)
	std::string service_reply(const std::string &extra = "") const
	{
		// For example, with extra ",\"update\":\"v1\"" the result is
		// {"user":"svc",...,"outbound":"sip:<domain>","update":"v1"}; extra goes in before the
		// closing brace, so it must begin with a comma.
		return "{\"user\":\"svc\",\"password\":\"pw-svc\",\"domain\":"
		       "\"" +
		       std::string(kServiceDomain) +
		       "\",\"outbound\":\"sip:" + reg.domain() + "\"" + extra +
		       "}";
	}
};

TEST_F(CallsProvisioning, ServiceAccountReplacesTheOldOnesAndBecomesCurrent)
{
	// The JSON sits between lines of plain text, and the test still expects provisioning to
	// succeed.
	serve({200, "Welcome.\n" + service_reply() + "\nBye."});
	// old is on the service domain and older on the same domain with :443; both must be deleted,
	// while 1001 on the registrar's domain is kept.
	const std::string old =
		"{\"0\":{\"user\":\"old\",\"password\":\"x\",\"domain\":\"sip."
		"helvane.com\",\"regint\":\"0\"},"
		"\"1\":{\"user\":\"1001\",\"password\":\"pw-1001\","
		"\"domain\":" +
		json_quote(reg.domain()) +
		"},"
		"\"2\":{\"user\":\"older\",\"password\":\"y\",\"domain\":\"sip."
		"helvane.com:443\",\"regint\":\"0\"}}";
	start(old);

	// the request: the installation's UUID, the version and the type
	ASSERT_TRUE(server->wait_requests(1, 30s)) << rig->log();
	const auto req = server->requests()[0];
	EXPECT_EQ("GET", req.method);
	EXPECT_EQ(kPath, req.path);
	EXPECT_EQ("version=v26.11.1-stable&type=plugin", req.query);

	auto page = rig->page("/ws_baresip");
	ASSERT_TRUE(page);
	auto done = page->wait_object([](const Json &j) {
		const Json *svc = record_of(j, "svc");
		return svc && svc->get("status").boolean() &&
		       svc->get("current").boolean();
	});
	ASSERT_TRUE(done) << rig->log();
	EXPECT_FALSE(record_of(*done, "old"));
	EXPECT_FALSE(record_of(*done, "older"));
	ASSERT_TRUE(record_of(*done, "1001"));
	// The kept account stays but loses the current mark; it carries no "current" key at all.
	EXPECT_FALSE(record_of(*done, "1001")->has("current"));
	EXPECT_TRUE(
		reg.wait_event(peers::RegisterEvent::Kind::kSaved, "svc", 20s));

	auto stored = Json::parse(rig->read("accounts.json"));
	ASSERT_TRUE(stored);
	ASSERT_TRUE(record_of(*stored, "svc"));
	EXPECT_EQ("pw-svc", record_of(*stored, "svc")->get("password").str());
	EXPECT_FALSE(record_of(*stored, "old"));

	const std::string log = rig->log();
	EXPECT_EQ(1, testutil::count_of(
			     log, "webapp/account: start provisioning\n"));
	EXPECT_EQ(1,
		  testutil::count_of(log, "webapp/account: add user: svc\n"));
	EXPECT_EQ(1, testutil::count_of(log, "webapp/account: delete user "
					     "sip:old@sip.helvane.com\n"));
	EXPECT_EQ(1,
		  testutil::count_of(log, "webapp/account: delete user "
					  "sip:older@sip.helvane.com:443\n"));
	// The service password must not appear anywhere in the log, even though the account is added
	// and stored.
	EXPECT_EQ(std::string::npos, log.find("pw-svc"));
}

TEST_F(CallsProvisioning, UpdateNoticeEightSecondsLaterWithItsVersionEscaped)
{
	serve({200, service_reply(",\"update\":\"v27 \\\"beta\\\" \\\\ 1\"")});
	start();
	auto page = rig->page("/ws_baresip");
	ASSERT_TRUE(page);
	auto update = page->wait_callback("UPDATE", 40);
	ASSERT_TRUE(update) << rig->log();
	EXPECT_EQ("v27 \"beta\" \\ 1", update->get("version").str());
	// the fixed layout of the notice
	bool layout = false;
	// rfind with position 0 only matches at the start, so this is a prefix test; the size check
	// keeps compare() inside the text before it reads the closing tab-tab-tab-brace.
	for (const auto &t : page->texts())
		layout |= t.rfind("{\t\t\t\"callback\": "
				  "\"UPDATE\",\t\t\t\"version\": \"",
				  0) == 0 &&
			  t.size() > 4 &&
			  t.compare(t.size() - 4, 4, "\t\t\t}") == 0;
	EXPECT_TRUE(layout);
	// "update" is never stored
	auto stored = Json::parse(rig->read("accounts.json"));
	ASSERT_TRUE(stored && record_of(*stored, "svc"));
	EXPECT_FALSE(record_of(*stored, "svc")->has("update"));
}

TEST_F(CallsProvisioning, AReplyWithoutDomainRemovesTheServiceAccounts)
{
	// A reply with a user but no domain still logs "add user", yet the old account is deleted and
	// the stored object ends up empty.
	serve({200, "{\"user\":\"svc\"}"});
	start("{\"0\":{\"user\":\"old\",\"password\":\"x\",\"domain\":\"sip."
	      "helvane.com\",\"regint\":\"0\"}}");
	ASSERT_TRUE(rig->wait_log("webapp/account: add user: svc\n"))
		<< rig->log();
	ASSERT_TRUE(rig->wait_log(
		"webapp/account: delete user sip:old@sip.helvane.com\n"));
	EXPECT_TRUE(webtest::eventually(
		[&] { return rig->read("accounts.json") == "{}"; }));
}

TEST_F(CallsProvisioning, StatusOtherThan200IsAWarning)
{
	serve({500, "oops", "text/plain"});
	const std::string old =
		"{\"0\":{\"user\":\"old\",\"password\":\"x\",\"domain\":\"sip."
		"helvane.com\",\"regint\":\"0\"}}";
	start(old);
	ASSERT_TRUE(rig->wait_log("WARN  webapp/account: provisioning failed: "
				  "500 Internal Server Error\n"))
		<< rig->log();
	// The stored file must be unchanged byte for byte after a non-200 reply.
	EXPECT_EQ(old, rig->read("accounts.json"));
	EXPECT_EQ(0, testutil::count_of(rig->log(), "add user"));
}

TEST_F(CallsProvisioning, ACertificateThatDoesNotChainIsRefused)
{
	// The untrusted identity makes the handshake fail, so the server records no request at all.
	serve({200, service_reply()}, peers::HttpsServer::Identity::kUntrusted);
	start();
	ASSERT_TRUE(
		rig->wait_log("WARN  webapp/account: provisioning failed ("))
		<< rig->log();
	EXPECT_TRUE(server->wait_failed_handshakes(1, 20s));
	EXPECT_TRUE(server->requests().empty());
	EXPECT_EQ(0, testutil::count_of(rig->log(), "add user"));
}

TEST_F(CallsProvisioning, TheProductsListDoesNotTrustTheTestRoot)
{
	serve({200, service_reply()});
	// This is the same trusted server as in the other tests, but the product plug-in's certificate
	// list lacks the test root.
	start("", CORVENA_CLAP_PATH);
	ASSERT_TRUE(
		rig->wait_log("WARN  webapp/account: provisioning failed ("))
		<< rig->log();
	EXPECT_TRUE(server->wait_failed_handshakes(1, 20s));
	EXPECT_TRUE(server->requests().empty());
}

}  // namespace
