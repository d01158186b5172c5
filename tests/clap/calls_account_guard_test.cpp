// Accounts of the real Corvena.clap in the project's host against
// kamailio and a fake registrar on 127.0.0.1, for what a page (or any
// local websocket client) can ask in an odd order or with odd fields:
// an account added within the engine's first second has one user agent,
// so once deleted nothing registers or dials through it; the password
// held by the page's edit goes only to the same account, never to another
// server (the fake registrar sees no digest); a field with a control
// character is refused, nothing stored, nothing sent; an edit whose add
// is refused puts the account back as it was, and a page that closes
// right after its edit's two frames keeps the edited account.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calls_rig.h"
#include "peer_process.h"
#include "peer_registrar.h"

namespace {

using callstest::addsip;
using callstest::CallsRig;
using callstest::deletesip;
using callstest::Json;
using callstest::json_quote;
using namespace std::chrono_literals;

// The stored records' texts by key (marks such as "status" left out)
using StoredTexts = std::map<std::string, std::map<std::string, std::string>>;
StoredTexts stored_texts(const std::string &text)
{
	StoredTexts out;
	auto stored = Json::parse(text);
	if (!stored)
		return {{"?", {{"not JSON", text}}}};
	for (const auto &[key, rec] : stored->members()) {
		auto &texts = out[key];
		for (const auto &[name, value] : rec.members())
			if (value.is_string())
				texts[name] = value.str();
	}
	return out;
}

// A registrar that challenges every REGISTER with 401 and keeps every
// datagram it got, on a UDP port of 127.0.0.1 of its own.
class FakeRegistrar {
public:
	FakeRegistrar()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(static_cast<uint16_t>(ports_[0]));
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ok_ = fd_ >= 0 &&
		      0 == bind(fd_, reinterpret_cast<sockaddr *>(&sa),
				sizeof(sa));
		if (ok_)
			thread_ = std::thread([this] { run(); });
	}
	~FakeRegistrar()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
	}
	bool ok() const { return ok_; }
	std::string domain() const
	{
		return "127.0.0.1:" + std::to_string(ports_[0]);
	}
	std::vector<std::string> received() const
	{
		std::lock_guard<std::mutex> lock(mu_);
		return got_;
	}
	size_t registers() const
	{
		size_t n = 0;
		for (const auto &m : received())
			n += m.rfind("REGISTER ", 0) == 0;
		return n;
	}

private:
	void run()
	{
		char buf[8192];
		while (!stop_) {
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			sockaddr_in from{};
			socklen_t len = sizeof(from);
			const ssize_t n = recvfrom(
				fd_, buf, sizeof(buf), 0,
				reinterpret_cast<sockaddr *>(&from), &len);
			if (n <= 0)
				continue;
			std::string msg(buf, size_t(n));
			{
				std::lock_guard<std::mutex> lock(mu_);
				got_.push_back(msg);
			}
			if (msg.rfind("REGISTER ", 0) != 0)
				continue;
			const std::string reply = challenge(msg);
			(void)sendto(fd_, reply.data(), reply.size(), 0,
				     reinterpret_cast<sockaddr *>(&from), len);
		}
	}
	static std::string challenge(const std::string &req)
	{
		std::string out = "SIP/2.0 401 Unauthorized\r\n";
		size_t pos = 0;
		while (pos < req.size()) {
			size_t end = req.find("\r\n", pos);
			if (end == std::string::npos || end == pos)
				break;
			const std::string line = req.substr(pos, end - pos);
			pos = end + 2;
			for (const char *h :
			     {"Via:", "From:", "Call-ID:", "CSeq:"}) {
				if (strncasecmp(line.c_str(), h, strlen(h)) ==
				    0)
					out += line + "\r\n";
			}
			if (strncasecmp(line.c_str(), "To:", 3) == 0)
				out += line + ";tag=fake\r\n";
		}
		return out + "WWW-Authenticate: Digest realm=\"elsewhere\", "
			     "nonce=\"0123456789abcdef\", algorithm=MD5\r\n"
			     "Content-Length: 0\r\n\r\n";
	}

	peers::PortBlock ports_;
	int fd_ = -1;
	bool ok_ = false;
	std::atomic<bool> stop_{false};
	std::thread thread_;
	mutable std::mutex mu_;
	std::vector<std::string> got_;
};

