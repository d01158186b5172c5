// The web control server of the real Corvena.clap running in the
// project's host, over real sockets on 127.0.0.1: the route table, the
// six websocket endpoints and their pushes, the checks that keep other
// web sites out, bad frames, and the opening of the page.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"
#include "web_rig_fixture.h"

namespace {

using testutil::count_of;
using webtest::HttpResponse;
using webtest::WsClient;
using webtest::WsFrame;

const std::string kAssets =
	std::string(CORVENA_SOURCE_DIR) + "/src/modules/webapp/assets/";
const std::string kNoCache = "no-cache, no-store, must-revalidate";

class WebServer : public webtest::WebRigTest {
protected:
	HttpResponse get(const std::string &path,
			 const std::string &method = "GET")
	{
		HttpResponse r;
		std::string err;
		EXPECT_TRUE(webtest::http_exchange(
			port, webtest::http_request_text(port, path, method),
			&r, &err))
			<< path << ": " << err;
		return r;
	}

	// The next text frame on c (the call statistics that /ws_calls gets
	// every 250 ms are skipped)
	static std::string next_text(WsClient &c)
	{
		WsFrame f;
		bool got;
		do {
			f = WsFrame{};
			got = c.recv(&f);
			EXPECT_TRUE(got);
		} while (got && f.opcode == WsClient::kText &&
			 f.payload.rfind("{\"callback\":\"STATS\"", 0) == 0);
		EXPECT_EQ(WsClient::kText, f.opcode);
		return f.payload;
	}

	static void expect_asset(const HttpResponse &r,
				 const std::string &ctype,
				 const std::string &body)
	{
		EXPECT_EQ(200, r.status);
		EXPECT_EQ("OK", r.reason);
		ASSERT_EQ(3u, r.headers.size());
		EXPECT_EQ("Content-Type", r.headers[0].first);
		EXPECT_EQ(ctype, r.headers[0].second);
		EXPECT_EQ("Content-Length", r.headers[1].first);
		EXPECT_EQ(std::to_string(body.size()), r.headers[1].second);
		EXPECT_EQ("Cache-Control", r.headers[2].first);
		EXPECT_EQ(kNoCache, r.headers[2].second);
		EXPECT_TRUE(r.body == body)
			<< "body of " << r.body.size() << " bytes differs";
	}
};

// ------------------------------------------------------------------ routes

TEST_F(WebServer, RouteTable)
{
	start();
	const std::string logo =
		testutil::read_file(kAssets + "images/logo.svg");
	const std::string font400 = testutil::read_file(
		kAssets + "node_modules/@fontsource/roboto-mono/files/"
			  "roboto-mono-latin-400-normal.woff2");
	const std::string font700 = testutil::read_file(
		kAssets + "node_modules/@fontsource/roboto-mono/files/"
			  "roboto-mono-latin-700-normal.woff2");
	ASSERT_FALSE(logo.empty());
	ASSERT_FALSE(font400.empty());

	struct Case {
		const char *path;
		const char *method;
		const char *ctype;
		std::string body;
	} cases[] = {
		{"/version", "GET", "text/html", "v26.11.1-stable"},
		{"/VERSION?v=2", "GET", "text/html", "v26.11.1-stable"},
		{"/version", "POST", "text/html", "v26.11.1-stable"},
		{"/swvariant", "GET", "text/html", "plugin"},
		{"/images/logo.svg", "GET", "image/svg+xml", logo},
		{"/Images/Logo.SVG", "GET", "image/svg+xml", logo},
		{"/fonts/roboto-mono-400.woff2", "GET", "font/woff2", font400},
		{"/fonts/roboto-mono-700.woff2?x", "HEAD", "font/woff2",
		 font700},
		{"/status.json", "GET", "application/json",
		 "[{ \"name\": \"IPv4\", \t\t\t\t\"value\": \"127.0.0.1\", "
		 "\"label\": \"default\"}]"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.method) + " " + c.path);
		expect_asset(get(c.path, c.method), c.ctype, c.body);
	}
	EXPECT_EQ(15u, get("/version").body.size());

