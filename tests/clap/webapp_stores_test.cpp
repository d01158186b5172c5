// The stores of the configuration folder (contacts, options, accounts)
// through the real Corvena.clap over raw websocket frames: a change the
// engine refuses and one it cannot store are told to the page, and two
// engines on one folder (two plug-in files in one host, or two host
// processes) lose none of each other's changes, whichever closes first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "calls_rig.h"
#include "corhost/corhost.h"
#include "peer_process.h"
#include "peer_registrar.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"
#include "web_rig_fixture.h"

namespace {

using testutil::count_of;
using webtest::WsClient;
using webtest::WsFrame;

std::string next_text(WsClient &c)
{
	WsFrame f;
	EXPECT_TRUE(c.recv(&f));
	EXPECT_EQ(WsClient::kText, f.opcode);
	return f.payload;
}

std::string contact(int key, const std::string &name)
{
	return "\"" + std::to_string(key) + "\":{\"name\":\"" + name +
	       "\",\"sip\":\"" + name + "\"}";
}

// A path as the server's JSON writes it: each "/" as "\/"
std::string json_slashes(const std::string &path)
{
	std::string out;
	for (const char c : path)
		out += c == '/' ? std::string("\\/") : std::string(1, c);
	return out;
}

std::string add_contact(const std::string &name)
{
	return "{\"command\":\"addcontact\",\"name\":\"" + name +
	       "\",\"sip\":\"" + name + "\"}";
}

// The bytes and the modification time of a file
struct FileState {
	std::string bytes;
	struct timespec mtime {};

	static FileState of(const std::string &path)
	{
		FileState s;
		struct stat st {};
		if (stat(path.c_str(), &st) == 0)
			s.mtime = st.st_mtim;
		s.bytes = testutil::read_file(path);
		return s;
	}