std::string md5_hex(const std::string &text)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
	static const char hex[] = "0123456789abcdef";
	std::string out;
	for (unsigned i = 0; i < len; ++i) {
		out += hex[md[i] >> 4];
		out += hex[md[i] & 15];
	}
	return out;
}

// The quoted value of name="..." in a header line, "" when missing
std::string auth_param(const std::string &line, const std::string &name)
{
	const size_t at = line.find(" " + name + "=\"");
	if (at == std::string::npos)
		return "";
	const size_t start = at + name.size() + 3;
	return line.substr(start, line.find('"', start) - start);
}

// The digest response of a REGISTER's Authorization had it been made
// with this password, next to the one it carries; both "" without one
std::pair<std::string, std::string> digest(const std::string &msg,
					   const std::string &password)
{
	const size_t at = msg.find("\r\nAuthorization: Digest ");
	if (at == std::string::npos)
		return {};
	const std::string line = msg.substr(at, msg.find("\r\n", at + 2) - at);
	const std::string ha1 =
		md5_hex(auth_param(line, "username") + ":" +
			auth_param(line, "realm") + ":" + password);
	const std::string ha2 = md5_hex("REGISTER:" + auth_param(line, "uri"));
	return {md5_hex(ha1 + ":" + auth_param(line, "nonce") + ":" + ha2),
		auth_param(line, "response")};
}

// The record of user in an accounts object (a push or accounts.json)
Json record_of(const Json &accounts, const std::string &user)
{
	for (const auto &[key, rec] : accounts.members())
		if (rec.get("user").str() == user)
			return rec;
	return Json();
}

auto user_status(const std::string &user, bool want)
{
	return [user, want](const Json &j) {
		const Json rec = record_of(j, user);
		return rec.has("status") &&
		       rec.get("status").type() == Json::Type::kBool &&
		       rec.get("status").boolean() == want;
	};
}

class CallsAccountGuard : public ::testing::Test {
protected:
	peers::Registrar reg{std::vector<peers::SipUser>{
		{"1001", "pw-one-secret"}, {"dave", "A-SECRET"}}};

	std::unique_ptr<CallsRig> rig;
	std::unique_ptr<callstest::Page> page, calls;  // /ws_baresip, /ws_calls

	void SetUp() override { ASSERT_TRUE(reg.start()) << reg.log(); }

	// The plug-in on one track, started with this accounts.json (none
	// when empty), and the page's two sockets
	void start_rig(const std::string &accounts = "")
	{
		rig = std::make_unique<CallsRig>();
		if (!accounts.empty()) {
			ASSERT_TRUE(rig->write("accounts.json", accounts));
		}
		std::string err;
		ASSERT_TRUE(rig->add_tracks(1, &err)) << err;
		page = rig->page("/ws_baresip");
		calls = rig->page("/ws_calls");
		ASSERT_TRUE(page && calls);
	}

	// A REGISTER of user that the registrar saved (not a removal) among
	// the events after the first `seen`
	bool registers_after(const std::string &user, size_t seen)
	{
		return peers::wait_until(
			[&] {
				const auto events = reg.events();
				for (size_t i = seen; i < events.size(); ++i)
					if (events[i].kind ==
						    peers::RegisterEvent::Kind::
							    kSaved &&
					    events[i].user == user &&
					    events[i].expires > 0)
						return true;
				return false;
			},
			20s);
	}