	// the page, script and styles as the build made them
	const std::string built = CORVENA_BINARY_DIR "/generated/webapp-page/";
	const struct {
		const char *path;
		const char *ctype;
		std::string body;
	} page[] = {
		{"/", "text/html", testutil::read_file(built + "index.html")},
		{"/app.js", "application/javascript",
		 testutil::read_file(built + "app.js")},
		{"/APP.JS", "application/javascript",
		 testutil::read_file(built + "app.js")},
		{"/App.Css", "text/css",
		 testutil::read_file(built + "app.css")},
	};
	for (const auto &c : page) {
		SCOPED_TRACE(c.path);
		ASSERT_FALSE(c.body.empty());
		expect_asset(get(c.path), c.ctype, c.body);
	}

	for (const char *p :
	     {"/app.js/", "/index.html", "/logo.svg", "/version/", "/ws_calls/",
	      "/%76ersion", "/fonts/", "/../version", "/status.json.bak",
	      "/logs"}) {
		SCOPED_TRACE(p);
		const HttpResponse r = get(p);
		EXPECT_EQ(404, r.status);
		EXPECT_EQ("Not found", r.reason);
	}
}

// The page opens its files and five websockets at once: the listener's
// queue takes the system's largest backlog, not the HTTP server's 5
TEST_F(WebServer, TheListenerQueueTakesABurstOfConnections)
{
	start();
	const std::string cmd =
		"ss -ltnH 'sport = :" + std::to_string(port) + "'";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, p);
	char line[512] = "";
	ASSERT_NE(nullptr, fgets(line, sizeof line, p));
	pclose(p);
	// State Recv-Q Send-Q Local Peer: for a listener Send-Q is the backlog
	char state[32];
	unsigned recvq = 0, backlog = 0;
	ASSERT_EQ(3, sscanf(line, "%31s %u %u", state, &recvq, &backlog))
		<< line;
	EXPECT_EQ(std::string("LISTEN"), state);
	EXPECT_EQ(unsigned(SOMAXCONN), backlog) << line;
}

TEST_F(WebServer, LogDownloadWithOneFile)
{
	start();
	const HttpResponse r = get("/logs.txt");
	const std::string now = rig.log();
	EXPECT_EQ(200, r.status);
	ASSERT_EQ(4u, r.headers.size());
	EXPECT_EQ("Content-Type", r.headers[0].first);
	EXPECT_EQ("text/plain; charset=utf-8", r.headers[0].second);
	EXPECT_EQ("Content-Disposition", r.headers[1].first);
	EXPECT_EQ("attachment; filename=\"corvena-logs.txt\"",
		  r.headers[1].second);
	EXPECT_EQ("Content-Length", r.headers[2].first);
	EXPECT_EQ(std::to_string(r.body.size()), r.headers[2].second);
	EXPECT_EQ("Cache-Control", r.headers[3].first);
	EXPECT_EQ(kNoCache, r.headers[3].second);

	// the header line, what the file held when it was read, one line end
	const std::string head = "===== corvena.0.log =====\n";
	ASSERT_EQ(0u, r.body.find(head));
	ASSERT_EQ('\n', r.body.back());
	const std::string held =
		r.body.substr(head.size(), r.body.size() - head.size() - 1);
	EXPECT_EQ(0u, now.find(held));
	EXPECT_NE(std::string::npos, held.find("corplugin: corvena is ready."));
}

TEST_F(WebServer, LogDownloadWithSevenFilesOldestFirst)
{
	ASSERT_EQ(0, mkdir(rig.file("logs").c_str(), 0700));
	// the start moves 0..5 up to 1..6
	for (int n = 0; n <= 5; ++n)
		rig.write("logs/corvena." + std::to_string(n) + ".log",
			  "run " + std::to_string(n));
	start();
	const std::string body = get("/logs.txt").body;
	std::string want;
	for (int n = 6; n >= 1; --n)
		want += "===== corvena." + std::to_string(n) +
			".log =====\nrun " + std::to_string(n - 1) + "\n";
	want += "===== corvena.0.log =====\n";
	EXPECT_EQ(want, body.substr(0, want.size()));
	EXPECT_EQ(1, count_of(body, "===== corvena.0.log"));
}

