// Websocket frames that no browser sends, over real sockets, to every
// websocket route of the real Corvena.clap running in the project's host
// (corvena-host, a child process, so that a crash shows as its exit and
// not as this test's): the lengths of the 7, 16 and 64-bit forms around
// each boundary, declared lengths larger than what follows, unmasked
// frames, fragments with control frames between them, reserved opcodes and
// bits, frames past the server's 128 KiB frame limit. For each, the
// connection is dropped or the frame is ignored, the host keeps running,
// and the page's sockets opened before keep working, as do new ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"

namespace {

using webtest::WsClient;
using webtest::WsFrame;
using webtest::WsLen;
using Reply = WsClient::Reply;

// What the server does with the bytes of a case
enum class Expect {
	kIgnored,  // the connection answers a ping sent after them
	kDropped,  // the server ends the connection
	// they declare more than follows but no more than the frame limit
	// (128 KiB): the server may wait for it, but ends the connection at
	// the latest once the stream passes that limit
	kDroppedPastLimit,
	// the protocol forbids them, the engine may take them: either of the
	// first two
	kIgnoredOrDropped,
};

struct Case {
	std::string name;
	std::string bytes;
	Expect expect;
};

std::ostream &operator<<(std::ostream &o, const Case &c)
{
	return o << c.name;
}

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = kFin | 0x1, kBinary = kFin | 0x2, kClose = kFin | 0x8,
		  kPing = kFin | 0x9, kPong = kFin | 0xa;
constexpr uint8_t kCont = 0x0;  // continuation, not the last

// The server reads frames of 131072 bytes in all at most
constexpr size_t kFrameLimit = 131072;
constexpr uint64_t kTop = ~uint64_t(0);  // 2^64 - 1

using webtest::ws_frame;
using webtest::ws_frame_declaring;

std::string x(size_t n)
{
	return std::string(n, 'x');
}

std::string hex(uint64_t v)
{
	char b[24];
	std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(v));
	return b;
}

