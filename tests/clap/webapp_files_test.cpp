// The web control application's files in odd states, through the real
// Corvena.clap in the project's host over real sockets: FIFOs and devices
// at the stored names, a folder that is full or read-only, texts that are
// no valid UTF-8, new files a killed host left behind, and a large log
// download read at the reader's own pace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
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

using testutil::valid_utf8;

class WebFiles : public webtest::WebRigTest {
protected:
	static std::string next_text(WsClient &c)
	{
		WsFrame f;
		EXPECT_TRUE(c.recv(&f));
		EXPECT_EQ(WsClient::kText, f.opcode);
		return f.payload;
	}

	HttpResponse get(const std::string &path)
	{
		HttpResponse r;
		std::string err;
		EXPECT_TRUE(webtest::http_get(port, path, &r, &err))
			<< path << ": " << err;
		return r;
	}

	static mode_t type_of(const std::string &path)
	{
		struct stat st {};
		return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) :
						       0;
	}
};

// ----------------------------------------------- odd files at stored names

// A FIFO, or a link to /dev/zero, at any name the start reads neither
// holds the start nor fills its memory: the page is served, what stood at
// a store file's name is kept aside (a FIFO stays a FIFO), webapp.conf is
// replaced by the settings file, and a FIFO at the current log file moves
// up with the earlier files.
TEST_F(WebFiles, AFifoOrADeviceAtAStoredNameNeverHoldsTheStart)
{
	struct Case {
		const char *name;
		bool fifo;         // else a link to /dev/zero
		const char *kept;  // where it is afterwards
		const char *warning;
	} cases[] = {
		{"webapp.conf", true, nullptr,
		 "is not a regular file; its settings"},
		{"webapp.conf", false, nullptr,
		 "is not a regular file; its settings"},
		{"accounts.json", true, "accounts.json.broken",
		 "is not a regular file"},
		{"accounts.json", false, "accounts.json.broken",
		 "is not a regular file"},
		{"contacts.json", true, "contacts.json.broken",
		 "is not a regular file"},
		{"contacts.json", false, "contacts.json.broken",
		 "is not a regular file"},
		{"options.json", true, "options.json.broken",
		 "is not a regular file"},
		{"options.json", false, "options.json.broken",
		 "is not a regular file"},
		{"logs/corvena.0.log", true, "logs/corvena.1.log", nullptr},
		{"logs/corvena.0.log", false, "logs/corvena.1.log", nullptr},
	};
	mkdir(rig.file("logs").c_str(), 0700);
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) +
			     (c.fifo ? " FIFO" : " /dev/zero"));
		const std::string path = rig.file(c.name);
		for (const char *n :
		     {"webapp.conf", "accounts.json", "contacts.json",
		      "options.json", "accounts.json.broken",
		      "contacts.json.broken", "options.json.broken",
		      "logs/corvena.0.log", "logs/corvena.1.log"})
			unlink(rig.file(n).c_str());
		if (c.fifo)
			ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
		else
			ASSERT_EQ(0, symlink("/dev/zero", path.c_str()));

		start();
		EXPECT_EQ(200, get("/version").status);
		auto contacts = ws("/ws_contacts");
		ASSERT_TRUE(contacts);
		EXPECT_EQ("{}", next_text(*contacts));
		if (c.warning) {
			EXPECT_EQ(1,
				  count_of(rig.log(),
					   "webapp: " + path + " " + c.warning))
				<< rig.log();
		}
		rig.stop();

		if (c.kept) {
			EXPECT_EQ(c.fifo ? mode_t(S_IFIFO) : mode_t(S_IFLNK),
				  type_of(rig.file(c.kept)));
		}
		EXPECT_EQ(mode_t(S_IFREG), type_of(path));
	}
}