TEST_F(WebServer, LogDownloadWithoutLogFiles)
{
	// an engine without the logging module writes no log file
	std::string cfg = rig.read("config");
	cfg.replace(cfg.find("module\t\t\tcorlogging.so\n"), 24, "");
	rig.write("config", cfg);
	std::string err;
	ASSERT_TRUE(rig.start(&err)) << err;
	// no log line names the port: the file written at the start does
	const std::string conf = rig.read("webapp.conf");
	const size_t at = conf.find("cor_port\t");
	ASSERT_NE(std::string::npos, at) << conf;
	port = uint16_t(std::atoi(conf.c_str() + at + 9));
	const HttpResponse r = get("/logs.txt");
	EXPECT_EQ(200, r.status);
	EXPECT_EQ("No log files found.\n", r.body);
}

// --------------------------------------------------------------- websockets

TEST_F(WebServer, SixEndpointsWithTheirFirstPush)
{
	rig.write("contacts.json",
		  "{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}");
	start();

	auto contacts = ws("/ws_contacts");
	ASSERT_TRUE(contacts);
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}",
		  next_text(*contacts));

	auto options = ws("/WS_Options");
	ASSERT_TRUE(options);
	EXPECT_EQ("{\"verbose\":\"\"}", next_text(*options));

	auto calls = ws("/ws_calls?x=1");
	ASSERT_TRUE(calls);
	EXPECT_EQ("{}", next_text(*calls));

	// no accounts stored: the empty accounts object
	auto baresip = ws("/ws_baresip");
	ASSERT_TRUE(baresip);
	EXPECT_EQ("{}", next_text(*baresip));

	// nothing on connect; the meter lines come with the ticks
	auto audio = ws("/ws_audio");
	ASSERT_TRUE(audio);
	std::vector<WsFrame> seen;
	ASSERT_TRUE(audio->nothing_before_pong(&seen));
	EXPECT_TRUE(seen.empty());

	auto meter = ws("/ws_meter");
	ASSERT_TRUE(meter);
	const std::string line = next_text(*meter);
	EXPECT_EQ(65, count_of(line, " ")) << line;
	EXPECT_EQ(0u, line.find("0 0 ")) << line;
}

// A track's DAW input reaches the meter line: a 0.5 tone on the instance
// of track 1 shows as -6.0 in slot 0; its call slot and every other track
// stay silent
TEST_F(WebServer, TheMeterLineCarriesTheInputLevel)
{
	start();
	corhost::AudioThreadConfig cfg;
	cfg.block_frames = 256;
	corhost::AudioThread audio(cfg);
	audio.add(rig.instance(), corhost::InputSource::tone(440.0, 0.5));
	std::string err;
	ASSERT_TRUE(audio.start(&err)) << err;
	auto meter = ws("/ws_meter");
	ASSERT_TRUE(meter);
	const std::string want = "0 0 -6.0 -6.0 inf inf inf inf";
	WsFrame f;
	ASSERT_TRUE(meter->recv_text_where(
		[&](const std::string &l) { return l.find(want) == 0; }, &f));
	EXPECT_EQ(66 - 4, count_of(f.payload, "inf"));
	audio.stop();
}

TEST_F(WebServer, ASecondSocketMakesTheFirstReceiveTheObjectAgain)
{
	start();
	auto first = ws("/ws_contacts");
	ASSERT_TRUE(first);
	EXPECT_EQ("{}", next_text(*first));
	auto second = ws("/ws_contacts");
	ASSERT_TRUE(second);
	EXPECT_EQ("{}", next_text(*second));
	EXPECT_EQ("{}", next_text(*first));

	auto c1 = ws("/ws_calls");
	auto c2 = ws("/ws_calls");
	ASSERT_TRUE(c1 && c2);
	EXPECT_EQ("{}", next_text(*c1));
	EXPECT_EQ("{}", next_text(*c1));
	EXPECT_EQ("{}", next_text(*c2));
}

TEST_F(WebServer, SocketsCloseWithGoingAwayWhenTheEngineStops)
{
	start();
	std::vector<std::unique_ptr<WsClient>> socks;
	for (const char *p :
	     {"/ws_contacts", "/ws_meter", "/ws_audio", "/ws_options"})
		socks.push_back(ws(p));
	rig.stop();
	for (auto &s : socks) {
		ASSERT_TRUE(s);
		WsFrame f;
		bool closed = false;
		while (s->recv(&f)) {
			if (f.opcode == WsClient::kClose) {
				EXPECT_EQ(1001, f.close_code());
				closed = true;
				break;
			}
		}
		EXPECT_TRUE(closed);
	}
}

// Descriptors this process has open
size_t open_descriptors()
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return 0;
	while (const struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			++n;
	closedir(d);
	return n - 1;  // the directory's own
}

