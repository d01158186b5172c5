// Accounts of the real Corvena.clap in the project's host against a real
// registrar (kamailio with digest authentication) on 127.0.0.1: an account
// added by the page registers, a wrong password fails, a deleted one is
// unregistered, a stored one registers after a restart, an edit without a
// new password keeps the stored one; accounts.json is private and never
// silently replaced; no password reaches a page or the log, the SIP trace
// included.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "calls_rig.h"
#include "peer_registrar.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::deletesip;
using callstest::Json;
using callstest::Page;
using namespace std::chrono_literals;

// The accounts object's record under key with status `want`
auto status_is(const std::string &key, bool want)
{
	return [key, want](const Json &j) {
		const Json &rec = j.get(key);
		return rec.is_object() && rec.has("status") &&
		       rec.get("status").type() == Json::Type::kBool &&
		       rec.get("status").boolean() == want;
	};
}

class CallsAccounts : public ::testing::Test {
protected:
	peers::Registrar reg{std::vector<peers::SipUser>{
		{"1001", "pw-one-secret"}, {"1002", "pw-two-secret"}}};
	CallsRig rig;

	void SetUp() override
	{
		ASSERT_TRUE(reg.start()) << reg.log();
		std::string err;
		ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
		ASSERT_NE(0, rig.http_port()) << rig.log();
	}

	// No password of the table, nor a wrong one tried, stands in the log
	void expect_no_password_in_log()
	{
		const std::string log = rig.log();
		for (const char *pw :
		     {"pw-one-secret", "pw-two-secret", "wrong-secret"})
			EXPECT_EQ(std::string::npos, log.find(pw)) << pw;
	}
};