// A link at `uuid` to a user's file: the engine's start (with its uuid
// module) leaves the file's bytes as they were, and the identity is a
// private regular file of its own
TEST_F(WebFiles, ALinkAtTheIdentityIsNeverWrittenThrough)
{
	const std::string notes = "a user's own file\n";
	testutil::TempDir outside{"web-uuid"};
	const std::string target = outside.path() + "/notes.txt";
	ASSERT_TRUE(testutil::write_file(target, notes));
	ASSERT_EQ(0, symlink(target.c_str(), rig.file("uuid").c_str()));

	start();
	EXPECT_EQ(200, get("/version").status);
	rig.stop();

	EXPECT_EQ(notes, testutil::read_file(target));
	EXPECT_EQ(mode_t(S_IFREG), type_of(rig.file("uuid")));
	struct stat st {};
	ASSERT_EQ(0, stat(rig.file("uuid").c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	EXPECT_EQ(36u, rig.read("uuid").size());
	EXPECT_EQ(std::string::npos, rig.log().find("uuid: generated"))
		<< rig.log();
}

// A new file of a replacement that a killed host never renamed is gone
// after the next start; the stored file itself is untouched
TEST_F(WebFiles, NewFilesLeftByAKilledHostAreRemovedAtStart)
{
	rig.write("contacts.json",
		  "{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}");
	rig.write("contacts.json.corvena-partial.Xy12Ab", "{\"0\":{\"na");
	rig.write("config.corvena-partial.000000", "");
	rig.write("contacts.json.broken", "kept");
	start();
	EXPECT_FALSE(testutil::exists(
		rig.file("contacts.json.corvena-partial.Xy12Ab")));
	EXPECT_FALSE(
		testutil::exists(rig.file("config.corvena-partial.000000")));
	EXPECT_EQ("kept", rig.read("contacts.json.broken"));
	auto contacts = ws("/ws_contacts");
	ASSERT_TRUE(contacts);
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}}",
		  next_text(*contacts));
}

// --------------------------------------------------------- valid UTF-8

// One byte that starts no UTF-8 sequence, from the page or from a
// hand-edited file, reaches the page as U+FFFD: every push is valid UTF-8
TEST_F(WebFiles, ContactAndOptionTextsReachThePageAsValidUtf8)
{
	// a contacts.json saved in Latin-1 by an editor
	rig.write("contacts.json", "{\"0\":{\"name\":\"Ren\xe9"
				   "e\",\"sip\":\"r\xe9@x\"}}");
	rig.write("options.json", "{\"monitoring\":\"\xff\",\"verbose\":\"\"}");
	start();
	auto contacts = ws("/ws_contacts");
	auto options = ws("/ws_options");
	ASSERT_TRUE(contacts && options);
	const std::string first = next_text(*contacts);
	EXPECT_TRUE(valid_utf8(first)) << first;
	EXPECT_EQ("{\"0\":{\"name\":\"Ren\xef\xbf\xbd"
		  "e\",\"sip\":\"r\xef\xbf\xbd@x\"}}",
		  first);
	const std::string opts = next_text(*options);
	EXPECT_EQ("{\"monitoring\":\"\xef\xbf\xbd\",\"verbose\":\"\"}", opts);

	// raw bytes in the frames (the server takes binary frames as text)
	ASSERT_TRUE(
		contacts->send(WsClient::kBinary,
			       "{\"command\":\"addcontact\",\"name\":\"\xeb\","
			       "\"sip\":\"e\xeb\xeb@x\"}"));
	const std::string pushed = next_text(*contacts);
	EXPECT_TRUE(valid_utf8(pushed)) << pushed;
	EXPECT_NE(std::string::npos,
		  pushed.find("\"1\":{\"name\":\"\xef\xbf\xbd\",\"sip\":"
			      "\"e\xef\xbf\xbd\xef\xbf\xbd@x\"}"))
		<< pushed;
	EXPECT_TRUE(webtest::eventually([&] {
		return valid_utf8(rig.read("contacts.json")) &&
		       rig.read("contacts.json")
				       .find("e\xef\xbf\xbd\xef\xbf\xbd@x") !=
			       std::string::npos;
	})) << rig.read("contacts.json");

	// it can be deleted by the text the page was sent
	ASSERT_TRUE(
		contacts->send_text("{\"command\":\"deletecontact\",\"sip\":"
				    "\"e\xef\xbf\xbd\xef\xbf\xbd@x\"}"));
	EXPECT_EQ(first, next_text(*contacts));

	ASSERT_TRUE(
		options->send(WsClient::kBinary,
			      "{\"key\":\"monostream\",\"value\":\"a\xc3\"}"));
	const std::string o = next_text(*options);
	EXPECT_TRUE(valid_utf8(o)) << o;
	EXPECT_NE(std::string::npos, o.find("\"monostream\":\"a\xef\xbf\xbd\""))
		<< o;
}