	std::string stored_password(const std::string &user) const
	{
		auto stored = Json::parse(rig->read("accounts.json"));
		if (!stored)
			return "?";
		const Json rec = record_of(*stored, user);
		return rec.has("password") ? rec.get("password").str() : "-";
	}
};

// Added while the engine's start-up run is still to come, then deleted:
// one user agent only, so nothing is left that registers or dials
TEST_F(CallsAccountGuard, AddedInTheFirstSecondThenDeletedLeavesNoUserAgent)
{
	start_rig();
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(user_status("1001", true))) << rig->log();
	// the start-up run is over (it ends with the provisioning request)
	ASSERT_TRUE(rig->wait_log("webapp/account: start provisioning"));
	// Whether the add came before it (the order this test is for) shows
	// in the log: its registration's line stands before the run's. The
	// other order must hold all the same, so it only gets a note.
	const std::string log = rig->log();
	const size_t run = log.find("webapp/account: start provisioning");
	const size_t made = log.find("1001@127.0.0.1: ");
	if (made == std::string::npos || made > run)
		std::cout << "note: the add's registration was logged after "
			     "the start-up run\n";
	ASSERT_TRUE(reg.wait_bindings("1001", 1, 20s)) << reg.log();

	ASSERT_TRUE(page->send(deletesip("1001", reg.domain())));
	ASSERT_TRUE(page->wait_object(
		[](const Json &j) { return j.members().empty(); }));
	EXPECT_TRUE(reg.wait_bindings("1001", 0, 20s)) << reg.log();

	// no user agent at all: a call cannot be placed
	ASSERT_TRUE(calls->flush());
	ASSERT_TRUE(page->send("{\"command\":\"call\",\"dial\":\"1002\","
			       "\"track\":1}"));
	auto closed = calls->wait_callback("CLOSED");
	ASSERT_TRUE(closed) << rig->log();
	EXPECT_EQ("1002: Invalid argument [22]", closed->get("message").str());
	EXPECT_TRUE(reg.bindings("1001").empty());
}

// The same account stored before the start and added again in the first
// second: two records, two user agents, one each; deleting both leaves none
TEST_F(CallsAccountGuard, StoredAndAddedAgainInTheFirstSecondOneEach)
{
	start_rig("{\"0\":{\"user\":\"1001\",\"password\":\"pw-one-"
		  "secret\",\"domain\":" +
		  json_quote(reg.domain()) + "}}");
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	ASSERT_TRUE(rig->wait_log("webapp/account: start provisioning"));
	// both records registered (one user agent each; the engine gives
	// them the same instance, so kamailio keeps one binding)
	ASSERT_TRUE(peers::wait_until(
		[&] {
			std::set<std::string> contacts;
			for (const auto &e : reg.events())
				if (e.kind ==
				    peers::RegisterEvent::Kind::kSaved)
					contacts.insert(e.contact.substr(
						0, e.contact.find('>')));
			return contacts.size() >= 2;
		},
		20s))
		<< reg.log();

	for (int i = 0; i < 2; ++i)
		ASSERT_TRUE(page->send(deletesip("1001", reg.domain())));
	ASSERT_TRUE(page->wait_object(
		[](const Json &j) { return j.members().empty(); }));
	EXPECT_TRUE(reg.wait_bindings("1001", 0, 20s)) << reg.log();
	ASSERT_TRUE(calls->flush());
	ASSERT_TRUE(page->send("{\"command\":\"call\",\"dial\":\"1002\"}"));
	auto closed = calls->wait_callback("CLOSED");
	ASSERT_TRUE(closed) << rig->log();
	EXPECT_EQ("1002: Invalid argument [22]", closed->get("message").str());
}