// A page request on a connection that stays open afterwards; -1 when the
// page did not answer it
int page_connection(uint16_t port)
{
	const int fd = peers::connect_loopback(port);
	if (fd < 0)
		return -1;
	const std::string req = "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" +
				std::to_string(port) + "\r\n\r\n";
	char buf[512];
	if (write(fd, req.data(), req.size()) != ssize_t(req.size()) ||
	    read(fd, buf, sizeof(buf)) <= 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Every stop with the page open (its six websockets and a connection of
// its files) closes and frees the page's connections before the engine
// thread ends: after 30 such runs the process holds the descriptors it
// held before them.
TEST_F(WebServer, StopsWithThePageOpenGiveEveryDescriptorBack)
{
	// one run first: what the process opens once and keeps is not
	// counted
	start();
	rig.stop();
	const size_t before = open_descriptors();

	for (int run = 0; run < 30; ++run) {
		SCOPED_TRACE(run);
		start();
		std::vector<std::unique_ptr<WsClient>> socks;
		for (const char *p :
		     {"/ws_baresip", "/ws_contacts", "/ws_audio", "/ws_meter",
		      "/ws_calls", "/ws_options"}) {
			socks.push_back(ws(p));
			ASSERT_TRUE(socks.back()) << p;
		}
		const int files = page_connection(port);
		ASSERT_GE(files, 0);
		rig.stop();
		socks.clear();
		close(files);
	}

	EXPECT_TRUE(webtest::eventually([&] {
		return open_descriptors() == before;
	})) << open_descriptors()
	    << " descriptors, " << before << " before";
}

// A host that already holds 1,100 descriptors (a large project) starts
// the engine, and 1,100 connections held open to the page do not lock
// the next request out.
TEST_F(WebServer, ABusyHostStartsAndThePageTakesThousandsOfConnections)
{
	struct rlimit old_lim;
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_lim));
	struct rlimit lim = old_lim;
	if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 4096)
		GTEST_SKIP() << "the hard descriptor limit is below 4096";
	lim.rlim_cur = 4096;
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));

	std::vector<int> held;
	const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(null_fd, 0);
	for (int i = 0; i < 1100; ++i) {
		const int fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 0);
		ASSERT_GE(fd, 0);
		held.push_back(fd);
	}
	ASSERT_GT(held.back(), 1024);

	start();
	EXPECT_EQ(200, get("/version").status) << rig.log();

	std::vector<int> conns;
	for (int i = 0; i < 1100; ++i) {
		const int fd = peers::connect_loopback(port);
		ASSERT_GE(fd, 0) << i;
		conns.push_back(fd);
	}
	// each of them is the server's to answer as well
	const int last = page_connection(port);
	EXPECT_GE(last, 0) << rig.log();
	EXPECT_EQ(200, get("/version").status);
	if (last >= 0)
		close(last);

	for (int fd : conns)
		close(fd);
	rig.stop();
	for (int fd : held)
		close(fd);
	close(null_fd);
	(void)setrlimit(RLIMIT_NOFILE, &old_lim);
}

TEST_F(WebServer, ContactsAddedAndDeletedOverTheSocket)
{
	start();
	auto contacts = ws("/ws_contacts");
	auto calls = ws("/ws_calls");
	ASSERT_TRUE(contacts && calls);
	EXPECT_EQ("{}", next_text(*contacts));
	EXPECT_EQ("{}", next_text(*calls));

	ASSERT_TRUE(contacts->send_text("{\"command\":\"addcontact\",\"name\":"
					"\"Ann\",\"sip\":\"631\"}"));
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}",
		  next_text(*contacts));
	EXPECT_EQ("{}", next_text(*calls));
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}",
		  rig.read("contacts.json"));

	// a binary frame is handled like a text frame
	ASSERT_TRUE(contacts->send(WsClient::kBinary,
				   "{\"command\":\"addcontact\",\"name\":"
				   "\"Bo\",\"sip\":\"sip:bo@x\"}"));
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"},\"1\":{\"name\":"
		  "\"Bo\",\"sip\":\"sip:bo@x\"}}",
		  next_text(*contacts));
	EXPECT_EQ("{}", next_text(*calls));

	// deleting a sip nobody has pushes the object unchanged
	ASSERT_TRUE(contacts->send_text(
		"{\"command\":\"deletecontact\",\"sip\":\"nobody\"}"));
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"},\"1\":{\"name\":"
		  "\"Bo\",\"sip\":\"sip:bo@x\"}}",
		  next_text(*contacts));
	ASSERT_TRUE(contacts->send_text(
		"{\"command\":\"deletecontact\",\"sip\":\"631\"}"));
	EXPECT_EQ("{\"1\":{\"name\":\"Bo\",\"sip\":\"sip:bo@x\"}}",
		  next_text(*contacts));
	EXPECT_EQ("{\"1\":{\"name\":\"Bo\",\"sip\":\"sip:bo@x\"}}",
		  rig.read("contacts.json"));

	rig.stop();
	EXPECT_EQ("{\"1\":{\"name\":\"Bo\",\"sip\":\"sip:bo@x\"}}",
		  rig.read("contacts.json"));
}