// ------------------------------------------------ a folder that takes nothing

// What a save that cannot be written does: the change stays in the
// running state and is pushed, the log names the file and the reason, the
// last saved file stays whole, and the next save writes everything again;
// after a restart the contacts are what the log said was saved.
class WebFilesSaving : public WebFiles {
protected:
	std::unique_ptr<WsClient> contacts;

	// a path as the server's JSON writes it: each "/" as "\/"
	static std::string slashes(const std::string &path)
	{
		std::string out;
		for (const char c : path)
			out += c == '/' ? std::string("\\/") :
					  std::string(1, c);
		return out;
	}

	std::string add(const std::string &name)
	{
		EXPECT_TRUE(contacts->send_text(
			"{\"command\":\"addcontact\",\"name\":\"" + name +
			"\",\"sip\":\"" + name + "\"}"));
		return next_text(*contacts);
	}

	static std::string rec(int key, const std::string &name)
	{
		return "\"" + std::to_string(key) + "\":{\"name\":\"" + name +
		       "\",\"sip\":\"" + name + "\"}";
	}

	// block() makes the folder take no file, unblock() undoes it
	template <class Block, class Unblock>
	void run(Block block, Unblock unblock, const std::string &reason)
	{
		start();
		contacts = ws("/ws_contacts");
		ASSERT_TRUE(contacts);
		EXPECT_EQ("{}", next_text(*contacts));
		const std::string a = "{" + rec(0, "A") + "}";
		EXPECT_EQ(a, add("A"));
		EXPECT_TRUE(webtest::eventually(
			[&] { return rig.read("contacts.json") == a; }));

		const std::string error = "ERROR webapp: could not save " +
					  rig.file("contacts.json") + " (" +
					  reason;
		// before the push that holds the change, the page is told
		const std::string not_stored =
			"{\"callback\":\"NOTSTORED\",\"message\":\"Could not "
			"store the contacts in " +
			slashes(rig.folder()) + " (" + reason +
			"): the change is kept while the host runs, and "
			"storing "
			"it is tried again at the next change and when the "
			"host "
			"closes\"}";
		ASSERT_TRUE(block());
		const std::string ab =
			"{" + rec(0, "A") + "," + rec(1, "B") + "}";
		EXPECT_EQ(not_stored, add("B"));
		EXPECT_EQ(ab,
			  next_text(*contacts));  // the running state has it
		EXPECT_TRUE(rig.wait_log(error));
		EXPECT_EQ(a, rig.read("contacts.json"));

		// the next save, once the folder takes files again, writes all,
		// and the page hears that the contacts are stored again
		ASSERT_TRUE(unblock());
		const std::string abc = "{" + rec(0, "A") + "," + rec(1, "B") +
					"," + rec(2, "C") + "}";
		EXPECT_EQ("{\"callback\":\"STORED\",\"message\":\"Stored the "
			  "contacts\"}",
			  add("C"));
		EXPECT_EQ(abc, next_text(*contacts));
		EXPECT_TRUE(rig.wait_log("INFO  webapp: " +
					 rig.file("contacts.json") + " saved"));
		EXPECT_EQ(abc, rig.read("contacts.json"));

		// blocked until after the stop: D is not stored, and the log
		// of that run says so
		ASSERT_TRUE(block());
		EXPECT_EQ(not_stored, add("D"));
		EXPECT_EQ("{" + rec(0, "A") + "," + rec(1, "B") + "," +
				  rec(2, "C") + "," + rec(3, "D") + "}",
			  next_text(*contacts));
		EXPECT_TRUE(rig.wait_log(error, 2));
		contacts.reset();
		rig.stop();
		ASSERT_TRUE(unblock());
		EXPECT_EQ(abc, rig.read("contacts.json"));

		start();
		EXPECT_EQ(2, count_of(rig.read("logs/corvena.1.log"), error));
		contacts = ws("/ws_contacts");
		ASSERT_TRUE(contacts);
		EXPECT_EQ(abc, next_text(*contacts));
	}
};