// The page's edit holds the deleted record's password for the add right
// after it; only an add of the same account gets it.
TEST_F(CallsAccountGuard, HeldPasswordGoesToTheSameAccountOnly)
{
	FakeRegistrar fake;
	ASSERT_TRUE(fake.ok());
	const std::string other = "sip:" + fake.domain();

	struct Case {
		const char *name;
		std::string add;  // the add after "deletesip dave"
		std::string user;
	};
	const std::vector<Case> cases = {
		{"another user at another server",
		 "{\"command\":\"addsip\",\"user\":\"eve\",\"domain\":" +
			 json_quote(fake.domain()) + "}",
		 "eve"},
		{"the same user through another outbound proxy",
		 "{\"command\":\"addsip\",\"user\":\"dave\",\"domain\":" +
			 json_quote(reg.domain()) +
			 ",\"outbound\":" + json_quote(other) + "}",
		 "dave"},
		{"an outbound proxy inside another field's value",
		 "{\"command\":\"addsip\",\"user\":\"dave\",\"domain\":" +
			 json_quote(reg.domain()) + ",\"regint\":" +
			 json_quote("600;outbound=" + other) + "}",
		 "dave"},
		{"a quick user agent through another outbound proxy",
		 "{\"command\":\"addsip\",\"user\":\"dave\",\"domain\":" +
			 json_quote(reg.domain()) +
			 ",\"quick\":" + json_quote("outbound=" + other) + "}",
		 "dave"},
	};

	start_rig();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(
			page->send(addsip("dave", "A-SECRET", reg.domain())));
		ASSERT_TRUE(page->wait_object(user_status("dave", true)))
			<< rig->log();
		const size_t before = fake.registers();
		ASSERT_TRUE(page->flush());
		ASSERT_TRUE(page->send(deletesip("dave", reg.domain(), true)));
		ASSERT_TRUE(page->send(c.add));
		// the registration through the fake one fails (401, no
		// password to answer it with): it is over by then
		ASSERT_TRUE(page->wait_object(user_status(c.user, false)))
			<< rig->log();
		// a quick user agent registers on its own: its REGISTER may
		// still be on its way when the record shows offline
		EXPECT_TRUE(peers::wait_until(
			[&] { return fake.registers() > before; }, 20s))
			<< rig->log();
		// a digest may come (this engine answers a challenge with an
		// empty password), never one made from the held password
		for (const auto &m : fake.received()) {
			const auto [with_held, sent] = digest(m, "A-SECRET");
			EXPECT_TRUE(sent.empty() || sent != with_held) << m;
			// (the same computation gives the digest it did send)
			if (!sent.empty()) {
				EXPECT_EQ(digest(m, "").first, sent) << m;
			}
			EXPECT_EQ(std::string::npos, m.find("A-SECRET"));
		}
		EXPECT_EQ("-", stored_password(c.user));
		ASSERT_TRUE(page->send(
			deletesip(c.user, c.user == "eve" ? fake.domain() :
							    reg.domain())));
	}

	// the page's own edit (another field changed, no new password)
	// keeps it and registers again at its registrar
	ASSERT_TRUE(page->flush());
	ASSERT_TRUE(page->send(addsip("dave", "A-SECRET", reg.domain())));
	ASSERT_TRUE(page->wait_object(user_status("dave", true))) << rig->log();
	const size_t seen = reg.events().size();
	ASSERT_TRUE(page->flush());
	ASSERT_TRUE(page->send(deletesip("dave", reg.domain(), true)));
	ASSERT_TRUE(page->send("{\"command\":\"addsip\",\"user\":\"dave\","
			       "\"domain\":" +
			       json_quote(reg.domain()) +
			       ",\"regint\":\"900\",\"status\":true}"));
	EXPECT_TRUE(reg.wait_event(peers::RegisterEvent::Kind::kSaved, "dave",
				   20s, seen))
		<< reg.log();
	ASSERT_TRUE(page->wait_object([](const Json &j) {
		const Json rec = record_of(j, "dave");
		return rec.get("regint").str() == "900" &&
		       rec.get("status").boolean();
	})) << rig->log();
	EXPECT_EQ("A-SECRET", stored_password("dave"))
		<< rig->read("accounts.json");
	EXPECT_EQ(std::string::npos, rig->log().find("A-SECRET"));
}