TEST_F(WebServer, OptionsSetOverTheSocket)
{
	start();
	auto options = ws("/ws_options");
	ASSERT_TRUE(options);
	EXPECT_EQ("{\"verbose\":\"\"}", next_text(*options));

	ASSERT_TRUE(
		options->send_text("{\"key\":\"mute\",\"value\":\"true\"}"));
	EXPECT_EQ("{\"verbose\":\"\",\"mute\":\"true\"}", next_text(*options));
	EXPECT_EQ("{\"verbose\":\"\"}", rig.read("options.json"));

	ASSERT_TRUE(options->send_text(
		"{\"key\":\"monitoring\",\"value\":\"on\"}"));
	EXPECT_EQ("{\"verbose\":\"\",\"mute\":\"true\",\"monitoring\":\"on\"}",
		  next_text(*options));
	// saved right after the push
	EXPECT_TRUE(webtest::eventually([&] {
		return rig.read("options.json") ==
		       "{\"monitoring\":\"on\",\"verbose\":\"\"}";
	})) << rig.read("options.json");

	// ignored: a value that is no text, an unknown key (no push for
	// either); then a known key shows that nothing came in between
	ASSERT_TRUE(options->send_text("{\"key\":\"verbose\",\"value\":true}"));
	ASSERT_TRUE(options->send_text("{\"key\":\"volume\",\"value\":\"3\"}"));
	ASSERT_TRUE(options->send_text("{\"key\":\"afk\",\"value\":\"1\"}"));
	EXPECT_EQ("{\"verbose\":\"\",\"mute\":\"true\",\"monitoring\":\"on\","
		  "\"afk\":\"1\"}",
		  next_text(*options));
	EXPECT_TRUE(rig.wait_log("webapp/option: ignoring unknown key volume"));

	// session keys are gone after a restart, persistent keys stay
	rig.stop();
	start();
	auto again = ws("/ws_options");
	ASSERT_TRUE(again);
	EXPECT_EQ("{\"monitoring\":\"on\",\"verbose\":\"\"}",
		  next_text(*again));
}

// The bypass option reaches the audio bridge: a track without call audio
// passes its input through while it is on, and is silent otherwise
TEST_F(WebServer, BypassPassesTheInputWhileOn)
{
	start();
	corhost::AudioThreadConfig cfg;
	cfg.block_frames = 256;
	cfg.capture_frames = 2400;
	cfg.capture_latest = true;
	corhost::AudioThread audio(cfg);
	audio.add(rig.instance(), corhost::InputSource::tone(440.0, 0.5));
	std::string err;
	ASSERT_TRUE(audio.start(&err)) << err;
	auto level = [&] {
		const auto cap = audio.captured(0);
		return cap.channels.empty() || cap.frames() < 2400 ?
			       -1.0 :
			       corhost::peak(cap.channels[0]);
	};
	ASSERT_TRUE(webtest::eventually([&] { return level() == 0.0; }))
		<< level();

	auto options = ws("/ws_options");
	ASSERT_TRUE(options);
	next_text(*options);
	ASSERT_TRUE(
		options->send_text("{\"key\":\"bypass\",\"value\":\"on\"}"));
	next_text(*options);
	EXPECT_TRUE(webtest::eventually([&] { return level() > 0.49; }))
		<< level();

	ASSERT_TRUE(
		options->send_text("{\"key\":\"bypass\",\"value\":\"false\"}"));
	next_text(*options);
	EXPECT_TRUE(webtest::eventually([&] { return level() == 0.0; }))
		<< level();
	audio.stop();
}