TEST_F(CallsAccounts, AddedRegisteredFailedAndDeleted)
{
	// the SIP trace on: every REGISTER with its credentials goes to the log
	auto options = rig.page("/ws_options");
	ASSERT_TRUE(options);
	ASSERT_TRUE(options->send("{\"key\":\"verbose\",\"value\":\"true\"}"));
	ASSERT_TRUE(rig.wait_log(
		"webapp/option: verbose logging (SIP trace) enabled"));

	auto page = rig.page("/ws_baresip");
	ASSERT_TRUE(page);
	auto first = page->wait_object();
	ASSERT_TRUE(first);
	EXPECT_TRUE(first->members().empty());

	// added: stored at once, then online with the registration
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	auto added =
		page->wait_object([](const Json &j) { return j.has("0"); });
	ASSERT_TRUE(added);
	EXPECT_EQ("1001", added->get("0").get("user").str());
	EXPECT_FALSE(added->get("0").has("command"));
	ASSERT_TRUE(page->wait_object(status_is("0", true))) << rig.log();
	EXPECT_TRUE(reg.wait_event(peers::RegisterEvent::Kind::kSaved, "1001",
				   20s));
	EXPECT_EQ(1u, reg.bindings("1001").size());

	// the file is private and holds the record as the page sent it
	struct stat st {};
	ASSERT_EQ(0, stat(rig.file("accounts.json").c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	auto stored = Json::parse(rig.read("accounts.json"));
	ASSERT_TRUE(stored);
	EXPECT_EQ("pw-one-secret", stored->get("0").get("password").str());

	// a wrong password: REGISTER_FAIL, "status" false, a warning
	ASSERT_TRUE(page->send(addsip("1002", "wrong-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(status_is("1", false))) << rig.log();
	EXPECT_TRUE(rig.wait_log(
		"WARN  webapp: Register Fail: " + reg.aor("1002") + "\n"));
	EXPECT_TRUE(reg.bindings("1002").empty());

	// the trace showed the REGISTERs, their credentials masked
	EXPECT_TRUE(rig.wait_log("Authorization: [masked]"));

	// deleted: unregistered at the registrar, gone from the object
	ASSERT_TRUE(page->send(deletesip("1001", reg.domain())));
	auto after = page->wait_object(
		[](const Json &j) { return !j.has("0") && j.has("1"); });
	ASSERT_TRUE(after);
	EXPECT_TRUE(reg.wait_bindings("1001", 0, 20s));
	EXPECT_TRUE(rig.wait_log("webapp/account: delete user " +
				 reg.aor("1001") + "\n"));
	EXPECT_TRUE(rig.wait_log("delete executed\n"));

	expect_no_password_in_log();
}

// The record of user with this status, under any key
auto user_status_is(const std::string &user, bool want)
{
	return [user, want](const Json &j) {
		for (const auto &[key, rec] : j.members())
			if (rec.is_object() && rec.get("user").str() == user &&
			    rec.get("status").type() == Json::Type::kBool &&
			    rec.get("status").boolean() == want)
				return true;
		return false;
	};
}

TEST_F(CallsAccounts, PagesNeverGetAPasswordAndAnEditKeepsIt)
{
	auto page = rig.page("/ws_baresip");
	ASSERT_TRUE(page);
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(user_status_is("1001", true)))
		<< rig.log();
	const auto stored_password = [this] {
		auto stored = Json::parse(rig.read("accounts.json"));
		return stored ? stored->get("0").get("password").str() : "";
	};

	// the page's edit without a new password: the delete, then the record
	// as it was pushed; the stored password registers again
	const std::string del = deletesip("1001", reg.domain(), true);
	size_t seen = reg.events().size();
	ASSERT_TRUE(page->flush());
	ASSERT_TRUE(page->send(del));
	ASSERT_TRUE(page->send("{\"command\":\"addsip\",\"user\":\"1001\","
			       "\"domain\":" +
			       callstest::json_quote(reg.domain()) +
			       ",\"status\":true}"));
	EXPECT_TRUE(reg.wait_event(peers::RegisterEvent::Kind::kSaved, "1001",
				   20s, seen))
		<< reg.log();
	ASSERT_TRUE(page->wait_object(user_status_is("1001", true)))
		<< rig.log();
	EXPECT_EQ("pw-one-secret", stored_password());

	// with a new (wrong) one: it replaces the stored one
	ASSERT_TRUE(page->flush());
	ASSERT_TRUE(page->send(del));
	ASSERT_TRUE(page->send(addsip("1001", "wrong-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(user_status_is("1001", false)))
		<< rig.log();
	EXPECT_EQ("wrong-secret", stored_password());

	// neither this page nor a new one ever got a password
	auto other = rig.page("/ws_baresip");
	ASSERT_TRUE(other);
	ASSERT_TRUE(
		other->wait_object([](const Json &j) { return j.has("0"); }));
	ASSERT_TRUE(page->drain());
	for (const Page *p : {&*page, &*other})
		for (const std::string &t : p->texts()) {
			EXPECT_EQ(std::string::npos, t.find("\"password\""))
				<< t;
			EXPECT_EQ(std::string::npos, t.find("secret")) << t;
		}
	expect_no_password_in_log();
}

TEST_F(CallsAccounts, AStoredAccountRegistersAfterARestart)
{
	auto page = rig.page("/ws_baresip");
	ASSERT_TRUE(page);
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain(),
				      ",\"regint\":\"600\"")));
	ASSERT_TRUE(page->wait_object(status_is("0", true))) << rig.log();
	const size_t saved = reg.events().size();
	page.reset();

	// the last instance goes: the engine stops and the file is written
	rig.remove_all();
	auto stored = Json::parse(rig.read("accounts.json"));
	ASSERT_TRUE(stored);
	EXPECT_EQ("600", stored->get("0").get("regint").str());

	std::string err;
	ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
	auto again = rig.page("/ws_baresip");
	ASSERT_TRUE(again);
	// registered anew by the start-up run
	EXPECT_TRUE(reg.wait_event(peers::RegisterEvent::Kind::kSaved, "1001",
				   20s, saved));
	ASSERT_TRUE(again->wait_object(status_is("0", true))) << rig.log();
	EXPECT_EQ(1, testutil::count_of(rig.log(), "webapp/account: init\n"));
	expect_no_password_in_log();
}

TEST_F(CallsAccounts, AnUnreadableAccountsFileIsKeptAside)
{
	rig.remove_all();
	const std::string junk = "{\"0\":{\"user\":\"1001\",\"password\":\"pw-"
				 "one-secret\"";  // cut off
	ASSERT_TRUE(rig.write("accounts.json", junk));

	std::string err;
	ASSERT_TRUE(rig.add_tracks(1, &err)) << err;
	auto page = rig.page("/ws_baresip");
	ASSERT_TRUE(page);
	auto first = page->wait_object();
	ASSERT_TRUE(first);
	EXPECT_TRUE(first->members().empty());
	// nothing written yet: the broken file stays where it is
	EXPECT_EQ(junk, rig.read("accounts.json"));

	ASSERT_TRUE(page->send(addsip("1002", "pw-two-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(status_is("0", true))) << rig.log();
	EXPECT_EQ(junk, rig.read("accounts.json.broken"));
	auto now = Json::parse(rig.read("accounts.json"));
	ASSERT_TRUE(now);
	EXPECT_EQ("1002", now->get("0").get("user").str());
	EXPECT_TRUE(rig.wait_log("did not load; kept as"));
}

TEST_F(CallsAccounts, CurrentAccountChosenByThePage)
{
	auto page = rig.page("/ws_baresip");
	ASSERT_TRUE(page);
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(status_is("0", true)));
	ASSERT_TRUE(page->send(addsip("1002", "pw-two-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(status_is("1", true)));

	const std::string aor2 = reg.aor("1002").substr(4);  // without "sip:"
	ASSERT_TRUE(page->send("{\"command\":\"uagcurrent\",\"aor\":" +
			       callstest::json_quote(aor2) + "}"));
	auto marked = page->wait_object([](const Json &j) {
		return j.get("1").get("current").boolean();
	});
	ASSERT_TRUE(marked);
	EXPECT_FALSE(marked->get("0").has("current"));

	// an address nobody has: the oldest user agent is current again
	ASSERT_TRUE(page->send(
		"{\"command\":\"uagcurrent\",\"aor\":\"nobody@nowhere\"}"));
	auto back = page->wait_object([](const Json &j) {
		return j.get("0").get("current").boolean();
	});
	ASSERT_TRUE(back);
	EXPECT_FALSE(back->get("1").has("current"));

	// without "aor" nothing happens: the next push is the delete's
	ASSERT_TRUE(page->flush());
	ASSERT_TRUE(page->send("{\"command\":\"uagcurrent\"}"));
	ASSERT_TRUE(page->send(deletesip("nobody", "x")));
	auto next = page->wait_object();
	ASSERT_TRUE(next);
	EXPECT_TRUE(next->get("0").get("current").boolean());
	EXPECT_EQ(2u, next->members().size());
}

}  // namespace