	bool operator==(const FileState &o) const
	{
		return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
		       mtime.tv_nsec == o.mtime.tv_nsec;
	}
};

// ------------------------------------------------ refused and unstored

using WebStores = webtest::WebRigTest;

// The 101st contact is refused: the socket that asked gets the REFUSED
// notice with the reason, every /ws_contacts socket the unchanged
// contacts (another page hears of no refusal); the file is not written
// and the log says why
TEST_F(WebStores, TheHundredAndFirstContactIsRefusedWithItsReason)
{
	std::string full = "{";
	for (int i = 0; i < 100; ++i)
		full += (i ? "," : "") + contact(i, "c" + std::to_string(i));
	full += "}";
	ASSERT_TRUE(rig.write("contacts.json", full));
	const FileState before = FileState::of(rig.file("contacts.json"));

	start();
	auto page = ws("/ws_contacts");
	auto other = ws("/ws_contacts");
	ASSERT_TRUE(page && other);
	EXPECT_EQ(full, next_text(*page));
	EXPECT_EQ(full, next_text(*page));  // the other socket's first push
	EXPECT_EQ(full, next_text(*other));

	ASSERT_TRUE(page->send_text(add_contact("late")));
	const std::string refused =
		"{\"callback\":\"REFUSED\",\"message\":\"Contact not added: "
		"there can be at most 100 contacts\"}";
	EXPECT_EQ(refused, next_text(*page));
	EXPECT_EQ(full, next_text(*page));
	EXPECT_EQ(full, next_text(*other));
	EXPECT_TRUE(rig.wait_log("WARN  webapp: contact not added: there can "
				 "be at most 100 contacts"));
	EXPECT_TRUE(FileState::of(rig.file("contacts.json")) == before);

	// after a deletion there is room again
	ASSERT_TRUE(page->send_text(
		"{\"command\":\"deletecontact\",\"sip\":\"c7\"}"));
	const std::string less = next_text(*page);
	EXPECT_EQ(std::string::npos, less.find("\"c7\"")) << less;
	ASSERT_TRUE(page->send_text(add_contact("late")));
	EXPECT_NE(std::string::npos, next_text(*page).find(contact(7, "late")));
}

// A save that cannot be written (the folder made read-only) is told to
// the page before the push that holds the change, for contacts, options
// and accounts alike, and logged with the file and the reason
TEST_F(WebStores, ASaveThatCannotBeWrittenIsToldToThePage)
{
	start();
	auto contacts = ws("/ws_contacts");
	auto options = ws("/ws_options");
	auto accounts = ws("/ws_baresip");
	ASSERT_TRUE(contacts && options && accounts);
	next_text(*contacts);
	next_text(*options);
	next_text(*accounts);

	// the log files stay writable (they are already open)
	auto m = testutil::TestMount::read_only(rig.folder());
	if (!m.mounted())
		GTEST_SKIP() << "needs root to mount: " << m.error();
	const auto not_stored = [&](const std::string &what) {
		return "{\"callback\":\"NOTSTORED\",\"message\":\"Could not "
		       "store " +
		       what + " in " + json_slashes(rig.folder()) +
		       " (Read-only file system): the change is kept while the "
		       "host runs, and storing it is tried again at the next "
		       "change and when the host closes\"}";
	};
	ASSERT_TRUE(contacts->send_text(add_contact("A")));
	EXPECT_EQ(not_stored("the contacts"), next_text(*contacts));
	EXPECT_EQ("{" + contact(0, "A") + "}", next_text(*contacts));

	ASSERT_TRUE(options->send_text(
		"{\"key\":\"monitoring\",\"value\":\"true\"}"));
	EXPECT_EQ(not_stored("the options"), next_text(*options));
	EXPECT_NE(std::string::npos,
		  next_text(*options).find("\"monitoring\":\"true\""));

	ASSERT_TRUE(accounts->send_text(
		"{\"command\":\"addsip\",\"user\":\"u\",\"domain\":"
		"\"127.0.0.1:9\",\"password\":\"secret\",\"regint\":\"0\"}"));
	EXPECT_EQ(not_stored("the accounts"), next_text(*accounts));
	std::string pushed = next_text(*accounts);
	EXPECT_NE(std::string::npos, pushed.find("\"user\":\"u\"")) << pushed;
	EXPECT_EQ(std::string::npos, pushed.find("secret"));

	for (const char *name :
	     {"contacts.json", "options.json", "accounts.json"})
		EXPECT_TRUE(rig.wait_log("ERROR webapp: could not save " +
					 rig.file(name) +
					 " (Read-only file system"));
	m.unmount();
}

// A deleted account stays deleted: the record a "deletesip" removes is
// held only for the add of the page's own edit (its delete marked
// "edit": true, its add from the same socket). A plain Delete, or an add
// from another page, that the server refuses never brings it back; the
// refusal goes to the socket that sent the add alone.
TEST_F(WebStores, ADeletedAccountNeverComesBackThroughARefusedAdd)
{
	const std::string dave =
		"{\"user\":\"dave\",\"password\":\"A-SECRET\",\"domain\":"
		"\"127.0.0.1:9\",\"regint\":\"0\"}";
	const std::string bad_tab =  // another account, a tab in its user
		"{\"command\":\"addsip\",\"user\":\"new\\tuser\",\"domain\":"
		"\"127.0.0.1:9\",\"password\":\"x\"}";
	const std::string bad_same =  // the same account, a control character
		"{\"command\":\"addsip\",\"user\":\"dave\",\"domain\":"
		"\"127.0.0.1:9\",\"regint\":\"6\\u007f\"}";
	const std::string del =
		"{\"command\":\"deletesip\",\"user\":\"dave\",\"domain\":"
		"\"127.0.0.1:9\"";
	struct Case {
		const char *name;
		std::string del;  // sent on the first socket
		std::string add;  // sent on the socket `same` names
		bool same;
		bool back;  // dave is stored again afterwards
	};
	const std::vector<Case> cases = {
		{"Delete, then another account refused", del + "}", bad_tab,
		 true, false},
		{"Delete, then the same account refused", del + "}", bad_same,
		 true, false},
		{"an edit's delete, then another page's add refused",
		 del + ",\"edit\":true}", bad_same, false, false},
		{"an edit's delete marked false", del + ",\"edit\":false}",
		 bad_same, true, false},
		{"an edit refused: its own record goes back",
		 del + ",\"edit\":true}", bad_same, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(rig.write("accounts.json", "{\"0\":" + dave + "}"));
		start();
		auto page = ws("/ws_baresip");
		auto other = ws("/ws_baresip");
		ASSERT_TRUE(page && other);
		WsClient &adder = c.same ? *page : *other;
		WsClient &onlooker = c.same ? *other : *page;
		// the first pushes: the page's, then the other socket's
		next_text(*page);
		next_text(*page);
		next_text(*other);

		ASSERT_TRUE(page->send_text(c.del));
		EXPECT_EQ("{}", next_text(*page));
		EXPECT_EQ("{}", next_text(*other));
		ASSERT_TRUE(adder.send_text(c.add));
		const std::string refused = next_text(adder);
		EXPECT_NE(std::string::npos, refused.find("\"callback\":"
							  "\"REFUSED\""))
			<< refused;
		EXPECT_NE(std::string::npos,
			  refused.find(c.back ? "Account not changed" :
						"Account not added"))
			<< refused;
		const std::string pushed = next_text(adder);
		// the other page gets the push, never the refusal
		EXPECT_EQ(pushed, next_text(onlooker));
		EXPECT_EQ(c.back, pushed.find("\"dave\"") != std::string::npos)
			<< pushed;
		const std::string stored = rig.read("accounts.json");
		EXPECT_EQ(c.back, stored.find("A-SECRET") != std::string::npos)
			<< stored;
		EXPECT_EQ(std::string::npos, stored.find("new"));
		page.reset();
		other.reset();
		rig.stop();
		ASSERT_TRUE(c.back ==
			    (rig.read("accounts.json").find("A-SECRET") !=
			     std::string::npos))
			<< rig.read("accounts.json");
	}
}

// ------------------------------------------------ two engines, one folder

// The engines: A is the rig's Corvena.clap, B either a copy of the file
// loaded into the same host process or a corvena-host process of its own,
// both on the rig's HOME. Each one's page is found by the page it opened.
class TwoEngines : public webtest::WebRigTest {
protected:
	// Both engines read the one `config`: SIP on a port the system
	// chooses, so that each engine gets one of its own
	void SetUp() override
	{
		std::string config = rig.read("config");
		const size_t at = config.find("sip_listen\t\t127.0.0.1:");
		ASSERT_NE(std::string::npos, at);
		const size_t end = config.find('\n', at);
		config.replace(at, end - at, "sip_listen\t\t127.0.0.1:0");
		ASSERT_TRUE(rig.write("config", config));
	}

	std::unique_ptr<corhost::Plugin> b_plugin;
	std::unique_ptr<corhost::Instance> b_inst;
	peers::ChildProcess b_host;
	uint16_t b_port = 0;

	std::string home() const
	{
		return std::filesystem::path(rig.folder()).parent_path();
	}

	// The port of the page that B opened: of the two pages opened
	// ("1|http://127.0.0.1:P/|0" each), the one that is not A's
	uint16_t b_opened_port()
	{
		EXPECT_TRUE(rig.wait_opened(2));
		for (const std::string &line : rig.opened()) {
			const size_t at = line.find("127.0.0.1:");
			const uint16_t p =
				at == std::string::npos ?
					0 :
					uint16_t(std::atoi(line.c_str() + at +
							   10));
			if (p && p != port)
				return p;
		}
		return 0;
	}

	void start_b(bool own_process)
	{
		if (own_process) {
			ASSERT_TRUE(b_host.start(
				{.argv = {std::string(CORVENA_BINARY_DIR) +
						  "/tools/corvena-host",
					  "--plugin", CORVENA_CLAP_PATH,
					  "--seconds", "300"},
				 .dir = home(),
				 .env = {"HOME=" + home(),
					 "PATH=" + home() +
						 "/bin:/usr/bin:/bin"}}))
				<< b_host.error();
		} else {
			// another file: the host loads it as a plug-in of its
			// own, with an engine of its own
			const std::string copy = home() + "/Corvena-b.clap";
			std::filesystem::copy_file(CORVENA_CLAP_PATH, copy);
			std::string err;
			b_plugin = corhost::Plugin::load(copy, &err);
			ASSERT_TRUE(b_plugin) << err;
			b_inst = corhost::Instance::create(*b_plugin, &err);
			ASSERT_TRUE(b_inst) << err;
			ASSERT_TRUE(b_inst->init(&err)) << err;
		}
		b_port = b_opened_port();
		ASSERT_NE(0, b_port) << testutil::read_file(home() + "/opened");
	}

	void stop_b()
	{
		if (b_host.running()) {
			EXPECT_EQ(0, b_host.stop(peers::Millis(30000)));
		}
		b_inst.reset();
		b_plugin.reset();
	}

	std::unique_ptr<WsClient> ws_b(const std::string &path)
	{
		std::string err;
		auto c = WsClient::open(b_port, path, &err);
		EXPECT_TRUE(c) << path << ": " << err;
		return c;
	}
};

// A and B start; A's page adds a contact and sets an option, B's page
// adds another contact (or nothing); they close in either order. Both
// contacts and the option remain, B's page saw A's contact with its own,
// and an engine that changed nothing leaves every file's bytes and
// modification time as they were.
TEST_F(TwoEngines, NoChangeIsLostWhicheverClosesFirst)
{
	struct Case {
		bool own_process;  // B in a host process of its own
		bool b_adds;       // B's page adds a contact
		bool a_first;      // A closes first
	} cases[] = {
		{false, true, true},  {false, true, false},
		{false, false, true}, {false, false, false},
		{true, true, true},   {true, true, false},
		{true, false, true},  {true, false, false},
	};
	const char *files[] = {"contacts.json", "options.json",
			       "accounts.json"};

	for (const Case &c : cases) {
		SCOPED_TRACE(
			std::string(c.own_process ? "two processes" :
						    "one process") +
			(c.b_adds ? ", B adds" : ", B changes nothing") +
			(c.a_first ? ", A closes first" : ", B closes first"));
		for (const char *f : files)
			unlink(rig.file(f).c_str());
		unlink((home() + "/opened").c_str());
		unlink((home() + "/Corvena-b.clap").c_str());

		start();
		start_b(c.own_process);
		if (HasFatalFailure())
			return;

		auto a = ws("/ws_contacts");
		auto a_opts = ws("/ws_options");
		auto b = ws_b("/ws_contacts");
		ASSERT_TRUE(a && a_opts && b);
		EXPECT_EQ("{}", next_text(*a));
		next_text(*a_opts);
		EXPECT_EQ("{}", next_text(*b));

		ASSERT_TRUE(a->send_text(add_contact("Ann")));
		EXPECT_EQ("{" + contact(0, "Ann") + "}", next_text(*a));
		ASSERT_TRUE(a_opts->send_text(
			"{\"key\":\"monitoring\",\"value\":\"true\"}"));
		EXPECT_NE(std::string::npos,
			  next_text(*a_opts).find("\"monitoring\":\"true\""));

		std::string both = "{" + contact(0, "Ann") + "}";
		if (c.b_adds) {
			// B takes the stored Ann and puts Bob beside her
			ASSERT_TRUE(b->send_text(add_contact("Bob")));
			both = "{" + contact(0, "Ann") + "," +
			       contact(1, "Bob") + "}";
			EXPECT_EQ(both, next_text(*b));
		}
		EXPECT_EQ(both, rig.read("contacts.json"));

		FileState held[3];
		for (int i = 0; i < 3; ++i)
			held[i] = FileState::of(rig.file(files[i]));

		a.reset();
		a_opts.reset();
		b.reset();
		if (c.a_first) {
			rig.stop();
			stop_b();
		} else {
			stop_b();
			if (!c.b_adds) {
				// B changed nothing: it wrote nothing
				for (int i = 0; i < 3; ++i)
					EXPECT_TRUE(FileState::of(rig.file(
							    files[i])) ==
						    held[i])
						<< files[i];
			}
			rig.stop();
		}

		EXPECT_EQ(both, rig.read("contacts.json"));
		EXPECT_NE(std::string::npos, rig.read("options.json")
						     .find("\"monitoring\":"
							   "\"true\""))
			<< rig.read("options.json");
		// each engine saved at its change; neither wrote at its close
		for (int i = 0; i < 3; ++i)
			EXPECT_TRUE(FileState::of(rig.file(files[i])) ==
				    held[i])
				<< files[i];
	}
}

// The accounts of two engines on one folder, each registering at a real
// registrar: an account A adds reaches B's page and registers from B as
// soon as B next reads the file (B's own add), and once B has edited it
// (its delete and add put B's record under the same key), A's delete of
// the record A showed leaves B's record in the file; A's page and user
// agents take it up in its place.
TEST_F(TwoEngines, ADeleteRemovesOnlyTheRecordThisEngineSawThere)
{
	using callstest::addsip;
	using callstest::Json;
	using callstest::Page;

	peers::Registrar reg{{"2001", "pw-2001"}, {"2002", "pw-2002"}};
	ASSERT_TRUE(reg.start()) << reg.log();
	start();
	start_b(false);
	if (HasFatalFailure())
		return;
	Page a(ws("/ws_baresip")), b(ws_b("/ws_baresip"));
	ASSERT_TRUE(a.ok() && b.ok());

	// the account's record under key with its registration's mark
	auto registered = [](const std::string &key, const std::string &user) {
		return [key, user](const Json &j) {
			return j.get(key).get("user").str() == user &&
			       j.get(key).get("status").boolean();
		};
	};

	ASSERT_TRUE(a.send(addsip("2001", "pw-2001", reg.domain())));
	ASSERT_TRUE(a.wait_object(registered("0", "2001"))) << rig.log();

	// B stores its own account onto the file: A's is B's as well now,
	// and registers from B too
	const size_t seen = reg.events().size();
	ASSERT_TRUE(b.send(addsip("2002", "pw-2002", reg.domain())));
	const auto both = b.wait_object([&](const Json &j) {
		return registered("0", "2001")(j) && registered("1", "2002")(j);
	});
	ASSERT_TRUE(both) << rig.log();
	EXPECT_TRUE(reg.wait_event(peers::RegisterEvent::Kind::kSaved, "2001",
				   peers::Millis(20000), seen))
		<< reg.log();

	// B's edit of 2001: its record replaces A's under key 0
	ASSERT_TRUE(b.send(callstest::deletesip("2001", reg.domain())));
	ASSERT_TRUE(b.send(addsip("2001", "pw-2001", reg.domain(),
				  ",\"regint\":\"3600\"")));
	ASSERT_TRUE(b.wait_object([](const Json &j) {
		return j.get("0").get("regint").str() == "3600";
	}));
	ASSERT_NE(std::string::npos, rig.read("accounts.json").find("3600"));

	// A deletes the 2001 it shows: B's edited record stays, and A's page
	// lists it, registered from A again
	ASSERT_TRUE(a.flush());
	ASSERT_TRUE(a.send(callstest::deletesip("2001", reg.domain())));
	const auto after = a.wait_object([&](const Json &j) {
		return j.get("0").get("regint").str() == "3600" &&
		       registered("0", "2001")(j) && registered("1", "2002")(j);
	});
	EXPECT_TRUE(after) << rig.log();
	const std::string file = rig.read("accounts.json");
	EXPECT_NE(std::string::npos, file.find("\"user\":\"2001\"")) << file;
	EXPECT_NE(std::string::npos, file.find("\"regint\":\"3600\"")) << file;
	EXPECT_NE(std::string::npos, file.find("\"user\":\"2002\"")) << file;

	a = Page(nullptr);
	b = Page(nullptr);
	rig.stop();
	stop_b();
}

}  // namespace