std::vector<Case> cases()
{
	std::vector<Case> t;
	auto add = [&](std::string name, std::string bytes, Expect e) {
		t.push_back({std::move(name), std::move(bytes), e});
	};
	using E = Expect;

	// whole masked frames, each length in the shortest form, and in longer
	// forms than needed
	for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126),
			 size_t(127), size_t(0xffff), size_t(0x10000)})
		add("Whole" + std::to_string(n), ws_frame(kText, x(n)),
		    E::kIgnored);
	add("Whole5In16Bits", ws_frame(kText, x(5), true, WsLen::k16),
	    E::kIgnoredOrDropped);
	add("Whole125In64Bits", ws_frame(kText, x(125), true, WsLen::k64),
	    E::kIgnoredOrDropped);
	add("WholeFFFFIn64Bits", ws_frame(kBinary, x(0xffff), true, WsLen::k64),
	    E::kIgnoredOrDropped);
	// the largest frame that leaves room for the ping behind it in the
	// server's buffer, and frames past the limit
	add("WholeNearLimit", ws_frame(kText, x(kFrameLimit - 14 - 10)),
	    E::kIgnored);
	add("WholeOneOverLimit", ws_frame(kText, x(kFrameLimit - 14 + 1)),
	    E::kDropped);
	add("WholeOneMiB", ws_frame(kText, x(1 << 20)), E::kDropped);

	// unmasked: a client must mask
	for (size_t n : {size_t(5), size_t(126), size_t(0x10000)})
		add("Unmasked" + std::to_string(n),
		    ws_frame(kText, x(n), false), E::kDropped);

	// declared lengths larger than what follows, in each form; one past
	// the frame limit can never be read whole, so the header alone ends
	// the connection
	const auto declared = [](uint64_t length) {
		return length > kFrameLimit ? E::kDropped :
					      E::kDroppedPastLimit;
	};
	struct Declared {
		uint64_t length;
		size_t sent;
		WsLen form;
	};
	for (const Declared &d : std::vector<Declared>{
		     {125, 5, WsLen::k7},
		     {126, 0, WsLen::k16},
		     {0xffff, 10, WsLen::k16},
		     {0x10000, 0, WsLen::k64},
		     {(uint64_t(1) << 31) - 1, 0, WsLen::k64},
		     {uint64_t(1) << 31, 0, WsLen::k64},
		     {(uint64_t(1) << 32) - 1, 0, WsLen::k64},
		     {uint64_t(1) << 32, 0, WsLen::k64},
		     {(uint64_t(1) << 63) - 1, 0, WsLen::k64},
		     {uint64_t(1) << 63, 0, WsLen::k64},
		     {kTop - 4, 0, WsLen::k64},
		     {kTop - 3, 0, WsLen::k64},
		     {kTop - 2, 0, WsLen::k64},
		     {kTop - 1, 0, WsLen::k64},  // the 14-byte frame
		     {kTop, 0, WsLen::k64},
		     {kTop - 1, 3, WsLen::k64},
	     }) {
		const std::string n = "Declares" + hex(d.length) + "Sends" +
				      std::to_string(d.sent);
		add(n,
		    ws_frame_declaring(kText, d.length, x(d.sent), true,
				       d.form),
		    declared(d.length));
		if (d.form == WsLen::k64 && d.sent == 0 &&
		    d.length > (uint64_t(1) << 32))
			add("Unmasked" + n,
			    ws_frame_declaring(kText, d.length, "", false,
					       d.form),
			    declared(d.length));
	}
	// the same header on other opcodes: the length is read before them
	for (const auto &[name, first] :
	     std::vector<std::pair<std::string, uint8_t>>{
		     {"Binary", kBinary},
		     {"Continuation", kCont},
		     {"Ping", kPing},
		     {"Close", kClose},
		     {"Opcode3", kFin | 0x3},
		     {"Rsv1Text", kText | 0x40}})
		add(name + "Declares" + hex(kTop - 1),
		    ws_frame_declaring(first, kTop - 1, "", true, WsLen::k64),
		    E::kDropped);
	// headers cut short: first byte only, half a 16-bit length, half a
	// 64-bit length, half a mask key
	add("HeaderFirstByteOnly", std::string(1, char(kText)),
	    E::kDroppedPastLimit);
	add("HeaderHalf16BitLength", std::string("\x81\xfe\x01", 3),
	    E::kDroppedPastLimit);
	add("HeaderHalf64BitLength", std::string("\x81\xff\xff\xff\xff\xff", 6),
	    E::kDroppedPastLimit);
	add("HeaderHalfMaskKey", std::string("\x81\x85\x37\xfa", 4),
	    E::kDroppedPastLimit);

	// fragments: each frame is taken on its own; control frames between
	// fragments are answered
	add("FragmentsWithControlFramesBetween",
	    ws_frame(0x1, "{\"command\":") + ws_frame(kPing, "p") +
		    ws_frame(kCont, "\"addcontact\",") + ws_frame(kPong, "q") +
		    ws_frame(kFin | 0x0, "\"name\":\"F\",\"sip\":\"f\"}"),
	    E::kIgnored);
	add("ContinuationWithoutStart", ws_frame(kFin | 0x0, x(10)),
	    E::kIgnored);
	{
		std::string many = ws_frame(0x1, "{");
		for (int i = 0; i < 100; ++i)
			many += ws_frame(kCont, "x");
		add("HundredFragments", many + ws_frame(kFin | 0x0, "}"),
		    E::kIgnored);
	}
	add("FragmentsInEachLengthForm",
	    ws_frame(0x2, x(300)) + ws_frame(kCont, x(70000)) +
		    ws_frame(kFin | 0x0, x(3)),
	    E::kIgnored);
	// more than the limit in all, each fragment within it
	add("FragmentsPastLimitInAll",
	    ws_frame(0x1, x(60000)) + ws_frame(kCont, x(60000)) +
		    ws_frame(kFin | 0x0, x(60000)),
	    E::kIgnoredOrDropped);
	add("FragmentThenDeclaresMore",
	    ws_frame(0x1, x(10)) + ws_frame_declaring(kFin | 0x0, kTop - 1, "",
						      true, WsLen::k64),
	    E::kDropped);
	add("CloseBetweenFragments",
	    ws_frame(0x1, x(10)) + ws_frame(kClose, std::string("\x03\xe8", 2)),
	    E::kDropped);
	add("FragmentedPing", ws_frame(0x9, "p"), E::kIgnoredOrDropped);
	add("PingOver125", ws_frame(kPing, x(126)), E::kIgnoredOrDropped);
	add("UnsolicitedPong", ws_frame(kPong, x(4)), E::kIgnored);

	// reserved opcodes and bits, and closes
	for (uint8_t op : {0x3, 0x7, 0xb, 0xf})
		add("Opcode" + std::to_string(op), ws_frame(kFin | op, x(2)),
		    E::kDropped);
	for (uint8_t rsv : {0x40, 0x20, 0x10})
		add("Rsv" + std::to_string(rsv), ws_frame(kText | rsv, x(2)),
		    E::kDropped);
	add("CloseEmpty", ws_frame(kClose, ""), E::kDropped);
	add("CloseOneByte", ws_frame(kClose, "\x03"), E::kDropped);
	add("CloseWithCode", ws_frame(kClose, std::string("\x03\xe8") + "bye"),
	    E::kDropped);
	return t;
}