TEST_F(WebServer, VerboseSwitchesTheSipTraceOnAndOff)
{
	start();
	auto options = ws("/ws_options");
	ASSERT_TRUE(options);
	next_text(*options);
	ASSERT_TRUE(
		options->send_text("{\"key\":\"verbose\",\"value\":\"true\"}"));
	next_text(*options);
	EXPECT_TRUE(rig.wait_log(
		"webapp/option: verbose logging (SIP trace) enabled"));

	// a SIP request to the engine shows in the trace, both ways
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(rig.sip_port());
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const std::string options_req =
		"OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\n"
		"Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-trace1\r\n"
		"From: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:probe@127.0.0.1>\r\n"
		"Call-ID: trace-1@127.0.0.1\r\nCSeq: 1 "
		"OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
	ASSERT_EQ(ssize_t(options_req.size()),
		  sendto(fd, options_req.data(), options_req.size(), 0,
			 reinterpret_cast<sockaddr *>(&to), sizeof to));
	const std::string rx = "sip-trace: RX UDP ";
	EXPECT_TRUE(rig.wait_log(rx));
	EXPECT_TRUE(rig.wait_log("Call-ID: trace-1@127.0.0.1", 2)) << rig.log();
	EXPECT_NE(std::string::npos,
		  rig.log().find("(" + std::to_string(options_req.size()) +
				 " bytes)"));

	ASSERT_TRUE(
		options->send_text("{\"key\":\"verbose\",\"value\":\"TRUE\"}"));
	next_text(*options);
	EXPECT_TRUE(rig.wait_log(
		"webapp/option: verbose logging (SIP trace) disabled"));
	const int before = count_of(rig.log(), rx);
	std::string second = options_req;
	second.replace(second.find("trace-1@"), 8, "trace-2@");
	ASSERT_EQ(ssize_t(second.size()),
		  sendto(fd, second.data(), second.size(), 0,
			 reinterpret_cast<sockaddr *>(&to), sizeof to));
	// the engine answers (a reply goes back to the sender's port 9 from the
	// Via); the options push that follows shows the request was handled
	ASSERT_TRUE(options->send_text("{\"key\":\"afk\",\"value\":\"x\"}"));
	next_text(*options);
	close(fd);
	EXPECT_EQ(before, count_of(rig.log(), rx));
	EXPECT_EQ(0, count_of(rig.log(), "trace-2@"));
}

// -------------------------------------------------- other web sites kept out

TEST_F(WebServer, RequestsNamingAnotherHostAreRefused)
{
	start();
	const std::string p = std::to_string(port);
	struct Case {
		std::string host;  // "-": no Host header at all
		int status;
	} cases[] = {
		{"127.0.0.1:" + p, 200},
		{"127.0.0.1", 200},
		{"localhost:" + p, 200},
		{"LocalHost", 200},
		{"[::1]:" + p, 200},
		{"10.1.2.3:8080", 200},
		{"-", 403},
		{"", 403},
		{"evil.example", 403},
		{"evil.example:" + p, 403},
		{"127.0.0.1.evil.example", 403},
		{"localhost.evil.example:" + p, 403},
		{"127.1:" + p, 403},
		{"0x7f.0.0.1", 403},
		{"127.0.0.1:" + p + "x", 403},
		{"127.0.0.1:", 403},
		{"[::1", 403},
		{"[evil]:" + p, 403},
		{"localhost:123456", 403},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("Host: " + c.host);
		std::string req =
			c.host == "-" ?
				"GET /version HTTP/1.1\r\nConnection: "
				"close\r\n\r\n" :
				webtest::http_request_text(port, "/version",
							   "GET", "", &c.host);
		HttpResponse r;
		std::string err;
		ASSERT_TRUE(webtest::http_exchange(port, req, &r, &err)) << err;
		EXPECT_EQ(c.status, r.status);
	}

	// two Host headers name nothing
	HttpResponse r;
	ASSERT_TRUE(webtest::http_exchange(
		port,
		"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: "
		"evil.example\r\nConnection: close\r\n\r\n",
		&r));
	EXPECT_EQ(403, r.status);

	// a DNS-rebinding page gets no logs
	const std::string evil = "evil.example:" + p;
	ASSERT_TRUE(webtest::http_exchange(
		port,
		webtest::http_request_text(port, "/logs.txt", "GET", "", &evil),
		&r));
	EXPECT_EQ(403, r.status);
}