TEST_F(WebFilesSaving, AReadOnlyFolder)
{
	// the log files stay writable (they are already open)
	std::unique_ptr<testutil::TestMount> m;
	bool can = true;
	run(
		[&] {
			m = std::make_unique<testutil::TestMount>(
				testutil::TestMount::read_only(rig.folder()));
			can = m->mounted();
			return can;
		},
		[&] {
			m.reset();
			return true;
		},
		"Read-only file system");
	if (!can)
		GTEST_SKIP() << "needs root to mount";
}

TEST_F(WebFilesSaving, AFullDisk)
{
	// the configuration folder on a small file system of its own; the
	// log files elsewhere, so that the log can say what happened
	const std::string logs = rig.folder() + "-logs";
	ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
	const std::string config = rig.read("config");
	auto m = testutil::TestMount::tmpfs(rig.folder(), 256 * 1024);
	if (!m.mounted())
		GTEST_SKIP() << m.error();
	ASSERT_TRUE(rig.write("config", config));
	testutil::keep_provisioning_local(rig.folder() + "/..");
	ASSERT_EQ(0, symlink(logs.c_str(), rig.file("logs").c_str()));
	const std::string filler = rig.file("filler");
	run([&] { return testutil::fill_up(rig.folder()); },
	    [&] { return unlink(filler.c_str()) == 0; },
	    "No space left on device");
	rig.stop();
	m.unmount();
	testutil::remove_all(logs);
}

// ---------------------------------------------------------- log download

// Random bytes of every value, lines of varied length
std::string log_bytes(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::string s(n, '\0');
	for (auto &c : s)
		c = char(rng());
	return s;
}

struct RawDownload {
	int fd = -1;
	std::string in;  // what came so far
	~RawDownload()
	{
		if (fd >= 0)
			close(fd);
	}
	bool begin(uint16_t port, int rcvbuf = 0)
	{
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (rcvbuf)
			setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf,
				   sizeof rcvbuf);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a))
			return false;
		const std::string req =
			webtest::http_request_text(port, "/logs.txt");
		return send(fd, req.data(), req.size(), MSG_NOSIGNAL) ==
		       ssize_t(req.size());
	}
	// Reads at most `most` bytes per call until pred(in) holds; false
	// when the stream ends first (a generous guard bounds a hang)
	template <class Pred> bool read_until(Pred pred, size_t most = 65536)
	{
		std::vector<char> buf(most);
		const auto guard = std::chrono::steady_clock::now() +
				   std::chrono::seconds(120);
		while (!pred(in)) {
			if (std::chrono::steady_clock::now() > guard)
				return false;
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 1000) <= 0)
				continue;
			const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
			if (n <= 0)
				return pred(in);
			in.append(buf.data(), size_t(n));
		}
		return true;
	}
	size_t head_end() const { return in.find("\r\n\r\n"); }
	size_t length() const
	{
		const size_t at = in.find("Content-Length: ");
		return at == std::string::npos ?
			       0 :
			       std::stoul(in.substr(at + 16, 20));
	}
	bool whole() const
	{
		return head_end() != std::string::npos &&
		       in.size() >= head_end() + 4 + length();
	}
	std::string body() const { return in.substr(head_end() + 4); }
	bool eof()
	{
		char c;
		return peers::wait_until(
			[&] {
				pollfd p{fd, POLLIN, 0};
				return poll(&p, 1, 100) > 0 &&
				       recv(fd, &c, 1, 0) == 0;
			},
			peers::Millis(20000));
	}
};