const char *const kRoutes[] = {"/ws_baresip", "/ws_contacts", "/ws_audio",
			       "/ws_meter",   "/ws_calls",    "/ws_options"};

class WsFrames : public ::testing::TestWithParam<Case> {
protected:
	webtest::WebRig rig;  // HOME, config and a quiet opener for the host
	peers::ChildProcess host;
	uint16_t port = 0;
	std::map<std::string, std::unique_ptr<WsClient>> page;

	void SetUp() override
	{
		const std::string &f = rig.folder();
		testutil::keep_provisioning_local(f.substr(0, f.rfind('/')));
		ASSERT_TRUE(
			host.start({.argv = {std::string(CORVENA_BINARY_DIR) +
						     "/tools/corvena-host",
					     "--plugin", CORVENA_CLAP_PATH},
				    .dir = rig.folder()}))
			<< host.error();
		ASSERT_TRUE(webtest::eventually([&] {
			port = rig.port();
			return !host.running() ||
			       (port && peers::tcp_port_accepts(port));
		})) << host.output();
		ASSERT_TRUE(host.running()) << host.output();
		for (const char *r : kRoutes) {
			std::string err;
			page[r] = WsClient::open(port, r, &err);
			ASSERT_TRUE(page[r]) << r << ": " << err;
		}
	}

	void TearDown() override
	{
		page.clear();
		if (host.pid() > 0 && host.running()) {
			EXPECT_EQ(0, host.stop()) << host.output();
		}
	}

	// How the host ended (waiting a while for it), or that it still runs
	std::string how_the_host_ended()
	{
		const auto st = host.wait_exit(peers::kStopTimeout);
		if (!st)
			return "the host still runs";
		const int s = *st;
		return "the host ended with status " + std::to_string(s) +
		       (s > 128 ? " (signal " + std::to_string(s - 128) + ")" :
				  "") +
		       "\n" + host.output();
	}

	// The page's socket of route r answers a ping: the host still serves
	::testing::AssertionResult page_answers(const std::string &r)
	{
		if (page[r]->ping_reply() == Reply::kPong)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure()
		       << "the page's socket of " << r << " got no pong; "
		       << how_the_host_ended();
	}

	// Sends zeros past the server's frame limit (stops early once the
	// server has gone), then waits for the end of the connection
	static bool dropped_past_limit(WsClient &c)
	{
		const std::string zeros(8192, '\0');
		for (size_t sent = 0; sent < kFrameLimit + 4 * zeros.size();
		     sent += zeros.size())
			if (!c.send_raw(zeros))
				break;
		return c.wait_eof();
	}