TEST_F(WebServer, WebsocketsFromAnotherOriginAreRefused)
{
	start();
	const std::string p = std::to_string(port);
	auto watcher = ws("/ws_contacts");
	ASSERT_TRUE(watcher);
	EXPECT_EQ("{}", next_text(*watcher));

	for (const std::string &origin : std::vector<std::string>{
		     "http://evil.example", "null", "https://127.0.0.1:" + p,
		     "http://127.0.0.1:" + p + ".evil.example",
		     "http://localhost:" + p, "http://127.0.0.1"}) {
		SCOPED_TRACE(origin);
		std::string err;
		int status = 0;
		auto c = WsClient::open(port, "/ws_contacts", &err,
					"Origin: " + origin + "\r\n", nullptr,
					&status);
		EXPECT_FALSE(c);
		EXPECT_EQ(403, status);
	}
	// the refused upgrades listed no socket: the watcher got no push
	std::vector<WsFrame> seen;
	ASSERT_TRUE(watcher->nothing_before_pong(&seen));
	EXPECT_TRUE(seen.empty());

	// the page's own origin, with the Host it names, is accepted
	auto own = ws("/ws_contacts", "Origin: http://127.0.0.1:" + p + "\r\n");
	ASSERT_TRUE(own);
	EXPECT_EQ("{}", next_text(*own));
	const std::string lh = "localhost:" + p;
	std::string err;
	auto local =
		WsClient::open(port, "/ws_contacts", &err,
			       "Origin: http://LOCALHOST:" + p + "\r\n", &lh);
	ASSERT_TRUE(local) << err;
	EXPECT_EQ("{}", next_text(*local));
}

TEST_F(WebServer, AnUpgradeWithoutKeyKeepsNoSocket)
{
	start();
	auto watcher = ws("/ws_contacts");
	ASSERT_TRUE(watcher);
	EXPECT_EQ("{}", next_text(*watcher));
	const std::string req =
		"GET /ws_contacts HTTP/1.1\r\nHost: 127.0.0.1:" +
		std::to_string(port) +
		"\r\nUpgrade: websocket\r\nConnection: "
		"Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n";
	HttpResponse r;
	webtest::http_exchange(port, req, &r, nullptr,
			       0.5);  // no answer is expected
	// the push of that request still reached the open socket, and a later
	// push is not disturbed
	EXPECT_EQ("{}", next_text(*watcher));
	ASSERT_TRUE(watcher->send_text(
		"{\"command\":\"addcontact\",\"name\":\"A\",\"sip\":\"a\"}"));
	EXPECT_EQ("{\"0\":{\"name\":\"A\",\"sip\":\"a\"}}",
		  next_text(*watcher));
}

// ------------------------------------------------------------------ bad input