// A control character in a field that goes into the account string
// (and so into REGISTER): refused with a line naming the field; nothing
// stored, nothing sent
TEST_F(CallsAccountGuard, ControlCharactersInAccountFieldsAreRefused)
{
	struct Case {
		const char *field;
		std::string extra;  // members after "command"
	};
	const std::string d = json_quote(reg.domain());
	const std::vector<Case> cases = {
		{"user", ",\"user\":\"x\\r\\nX-Injected: yes\\r\\nY\","
			 "\"domain\":" +
				 d},
		{"domain",
		 ",\"user\":\"1001\",\"domain\":\"127.0.0.1\\r\\nX: y\""},
		{"password", ",\"user\":\"1001\",\"domain\":" + d +
				     ",\"password\":\"pw\\u0001x\""},
		{"transport", ",\"user\":\"1001\",\"domain\":" + d +
				      ",\"transport\":\"u\\t\""},
		{"regint", ",\"user\":\"1001\",\"domain\":" + d +
				   ",\"regint\":\"6\\u007f\""},
		{"quick",
		 ",\"user\":\"1001\",\"domain\":" + d + ",\"quick\":\"a\\nb\""},
		{"x\\u000Bkey", ",\"user\":\"1001\",\"domain\":" + d +
					",\"x\\u000bkey\":\"v\""},
	};

	start_rig();
	ASSERT_TRUE(page->wait_object());

	for (const Case &c : cases) {
		SCOPED_TRACE(c.field);
		ASSERT_TRUE(page->flush());
		ASSERT_TRUE(
			page->send("{\"command\":\"addsip\"" + c.extra + "}"));
		auto pushed = page->wait_object();
		ASSERT_TRUE(pushed);
		EXPECT_TRUE(pushed->members().empty()) << c.extra;
		EXPECT_TRUE(rig->wait_log(std::string("webapp/account: the "
						      "account's \"") +
					  c.field +
					  "\" holds a control character; the "
					  "account is refused"))
			<< rig->log();
	}
	EXPECT_FALSE(testutil::exists(rig->file("accounts.json")) &&
		     rig->read("accounts.json") != "{}")
		<< rig->read("accounts.json");

	// a good account after them registers; kamailio got nothing else
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(user_status("1001", true))) << rig->log();
	for (const auto &e : reg.events())
		EXPECT_EQ("1001", e.user) << e.contact;
	EXPECT_EQ(std::string::npos, rig->log().find("X-Injected"));
}