// A 20 MB log file of an earlier run arrives whole, byte for byte, with
// the Content-Length it announced, also for a reader that stops reading
// and then reads in small pieces; meanwhile the engine serves others.
TEST_F(WebFiles, ALargeLogDownloadArrivesWholeForAFastAndASlowReader)
{
	mkdir(rig.file("logs").c_str(), 0700);
	const std::string big = log_bytes(20u << 20, 15);
	ASSERT_TRUE(rig.write("logs/corvena.0.log", big));  // moves up to 1
	start();
	const std::string head1 = "===== corvena.1.log =====\n";
	const std::string head0 = "\n===== corvena.0.log =====\n";

	auto check = [&](const RawDownload &d) {
		ASSERT_TRUE(d.whole());
		const std::string body = d.body();
		EXPECT_EQ(d.length(), body.size());
		ASSERT_EQ(0u, body.find(head1));
		EXPECT_TRUE(body.compare(head1.size(), big.size(), big) == 0)
			<< "the large file's bytes differ";
		ASSERT_EQ(head0,
			  body.substr(head1.size() + big.size(), head0.size()));
		const std::string held =
			body.substr(head1.size() + big.size() + head0.size());
		ASSERT_FALSE(held.empty());
		EXPECT_EQ('\n', held.back());
		EXPECT_EQ(0u, rig.log().find(held.substr(0, held.size() - 1)));
	};

	{
		RawDownload fast;
		ASSERT_TRUE(fast.begin(port));
		ASSERT_TRUE(fast.read_until(
			[&](const std::string &) { return fast.whole(); }));
		check(fast);
		// after the last byte the server ends the connection
		EXPECT_TRUE(fast.eof());
	}

	RawDownload slow;
	ASSERT_TRUE(slow.begin(port));
	ASSERT_TRUE(slow.read_until(
		[&](const std::string &s) {
			return s.find("\r\n\r\n") != std::string::npos;
		},
		1));
	// the reader stops: the engine thread is not held by it
	EXPECT_EQ(200, get("/version").status);
	auto contacts = ws("/ws_contacts");
	ASSERT_TRUE(contacts);
	EXPECT_EQ("{}", next_text(*contacts));
	ASSERT_TRUE(contacts->send_text(
		"{\"command\":\"addcontact\",\"name\":\"A\",\"sip\":\"a\"}"));
	EXPECT_EQ("{\"0\":{\"name\":\"A\",\"sip\":\"a\"}}",
		  next_text(*contacts));
	// then reads on, 4 KiB at a time
	ASSERT_TRUE(slow.read_until(
		[&](const std::string &) { return slow.whole(); }, 4096));
	check(slow);
}