TEST_F(WebServer, BadFramesLoseNothingAndCrashNothing)
{
	rig.write("contacts.json",
		  "{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}");
	start();
	const std::string stored = rig.read("contacts.json");
	auto watcher = ws("/ws_contacts");
	ASSERT_TRUE(watcher);
	EXPECT_EQ(stored, next_text(*watcher));

	// deep, but within what one frame may carry (128 KiB)
	const std::string deep = std::string(100000, '[');
	const std::vector<std::string> junk = {
		"garbage",
		"\"str\"",
		"[1,2]",
		"{\"command\":\"addcontact\",\"name\":\"x\"} trailing",
		"{\"command\":\"addcontact\"",
		std::string("\x00\xff\xfe{", 4),
		"{\"command\":" + deep,
		"{\"command\":\"addcontact\",\"a\":" + std::string(20, '[') +
			std::string(20, ']') + "}",
		"{\"command\":\"deletecontact\",\"sip\":631}",
		"{\"command\":7}",
		"",
	};
	for (const char *path : {"/ws_contacts", "/ws_options", "/ws_meter",
				 "/ws_audio", "/ws_calls", "/ws_baresip"}) {
		SCOPED_TRACE(path);
		auto c = ws(path);
		ASSERT_TRUE(c);
		for (const auto &j : junk) {
			ASSERT_TRUE(c->send_text(j));
			ASSERT_TRUE(c->send(WsClient::kBinary, j));
		}
		// a fragment, then its continuation: each is parsed on its own
		ASSERT_TRUE(c->send(WsClient::kText, "{\"command\":\"deletec",
				    false));
		ASSERT_TRUE(c->send(0, "ontact\",\"sip\":\"631\"}"));
		std::vector<WsFrame> seen;
		ASSERT_TRUE(c->nothing_before_pong(&seen));
	}
	// nothing reached the contacts
	std::vector<WsFrame> seen;
	ASSERT_TRUE(watcher->nothing_before_pong(&seen));
	for (const auto &f : seen)
		EXPECT_EQ(stored, f.payload);
	EXPECT_EQ(stored, rig.read("contacts.json"));

	// 1 MiB in one frame: the server ends that connection, no other. It
	// may do so as soon as the header says how long the frame is, so the
	// rest of the frame need not get through
	auto big = ws("/ws_contacts");
	ASSERT_TRUE(big);
	EXPECT_EQ(stored, next_text(*big));
	EXPECT_EQ(stored, next_text(*watcher));
	(void)big->send_text("{\"command\":\"addcontact\",\"name\":\"" +
			     std::string(1 << 20, 'x') + "\"}");
	EXPECT_TRUE(big->wait_eof());

	// a frame that never ends, then the connection drops
	{
		auto cut = ws("/ws_contacts");
		ASSERT_TRUE(cut);
		EXPECT_EQ(stored, next_text(*cut));
		EXPECT_EQ(stored, next_text(*watcher));
		ASSERT_TRUE(cut->send_raw(std::string(
			"\x81\xfe\x01\x00\x01\x02\x03\x04{\"comm", 14)));
	}
	// an unknown opcode ends that connection
	auto odd = ws("/ws_contacts");
	ASSERT_TRUE(odd);
	EXPECT_EQ(stored, next_text(*odd));
	EXPECT_EQ(stored, next_text(*watcher));
	ASSERT_TRUE(odd->send(3, "{}"));
	EXPECT_TRUE(odd->wait_eof());

	// still serving, nothing lost
	ASSERT_TRUE(watcher->send_text(
		"{\"command\":\"addcontact\",\"name\":\"Bo\",\"sip\":\"7\"}"));
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"},\"1\":{\"name\":"
		  "\"Bo\",\"sip\":\"7\"}}",
		  next_text(*watcher));
	EXPECT_EQ(200, get("/version").status);
}

// ---------------------------------------------------------- opening the page

// Children of this process that have not been reaped (zombies included)
int children()
{
	int n = 0;
	DIR *d = opendir("/proc");
	for (struct dirent *e; d && (e = readdir(d));) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		const std::string stat = testutil::read_file(
			std::string("/proc/") + e->d_name + "/stat");
		const size_t close = stat.rfind(')');
		if (close == std::string::npos)
			continue;
		char state = 0;
		int ppid = 0;
		if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) ==
			    2 &&
		    ppid == getpid())
			++n;
	}
	if (d)
		closedir(d);
	return n;
}

TEST_F(WebServer, ThePageOpensOncePerStartAtItsAddress)
{
	start();
	ASSERT_TRUE(rig.wait_opened(1));
	// the opener is reaped by the running engine: no zombie stays
	EXPECT_TRUE(webtest::eventually([] { return children() == 0; }));
	const uint16_t first = port;
	// one argument, the address; none of the engine's sockets
	EXPECT_EQ("1|http://127.0.0.1:" + std::to_string(first) + "/|0",
		  rig.opened()[0]);

	rig.stop();
	start();
	ASSERT_TRUE(rig.wait_opened(2));
	EXPECT_EQ("1|http://127.0.0.1:" + std::to_string(port) + "/|0",
		  rig.opened()[1]);
	// the second start prefers the port the first one wrote
	EXPECT_EQ(first, port);
	EXPECT_EQ(2u, rig.opened().size());
	EXPECT_EQ(0, count_of(rig.log(), "webapp: could not open"));
}

TEST_F(WebServer, NoOpenerIsAWarning)
{
	setenv("PATH", "/nonexistent", 1);
	start();
	EXPECT_TRUE(rig.wait_log("webapp: could not open http://127.0.0.1:" +
				 std::to_string(port) + "/"));
	EXPECT_EQ(200, get("/version").status);
}

}  // namespace