// The page's edit is a "deletesip" marked as an edit's and an "addsip"
// right after it: when
// the add is refused, the deleted record goes back as it was (its key,
// its place in the file, its texts and password), registers again and
// the page hears the refusal
TEST_F(CallsAccountGuard, RefusedEditPutsTheAccountBack)
{
	const std::string d = json_quote(reg.domain());
	struct Case {
		const char *name;
		std::string add;  // the add after "deletesip dave"
	};
	const std::vector<Case> cases = {
		{"the edited field holds a control character",
		 "{\"command\":\"addsip\",\"user\":\"dave\",\"domain\":" + d +
			 ",\"regint\":\"6\\u007f\"}"},
		{"a line break in the new user",
		 "{\"command\":\"addsip\",\"user\":\"dave\\r\\nX: y\","
		 "\"domain\":" +
			 d + "}"},
		{"a control character in a new password",
		 "{\"command\":\"addsip\",\"user\":\"dave\",\"domain\":" + d +
			 ",\"password\":\"new\\u0001\"}"},
	};

	// dave first: put back at the end, the file's order would change
	const std::string original =
		"{\"0\":{\"user\":\"dave\",\"password\":\"A-SECRET\","
		"\"domain\":" +
		d +
		",\"regint\":\"600\"},\"1\":{\"user\":\"1001\",\"password\":"
		"\"pw-one-secret\",\"domain\":" +
		d + "}}";
	start_rig(original);
	ASSERT_TRUE(page->wait_object(user_status("dave", true))) << rig->log();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(page->flush());
		const size_t seen = reg.events().size();
		ASSERT_TRUE(page->send(deletesip("dave", reg.domain(), true)));
		ASSERT_TRUE(page->send(c.add));

		auto refused = page->wait_callback("REFUSED");
		ASSERT_TRUE(refused) << rig->log();
		EXPECT_EQ("Account not changed: a field holds a control "
			  "character; it is kept as it was",
			  refused->get("message").str());
		auto pushed = page->wait_object([](const Json &j) {
			return record_of(j, "dave").is_object();
		});
		ASSERT_TRUE(pushed) << rig->log();
		EXPECT_EQ("600",
			  record_of(*pushed, "dave").get("regint").str());
		EXPECT_FALSE(record_of(*pushed, "dave").has("password"));

		// the file as before: the same records under the same keys,
		// dave's first, with its password
		const std::string stored = rig->read("accounts.json");
		EXPECT_EQ(stored_texts(original), stored_texts(stored));
		EXPECT_LT(stored.find("\"0\":{"), stored.find("\"1\":{"))
			<< stored;

		// its user agent registers again with the stored password
		EXPECT_TRUE(registers_after("dave", seen)) << reg.log();
		ASSERT_TRUE(page->wait_object(user_status("dave", true)))
			<< rig->log();
	}
	EXPECT_EQ(std::string::npos, rig->log().find("A-SECRET"));
}

// The page closes right after its edit: its frames come before the close
// and are all handled, so the account is edited, not lost. A "deletesip"
// alone before a close is the page's Delete button: the account goes.
TEST_F(CallsAccountGuard, PageClosingAfterItsEditKeepsTheAccount)
{
	start_rig();
	ASSERT_TRUE(page->send(addsip("dave", "A-SECRET", reg.domain())));
	ASSERT_TRUE(page->send(addsip("1001", "pw-one-secret", reg.domain())));
	ASSERT_TRUE(page->wait_object(user_status("dave", true))) << rig->log();
	ASSERT_TRUE(page->wait_object(user_status("1001", true))) << rig->log();

	const auto close_after = [&](const std::string &frames) {
		auto ws = webtest::WsClient::open(rig->http_port(),
						  "/ws_baresip");
		return ws &&
		       ws->send_raw(frames +
				    webtest::ws_frame(0x88, "\x03\xe8")) &&
		       ws->wait_eof();
	};

	const size_t seen = reg.events().size();
	ASSERT_TRUE(close_after(
		webtest::ws_frame(0x81, deletesip("dave", reg.domain(), true)) +
		webtest::ws_frame(0x81, "{\"command\":\"addsip\",\"user\":"
					"\"dave\",\"domain\":" +
						json_quote(reg.domain()) +
						",\"regint\":\"900\"}")));
	ASSERT_TRUE(page->wait_object([](const Json &j) {
		return record_of(j, "dave").get("regint").str() == "900";
	})) << rig->log();
	EXPECT_EQ("A-SECRET", stored_password("dave"))
		<< rig->read("accounts.json");
	EXPECT_TRUE(registers_after("dave", seen)) << reg.log();

	ASSERT_TRUE(close_after(
		webtest::ws_frame(0x81, deletesip("1001", reg.domain()))));
	ASSERT_TRUE(page->wait_object([](const Json &j) {
		return !record_of(j, "1001").is_object();
	})) << rig->log();
	EXPECT_EQ(std::string::npos,
		  rig->read("accounts.json").find("pw-one-secret"))
		<< rig->read("accounts.json");
	EXPECT_TRUE(reg.wait_bindings("1001", 0, 20s)) << reg.log();
}

}  // namespace