// Only regular files that are no links are sent: a FIFO, a link to
// /dev/zero and a link to another file at older log names are left out,
// and none of them holds the engine thread
TEST_F(WebFiles, TheLogDownloadSendsOnlyRegularFilesThatAreNoLinks)
{
	start();
	rig.write("private", "not a log");
	ASSERT_EQ(0, mkfifo(rig.file("logs/corvena.2.log").c_str(), 0600));
	ASSERT_EQ(0,
		  symlink("/dev/zero", rig.file("logs/corvena.3.log").c_str()));
	ASSERT_EQ(0, symlink(rig.file("private").c_str(),
			     rig.file("logs/corvena.4.log").c_str()));
	ASSERT_EQ(0, mkdir(rig.file("logs/corvena.6.log").c_str(), 0700));
	rig.write("logs/corvena.5.log", "five");
	const HttpResponse r = get("/logs.txt");
	EXPECT_EQ(200, r.status);
	EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));
	EXPECT_EQ(0u, r.body.find("===== corvena.5.log =====\nfive\n"
				  "===== corvena.0.log =====\n"))
		<< r.body.substr(0, 200);
	for (const char *n :
	     {"corvena.2", "corvena.3", "corvena.4", "corvena.6"})
		EXPECT_EQ(std::string::npos, r.body.find(n)) << n;
	EXPECT_EQ(std::string::npos, r.body.find("not a log"));
	EXPECT_EQ(200, get("/version").status);
}

// Downloads that nobody reads hold their files open; a few at a time are
// served, one more is refused until one of them ends
TEST_F(WebFiles, DownloadsNobodyReadsAreBounded)
{
	mkdir(rig.file("logs").c_str(), 0700);
	ASSERT_TRUE(rig.write("logs/corvena.0.log", log_bytes(20u << 20, 3)));
	start();
	std::vector<std::unique_ptr<RawDownload>> idle;
	for (int i = 0; i < 4; ++i) {
		idle.push_back(std::make_unique<RawDownload>());
		ASSERT_TRUE(idle.back()->begin(port, 4096));
		ASSERT_TRUE(idle.back()->read_until(
			[](const std::string &s) {
				return s.find("\r\n\r\n") != std::string::npos;
			},
			1));
		EXPECT_EQ(0u, idle.back()->in.find("HTTP/1.1 200 OK\r\n"));
	}
	HttpResponse r = get("/logs.txt");
	EXPECT_EQ(503, r.status);
	EXPECT_EQ(200, get("/version").status);
	idle.pop_back();  // the reader goes away
	EXPECT_TRUE(webtest::eventually([&] {
		RawDownload d;
		return d.begin(port, 4096) &&
		       d.read_until(
			       [](const std::string &s) {
				       return s.find("\r\n\r\n") !=
					      std::string::npos;
			       },
			       1) &&
		       d.in.find("HTTP/1.1 200 OK\r\n") == 0;
	}));
}

// Downloads that a local program opened and never reads do not keep the
// user's own download out for long: one that takes no byte for 30 s is
// dropped (its reader sees the connection end), and a new download is
// then served. Waits for that with a generous bound only.
TEST_F(WebFiles, StalledDownloadsAreDroppedAndFreeTheirPlaces)
{
	mkdir(rig.file("logs").c_str(), 0700);
	ASSERT_TRUE(rig.write("logs/corvena.0.log", log_bytes(20u << 20, 5)));
	start();
	auto headers_came = [](const std::string &s) {
		return s.find("\r\n\r\n") != std::string::npos;
	};
	std::vector<std::unique_ptr<RawDownload>> idle;
	for (int i = 0; i < 4; ++i) {
		idle.push_back(std::make_unique<RawDownload>());
		ASSERT_TRUE(idle.back()->begin(port, 4096));
		ASSERT_TRUE(idle.back()->read_until(headers_came, 1));
	}
	EXPECT_EQ(503, get("/logs.txt").status);

	// nobody reads on: the user's download is served once an idle one is
	// dropped (until then each try gets 503 at once)
	EXPECT_TRUE(webtest::eventually(
		[&] {
			RawDownload d;
			return d.begin(port, 4096) &&
			       d.read_until(headers_came, 1) &&
			       d.in.find("HTTP/1.1 200 OK\r\n") == 0;
		},
		120.0));

	// a dropped one ends before all it announced has come (read on to
	// its end, which the kernel still sends what it held)
	size_t cut = 0;
	for (auto &d : idle) {
		(void)d->read_until([](const std::string &) { return false; });
		cut += !d->whole();
	}
	EXPECT_GE(cut, 1u);
}

}  // namespace