	static void expect_outcome(WsClient &c, Expect e)
	{
		switch (e) {
		case Expect::kIgnored:
			EXPECT_EQ(Reply::kPong, c.ping_reply());
			break;
		case Expect::kDropped:
			EXPECT_TRUE(c.wait_eof());
			break;
		case Expect::kDroppedPastLimit:
			EXPECT_TRUE(dropped_past_limit(c));
			break;
		case Expect::kIgnoredOrDropped: {
			const Reply r = c.ping_reply();
			EXPECT_TRUE(r == Reply::kPong || r == Reply::kClosed);
			break;
		}
		}
	}

	// The first text frame of a new socket (calls statistics skipped)
	static std::string first_push(WsClient &c)
	{
		WsFrame f;
		EXPECT_TRUE(c.recv_text_where(
			[](const std::string &p) {
				return p.rfind("{\"callback\":\"STATS\"", 0) !=
				       0;
			},
			&f));
		return f.payload;
	}
};

TEST_P(WsFrames, EveryRouteDropsOrIgnoresAndThePageKeepsWorking)
{
	const Case &c = GetParam();
	for (const char *r : kRoutes) {
		SCOPED_TRACE(r);
		std::string err;
		auto ws = WsClient::open(port, r, &err);
		ASSERT_TRUE(ws) << err;
		(void)ws->send_raw(c.bytes);  // the server may end it midway
		expect_outcome(*ws, c.expect);
		for (const char *p : kRoutes)
			ASSERT_TRUE(page_answers(p))
				<< "after " << c.name << " on " << r;
	}

	// the page's sockets opened before still answer, and a new socket on
	// each route gets its first push, which the older one gets again
	for (const char *r : kRoutes) {
		SCOPED_TRACE(r);
		std::string err;
		auto fresh = WsClient::open(port, r, &err);
		ASSERT_TRUE(fresh) << err;
		if (std::string(r) == "/ws_audio") {
			EXPECT_EQ(Reply::kPong, fresh->ping_reply());
			continue;
		}
		const std::string push = first_push(*fresh);
		if (std::string(r) == "/ws_meter") {
			EXPECT_EQ(65, testutil::count_of(push, " ")) << push;
			EXPECT_EQ(65, testutil::count_of(first_push(*page[r]),
							 " "));
			continue;
		}
		EXPECT_EQ('{', push.empty() ? 0 : push[0]) << push;
		WsFrame f;
		EXPECT_TRUE(page[r]->recv_text_where(
			[&](const std::string &p) { return p == push; }, &f));
	}

	// a command still works, and its push reaches both contacts sockets
	auto contacts = WsClient::open(port, "/ws_contacts");
	ASSERT_TRUE(contacts);
	ASSERT_TRUE(page["/ws_contacts"]->send_text(
		"{\"command\":\"addcontact\",\"name\":\"After\",\"sip\":"
		"\"after\"}"));
	const auto has_after = [](const std::string &p) {
		return p.find("\"sip\":\"after\"") != std::string::npos;
	};
	WsFrame f;
	EXPECT_TRUE(page["/ws_contacts"]->recv_text_where(has_after, &f));
	EXPECT_TRUE(contacts->recv_text_where(has_after, &f));
	EXPECT_TRUE(has_after(rig.read("contacts.json")));
	// no fragment above added a contact: each frame is parsed on its own
	EXPECT_EQ(std::string::npos, f.payload.find("\"sip\":\"f\""));

	webtest::HttpResponse v;
	ASSERT_TRUE(webtest::http_get(port, "/version", &v));
	EXPECT_EQ(200, v.status);
	EXPECT_TRUE(host.running());
}

INSTANTIATE_TEST_SUITE_P(Frames, WsFrames, ::testing::ValuesIn(cases()),
			 [](const ::testing::TestParamInfo<Case> &i) {
				 return i.param.name;
			 });

}  // namespace
