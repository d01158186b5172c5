// What the page is sent is valid UTF-8, whatever bytes the texts behind
// it hold, through the real Corvena.clap in the project's host over raw
// sockets: an account stored in Latin-1 or added by a frame with a raw
// byte reaches /ws_baresip with U+FFFD where the bad bytes were (a
// browser closes a socket on a text frame that is not UTF-8), while
// accounts.json and the REGISTER sent to the SIP server keep the bytes as
// they were; contacts and options files with such bytes load with them
// replaced and are never set aside.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"
#include "web_rig_fixture.h"

namespace {

using testutil::valid_utf8;
using webtest::WsClient;
using webtest::WsFrame;

const std::string kFffd = "\xef\xbf\xbd";

// A UDP socket of 127.0.0.1 standing for the account's SIP server: it
// keeps what arrives and answers nothing
class SipCatcher {
public:
	SipCatcher()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		if (fd_ >= 0 &&
		    0 == bind(fd_, reinterpret_cast<sockaddr *>(&sa),
			      sizeof(sa)) &&
		    0 == getsockname(fd_, reinterpret_cast<sockaddr *>(&sa),
				     &len))
			port_ = ntohs(sa.sin_port);
	}
	~SipCatcher()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	std::string domain() const
	{
		return "127.0.0.1:" + std::to_string(port_);
	}
	// The first datagram that starts with `start`, or "" when none came
	// before a generous deadline
	std::string wait_for(const std::string &start)
	{
		const auto end = std::chrono::steady_clock::now() +
				 std::chrono::seconds(20);
		char buf[65536];
		while (std::chrono::steady_clock::now() < end) {
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 200) <= 0)
				continue;
			const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
			if (n > 0 &&
			    std::string(buf, size_t(n)).rfind(start, 0) == 0)
				return std::string(buf, size_t(n));
		}
		return "";
	}

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

class WebUtf8 : public webtest::WebRigTest {
protected:
	// The next text frame whose payload holds `what`; "" when none came
	static std::string text_with(WsClient &c, const std::string &what)
	{
		WsFrame f;
		if (!c.recv_text_where(
			    [&](const std::string &p) {
				    return p.find(what) != std::string::npos;
			    },
			    &f))
			return "";
		return f.payload;
	}
};

// An account whose user holds bytes that are no UTF-8: from a file saved
// in Latin-1, and from an "addsip" frame with raw bytes. Every accounts
// push is valid UTF-8 with U+FFFD in their place, and the socket stays
// open for the page's next command; accounts.json and the REGISTER keep
// the bytes.
TEST_F(WebUtf8, AnAccountsBytesReachThePageAsValidUtf8AndTheServerAsTheyAre)
{
	struct Case {
		const char *name;
		std::string user;   // as stored and sent to the server
		std::string shown;  // as the page gets it
		bool from_file;     // else from a frame
	} cases[] = {
		{"Latin-1 in accounts.json", "M\xfcller", "M" + kFffd + "ller",
		 true},
		{"raw bytes in addsip",
		 "a\xff\xc3"
		 "b\xe2\x82",
		 "a" + kFffd + kFffd + "b" + kFffd + kFffd, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SipCatcher sip;
		const std::string record = "{\"user\":\"" + c.user +
					   "\",\"password\":\"pw\","
					   "\"domain\":\"" +
					   sip.domain() + "\"}";
		unlink(rig.file("accounts.json").c_str());
		if (c.from_file) {
			ASSERT_TRUE(rig.write("accounts.json",
					      "{\"0\":" + record + "}"));
		}
		start();

		auto page = ws("/ws_baresip");
		ASSERT_TRUE(page);
		if (!c.from_file) {
			ASSERT_TRUE(page->send(WsClient::kText,
					       "{\"command\":\"addsip\"," +
						       record.substr(1)));
		}

		// the record as the page gets it, and every frame before it
		WsFrame f;
		ASSERT_TRUE(page->recv_text_where(
			[&](const std::string &p) {
				EXPECT_TRUE(valid_utf8(p)) << p;
				return p.find("\"user\":\"" + c.shown + "\"") !=
				       std::string::npos;
			},
			&f))
			<< rig.log();

		// the server gets the user's bytes as they are
		const std::string reg = sip.wait_for("REGISTER ");
		EXPECT_NE(std::string::npos,
			  reg.find("sip:" + c.user + "@127.0.0.1"))
			<< reg;

		// the socket is still open: the next page asks again
		auto second = ws("/ws_baresip");
		ASSERT_TRUE(second);
		const std::string again = text_with(*page, c.shown);
		EXPECT_TRUE(valid_utf8(again)) << again;
		EXPECT_FALSE(page->closed());

		rig.stop();
		const std::string stored = rig.read("accounts.json");
		EXPECT_NE(std::string::npos,
			  stored.find("\"user\":\"" + c.user + "\""))
			<< stored;
		EXPECT_FALSE(
			testutil::exists(rig.file("accounts.json.broken")));
	}
}

// A contacts.json or options.json with a byte that is no UTF-8 (saved by
// an editor in Latin-1) loads with U+FFFD in its place: the records are
// there, are saved so, and nothing is kept aside as .broken
TEST_F(WebUtf8, StoreFilesWithBytesThatAreNoUtf8LoadWithThemReplaced)
{
	ASSERT_TRUE(rig.write("contacts.json",
			      "{\"0\":{\"name\":\"J\xfcrgen\",\"sip\":\"j\"},"
			      "\"1\":{\"name\":\"Ann\",\"sip\":\"a\"}}"));
	ASSERT_TRUE(
		rig.write("options.json",
			  "{\"monitoring\":\"\xe9t\xe9\",\"verbose\":\"\"}"));
	start();
	auto contacts = ws("/ws_contacts");
	auto options = ws("/ws_options");
	ASSERT_TRUE(contacts && options);
	const std::string want_contacts =
		"{\"0\":{\"name\":\"J" + kFffd +
		"rgen\",\"sip\":\"j\"},\"1\":{\"name\":"
		"\"Ann\",\"sip\":\"a\"}}";
	EXPECT_EQ(want_contacts, text_with(*contacts, "Ann"));
	EXPECT_NE(std::string::npos, text_with(*options, "monitoring")
					     .find("\"monitoring\":\"" + kFffd +
						   "t" + kFffd + "\""));

	// a change saves both as loaded, and nothing is set aside
	ASSERT_TRUE(contacts->send_text(
		"{\"command\":\"addcontact\",\"name\":\"B\",\"sip\":\"b\"}"));
	EXPECT_NE("", text_with(*contacts, "\"2\":"));
	rig.stop();
	EXPECT_EQ(0u, rig.read("contacts.json")
			      .find(want_contacts.substr(
				      0, want_contacts.size() - 1)))
		<< rig.read("contacts.json");
	EXPECT_NE(std::string::npos, rig.read("options.json")
					     .find("\"monitoring\":\"" + kFffd +
						   "t" + kFffd + "\""));
	for (const char *kept : {"contacts.json.broken", "options.json.broken"})
		EXPECT_FALSE(testutil::exists(rig.file(kept))) << kept;
}

}  // namespace
