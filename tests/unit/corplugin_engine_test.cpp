// The shared engine thread, run in the test process: reference-counted
// start and stop, the stop through the user agents' exit and, when the
// SIP stack cannot exit, through the stop timer, a restart, bring-ups
// that fail (a configuration folder that cannot be written, a bad line in
// the configuration), and the sample-rate report with its module event.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/plugin/corplugin.h"
#include "core/base/engine_compat.h"
#include "engine_log.h"
#include "host_buffers.h"
#include "peer_process.h"
#include "proc_threads.h"
#include "testutil.h"

namespace {

using testutil::count_threads_named;
using testutil::exists;
using testutil::settled_threads_named;
using testutil::threads_named;

std::mutex g_mu;
std::vector<std::string> g_events;  // texts of "corplugin" module events
std::vector<bool> g_event_has_ua;   // whether they carried a user agent or call

void event_handler(enum bevent_ev ev, struct bevent *event, void *)
{
	const struct ua *ua = bevent_get_ua(event);
	const struct call *call = bevent_get_call(event);
	const char *prm = bevent_get_text(event);
	if (ev != BEVENT_MODULE || !prm ||
	    std::string(prm).rfind("corplugin,", 0) != 0)
		return;
	std::lock_guard<std::mutex> l(g_mu);
	g_events.push_back(prm);
	g_event_has_ua.push_back(ua != nullptr || call != nullptr);
}

// A UDP socket on a free loopback port that takes every packet and never
// answers: a SIP server that is there but does not respond.
class BlackHole {
public:
	BlackHole()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		if (fd_ >= 0 &&
		    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
			    0 &&
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) ==
			    0)
			port_ = ntohs(a.sin_port);
	}
	~BlackHole()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	BlackHole(const BlackHole &) = delete;
	BlackHole &operator=(const BlackHole &) = delete;

	unsigned port() const { return port_; }

	// The next packet's text; "" when none came within the guard.
	std::string next(int guard_ms)
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, guard_ms) != 1)
			return "";
		char buf[65536];
		const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
		return n > 0 ? std::string(buf, size_t(n)) : "";
	}

private:
	int fd_ = -1;
	unsigned port_ = 0;
};

// Descriptors open in this process.
size_t open_fds()
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return 0;
	while (struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1;  // the one opendir holds
}

class CorpluginEngine : public ::testing::Test {
protected:
	void SetUp() override
	{
		testutil::set_home(home_.path());
		testutil::keep_provisioning_local(home_.path());
		// registered while no engine runs: the engine's handler lists
		// take no lock of their own
		log_.start();
		log_enable_debug(true);
		ASSERT_EQ(bevent_register(event_handler, nullptr), 0);
	}
	void TearDown() override
	{
		while (corplugin_engine_refs() > 0)
			corplugin_engine_stop();
		bevent_unregister(event_handler);
		log_.stop();
	}
	static size_t count_log(const std::string &line)
	{
		return log_.count(line);
	}
	static size_t count_log_prefix(const std::string &prefix)
	{
		return log_.count_prefix(prefix);
	}
	static std::vector<std::string> take_events()
	{
		std::lock_guard<std::mutex> l(g_mu);
		std::vector<std::string> e;
		e.swap(g_events);
		g_event_has_ua.clear();
		return e;
	}
	// debug lines on from here (a module may have changed the level at its
	// start); taken inside the engine's lock as the engine reads it
	static void debug_on()
	{
		re_thread_enter();
		log_enable_debug(true);
		re_thread_leave();
	}
	std::string config() const { return home_ / ".corvena-plugin/config"; }
	// The log lines before the first `line` (all of them if it is missing).
	static std::vector<std::string> lines_before(const std::string &line)
	{
		std::vector<std::string> out;
		for (const auto &s : log_.lines()) {
			if (s == line)
				break;
			out.push_back(s);
		}
		return out;
	}
	// Gives the running engine a user agent that registers towards
	// `server` and returns once the REGISTER has reached it; with debug
	// lines on from here.
	static void register_towards(BlackHole &server);
	static std::string all_log() { return log_.text(); }

	testutil::TempDir home_{"corplugin-engine"};
	// every engine log line
	static inline testutil::EngineLog log_;
};

const char kReady[] = "corplugin: corvena is ready.\n";
const char kExited[] = "corplugin: ua exited -- stopping main runloop\n";
const char kTimeout[] = "corplugin: ua stop timeout -- stopping main runloop\n";

TEST_F(CorpluginEngine, InstancesShareOneThread)
{
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(corplugin_engine_refs(), 1);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(count_log(kReady), 1u);
	EXPECT_TRUE(exists(config()));

	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(corplugin_engine_refs(), 2);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(count_log(kReady), 1u);

	debug_on();
	corplugin_engine_stop();
	EXPECT_EQ(corplugin_engine_refs(), 1);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(count_log(kExited), 0u);

	// the last stop ends the loop through the user agents' exit, then
	// joins the thread
	corplugin_engine_stop();
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log(kExited), 1u);
	EXPECT_EQ(count_log(kTimeout), 0u);
	EXPECT_EQ(count_log("ua: stop all (forced=1)\n"), 0u);
}

TEST_F(CorpluginEngine, StopWithoutEngineDoesNothing)
{
	corplugin_engine_stop();
	corplugin_engine_stop();
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_TRUE(log_.empty());
}

TEST_F(CorpluginEngine, RestartRunsTheWholeBringUp)
{
	ASSERT_EQ(corplugin_engine_start(), 0);
	// threads the engine thread starts carry its name until they
	// name themselves: wait until only the engine thread has it
	ASSERT_EQ(settled_threads_named("corvena", 1u), 1u);
	const std::vector<long> first = threads_named("corvena");
	ASSERT_EQ(first.size(), 1u);
	debug_on();
	corplugin_engine_stop();
	ASSERT_EQ(settled_threads_named("corvena", 0u), 0u);

	// the configuration is checked (here: written) again
	ASSERT_EQ(unlink(config().c_str()), 0);
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_TRUE(exists(config()));
	ASSERT_EQ(settled_threads_named("corvena", 1u), 1u);
	const std::vector<long> second = threads_named("corvena");
	ASSERT_EQ(second.size(), 1u);
	EXPECT_NE(second[0], first[0]);
	EXPECT_EQ(count_log(kReady), 2u);

	// a new queue serves the stop of the second run
	debug_on();
	corplugin_engine_stop();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log(kExited), 2u);
	EXPECT_EQ(count_log(kTimeout), 0u);

	// and a third run still works
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	corplugin_engine_stop();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

TEST_F(CorpluginEngine, UnwritableFolderFailsTheStartUntilFixed)
{
	// the configuration folder's name is taken by a file
	const std::string folder = home_ / ".corvena-plugin";
	testutil::remove_all(folder);
	ASSERT_TRUE(testutil::write_file(folder, "in the way"));

	EXPECT_EQ(corplugin_engine_start(), ENOTDIR);
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log_prefix("corconf: could not write "), 1u);
	EXPECT_EQ(count_log(std::string("corplugin: configure failed: ") +
			    strerror(ENOTDIR) + " [" + std::to_string(ENOTDIR) +
			    "]\n"),
		  1u);
	EXPECT_EQ(count_log(kReady), 0u);

	// a later start tries again from the beginning
	EXPECT_EQ(corplugin_engine_start(), ENOTDIR);
	EXPECT_EQ(count_log_prefix("corconf: could not write "), 2u);

	ASSERT_EQ(unlink(folder.c_str()), 0);
	testutil::keep_provisioning_local(home_.path());
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(corplugin_engine_refs(), 1);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_TRUE(exists(config()));
	corplugin_engine_stop();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

// A bring-up that fails after the configuration was read: the failure
// teardown runs (a forced stop of the user agents, then the common
// teardown), the start returns the step's error, nothing of the engine
// is left, and, once the file is fixed, the next start works. The bad
// line is one a user could have written into the kept configuration.
class CorpluginEngineLateFailure : public CorpluginEngine {
protected:
	// Writes the configuration by a first run, then adds `line` to it.
	void add_line(const std::string &line)
	{
		ASSERT_EQ(corplugin_engine_start(), 0);
		corplugin_engine_stop();
		ASSERT_EQ(settled_threads_named("corvena", 0u), 0u);
		good_ = testutil::read_file(config());
		ASSERT_TRUE(testutil::write_file(config(), good_ + line));
	}
	void restore() { ASSERT_TRUE(testutil::write_file(config(), good_)); }

	// Starts with the bad line in place; `warning` is this step's own line
	// ("" for a step that logs none).
	void expect_failed_start(int err, const std::string &warning)
	{
		const size_t fds = open_fds();
		const size_t forced = count_log("ua: stop all (forced=1)\n");
		const size_t warnings = count_log_prefix("corplugin: ");
		EXPECT_EQ(corplugin_engine_start(), err);
		EXPECT_EQ(corplugin_engine_refs(), 0);
		EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
		EXPECT_EQ(count_log(kReady), 1u);  // the first run's only
		EXPECT_EQ(count_log("ua: stop all (forced=1)\n"), forced + 1);
		EXPECT_EQ(count_log_prefix("corplugin: "),
			  warnings + (warning.empty() ? 0 : 1));
		if (!warning.empty()) {
			EXPECT_EQ(count_log(warning), 1u) << all_log();
		}
		// sockets, log files and the queue's pipe are all closed again
		EXPECT_EQ(open_fds(), fds);
		// a stop of the failed start has nothing to do
		corplugin_engine_stop();
		EXPECT_EQ(corplugin_engine_refs(), 0);
	}

	std::string good_;
};

// The engine core cannot set up its network: a name server that is no
// address.
TEST_F(CorpluginEngineLateFailure, EngineCoreInit)
{
	add_line("dns_server\t\tnot-an-address\n");
	expect_failed_start(EINVAL,
			    std::string("corplugin: baresip init failed (") +
				    strerror(EINVAL) + " [" +
				    std::to_string(EINVAL) + "])\n");

	restore();
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(count_log(kReady), 2u);
	debug_on();
	corplugin_engine_stop();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log(kExited), 2u);
}

// The SIP stack cannot open its transports: a listen address that is no
// address. This step logs no line of its own (the engine logs why). Once
// the line is gone from the file, the next start works: no value of an
// earlier run stays in the engine's configuration.
TEST_F(CorpluginEngineLateFailure, SipStackInit)
{
	add_line("sip_listen\t\tnot-an-address\n");
	expect_failed_start(EINVAL, "");
	EXPECT_EQ(count_log_prefix("ua: init failed"), 1u) << all_log();
	EXPECT_EQ(count_log_prefix("corlogging: started"),
		  1u);  // the first run's only

	restore();
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(count_log(kReady), 2u);
	corplugin_engine_stop();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

// Holds the engine thread inside its bring-up: the log handler blocks on
// the first line that starts with `prefix` (a line the engine thread logs
// during the bring-up) until opened.
class BringUpGate {
public:
	explicit BringUpGate(std::string prefix) : prefix_(std::move(prefix))
	{
		gate_ = this;
		log_.h = handler;
		log_register_handler(&log_);
	}
	~BringUpGate()
	{
		open();
		log_unregister_handler(&log_);
		gate_ = nullptr;
	}
	BringUpGate(const BringUpGate &) = delete;
	BringUpGate &operator=(const BringUpGate &) = delete;

	// True once the engine thread waits at the gate (false after the
	// guard, which only bounds a hang)
	bool wait_reached()
	{
		std::unique_lock lk(mu_);
		return cv_.wait_for(lk, std::chrono::seconds(30),
				    [this] { return reached_; });
	}
	void open()
	{
		std::lock_guard lk(mu_);
		open_ = true;
		cv_.notify_all();
	}

private:
	static void handler(uint32_t, const char *msg)
	{
		if (!gate_ || !msg || std::string(msg).rfind(gate_->prefix_, 0))
			return;
		std::unique_lock lk(gate_->mu_);
		gate_->reached_ = true;
		gate_->cv_.notify_all();
		gate_->cv_.wait(lk, [] { return gate_->open_; });
	}

	static inline BringUpGate *gate_ = nullptr;
	const std::string prefix_;
	struct log log_ {};
	std::mutex mu_;
	std::condition_variable cv_;
	bool reached_ = false, open_ = false;
};

// A start on a thread of its own; the future holds its outcome
std::future<int> start_async()
{
	return std::async(std::launch::async,
			  [] { return corplugin_engine_start(); });
}

// Until one start waits for another's outcome (the deadline only bounds
// a hang: the caller checks the count)
void wait_for_one_waiting_start()
{
	(void)peers::wait_until([] { return corplugin_engine_waiting() == 1; },
				peers::kStartTimeout);
}

// Two first instances initialised at the same moment on two threads: the
// second start finds the first one's bring-up under way and waits for
// it, instead of starting a second engine thread whose handle would
// overwrite the first's. Both then hold the one engine, and the two
// stops end it.
TEST_F(CorpluginEngine, ConcurrentFirstStartsShareOneEngine)
{
	BringUpGate gate("corlogging: started");
	std::future<int> first = start_async();
	ASSERT_TRUE(gate.wait_reached());

	std::future<int> second = start_async();
	// the second start is waiting for the first one's outcome
	wait_for_one_waiting_start();
	EXPECT_EQ(corplugin_engine_waiting(), 1);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(corplugin_engine_refs(), 0);

	gate.open();
	EXPECT_EQ(first.get(), 0);
	EXPECT_EQ(second.get(), 0);
	EXPECT_EQ(corplugin_engine_refs(), 2);
	EXPECT_EQ(corplugin_engine_waiting(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(count_log(kReady), 1u);

	corplugin_engine_stop();
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	debug_on();
	corplugin_engine_stop();
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log(kExited), 1u);
}

// A start that finds the bring-up of another one failing waits for that
// outcome and then runs a bring-up of its own.
TEST_F(CorpluginEngine, StartWaitingForAFailedBringUpTriesAgain)
{
	const std::string folder = home_ / ".corvena-plugin";  // made by SetUp
	ASSERT_TRUE(testutil::write_file(folder + "/config",
					 "cor_version\t\tv26.11.1-stable\n"
					 "sip_listen\t\tnot-an-address\n"));
	// the first bring-up makes the installation's identity
	BringUpGate gate("corconf: generated new UUID");
	std::future<int> first = start_async();
	ASSERT_TRUE(gate.wait_reached());
	std::future<int> second = start_async();
	wait_for_one_waiting_start();
	EXPECT_EQ(corplugin_engine_waiting(), 1);

	// the first bring-up fails later on (the listen address); the
	// second start runs its own, which fails the same way
	gate.open();
	EXPECT_EQ(first.get(), EINVAL);
	EXPECT_EQ(second.get(), EINVAL);
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(count_log_prefix("ua: init failed"), 2u) << all_log();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

// Init called twice on one instance takes one reference: its destroy
// ends the engine.
TEST_F(CorpluginEngine, InitTwiceTakesOneReference)
{
	clap_host_t host{};
	host.clap_version = {1, 2, 0};
	const clap_plugin_t *p = corplugin_factory.create_plugin(
		&corplugin_factory, &host, "com.helvane.corvena");
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(p->init(p));
	EXPECT_TRUE(p->init(p));
	EXPECT_EQ(corplugin_engine_refs(), 1);
	EXPECT_EQ(count_log(kReady), 1u);
	p->destroy(p);
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

// An instance whose engine did not start holds nothing and passes its
// input through; a later instance starts the engine once it can.
TEST_F(CorpluginEngine, FailedInitPassesInputThrough)
{
	const std::string folder = home_ / ".corvena-plugin";
	testutil::remove_all(folder);
	ASSERT_TRUE(testutil::write_file(folder, "in the way"));

	clap_host_t host{};
	host.clap_version = {1, 2, 0};
	const clap_plugin_t *p = corplugin_factory.create_plugin(
		&corplugin_factory, &host, "com.helvane.corvena");
	ASSERT_NE(p, nullptr);
	EXPECT_FALSE(p->init(p));
	auto *cp = static_cast<struct corplugin *>(p->plugin_data);
	EXPECT_FALSE(cp->started);
	EXPECT_EQ(cp->session, nullptr);
	EXPECT_TRUE(p->activate(p, 48000.0, 1, 512));
	EXPECT_TRUE(take_events().empty());

	testutil::HostBuffers b(2, 2, 512);
	EXPECT_EQ(p->process(p, &b.proc), CLAP_PROCESS_CONTINUE);
	EXPECT_EQ(b.out[0], b.in[0]);
	EXPECT_EQ(b.out[1], b.in[1]);
	p->destroy(p);
	EXPECT_EQ(corplugin_engine_refs(), 0);

	ASSERT_EQ(unlink(folder.c_str()), 0);
	testutil::keep_provisioning_local(home_.path());
	const clap_plugin_t *q = corplugin_factory.create_plugin(
		&corplugin_factory, &host, "com.helvane.corvena");
	ASSERT_NE(q, nullptr);
	EXPECT_TRUE(q->init(q));
	EXPECT_TRUE(static_cast<struct corplugin *>(q->plugin_data)->started);
	EXPECT_EQ(corplugin_engine_refs(), 1);
	EXPECT_TRUE(q->activate(q, 48000.0, 1, 512));
	EXPECT_EQ(take_events(),
		  std::vector<std::string>{"corplugin,samplerate,48000"});
	q->destroy(q);
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

TEST_F(CorpluginEngine, SampleRateReport)
{
	const std::string warn_fmt =
		"corplugin: host sample rate is %u Hz, Corvena needs 48000 Hz "
		"-- "
		"audio will drop out and play at the wrong pitch\n";
	struct Case {
		double rate;
		unsigned hz;
	} cases[] = {
		{48000.0, 48000},
		{47999.5, 48000},
		{48000.49, 48000},
		{44100.0, 44100},
		{96000.0, 96000},
		{0.0, 0},
		{-1.0, 0},
		{0.4, 0},
		{std::nan(""), 0},
		{-std::numeric_limits<double>::infinity(), 0},
		{std::numeric_limits<double>::infinity(), 0},
	};

	ASSERT_EQ(corplugin_engine_start(), 0);
	take_events();
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "rate " << c.rate);
		char warn[256];
		snprintf(warn, sizeof(warn), warn_fmt.c_str(), c.hz);
		const size_t warned = count_log(warn);

		corplugin_samplerate(c.rate);

		// exactly one event, delivered before the call returns
		EXPECT_EQ(take_events(),
			  std::vector<std::string>{"corplugin,samplerate," +
						   std::to_string(c.hz)});
		EXPECT_EQ(count_log(warn), warned + (c.hz == 48000 ? 0 : 1));
	}
	EXPECT_EQ(count_log_prefix("corplugin: host sample rate is 48000 Hz"),
		  0u);

	// once the last instance is gone nothing is logged or sent
	corplugin_engine_stop();
	const size_t lines = count_log_prefix("corplugin: host sample rate");
	corplugin_samplerate(44100.0);
	EXPECT_TRUE(take_events().empty());
	EXPECT_EQ(count_log_prefix("corplugin: host sample rate"), lines);
}

TEST_F(CorpluginEngine, SampleRateWithoutEngineSendsNothing)
{
	corplugin_samplerate(44100.0);
	corplugin_samplerate(48000.0);
	EXPECT_TRUE(take_events().empty());
	EXPECT_TRUE(log_.empty());
}

// The event carries neither user agent nor call.
TEST_F(CorpluginEngine, SampleRateEventHasNoAgent)
{
	ASSERT_EQ(corplugin_engine_start(), 0);
	corplugin_samplerate(48000.0);
	std::lock_guard<std::mutex> l(g_mu);
	ASSERT_EQ(g_event_has_ua.size(), 1u);
	EXPECT_FALSE(g_event_has_ua[0]);
}

void CorpluginEngine::register_towards(BlackHole &server)
{
	char aor[128];
	snprintf(aor, sizeof(aor), "<sip:user@127.0.0.1:%u>;regint=60",
		 server.port());
	re_thread_enter();
	log_enable_debug(true);
	struct ua *ua = nullptr;
	int err = ua_alloc(&ua, aor);
	if (!err)
		err = ua_register(ua);
	re_thread_leave();
	ASSERT_EQ(err, 0);

	// the transaction is under way and stays so: nothing answers it
	const std::string req = server.next(30000);
	ASSERT_EQ(req.rfind("REGISTER sip:127.0.0.1:", 0), 0u) << req;
}

// Runs the last stop on a thread of its own so that a stop that never
// returns fails the test instead of hanging it. The guard is far above
// the stop timeout; it is no speed figure.
void stop_with_hang_guard()
{
	std::promise<void> done;
	std::future<void> f = done.get_future();
	std::thread([p = std::move(done)]() mutable {
		corplugin_engine_stop();
		p.set_value();
	}).detach();
	if (f.wait_for(std::chrono::seconds(120)) !=
	    std::future_status::ready) {
		ADD_FAILURE() << "corplugin_engine_stop did not return";
		fflush(stdout);
		std::_Exit(1);  // the stuck thread cannot be taken back
	}
}

// A registration under way towards a server that never answers keeps the
// SIP stack from reporting its exit: the stop timer ends the loop, the
// thread is joined, and the engine starts again afterwards.
TEST_F(CorpluginEngine, StopTimerEndsTheLoopWhenTheStackCannotExit)
{
	BlackHole server;
	ASSERT_NE(server.port(), 0u);

	ASSERT_EQ(corplugin_engine_start(), 0);
	register_towards(server);

	stop_with_hang_guard();
	EXPECT_EQ(corplugin_engine_refs(), 0);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log(kTimeout), 1u);
	EXPECT_EQ(count_log("ua: stop all (forced=0)\n"), 1u);
	// the timer ended the loop: the user agents' exit had not been
	// reported when it fired (the teardown may report it later, as it
	// drops the stack)
	const std::vector<std::string> before = lines_before(kTimeout);
	EXPECT_EQ(std::count(before.begin(), before.end(), kExited), 0)
		<< all_log();
	EXPECT_EQ(std::count(before.begin(), before.end(),
			     "ua: sip-stack exit\n"),
		  0)
		<< all_log();

	// a new start runs the whole bring-up; its stop ends through the exit
	const size_t exited = count_log(kExited);
	ASSERT_EQ(corplugin_engine_start(), 0);
	EXPECT_EQ(corplugin_engine_refs(), 1);
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_EQ(count_log(kReady), 2u);
	debug_on();
	stop_with_hang_guard();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	EXPECT_EQ(count_log(kExited), exited + 1);
	EXPECT_EQ(count_log(kTimeout), 1u);
}

// A stop that the timer ended leaves nothing of the SIP stack behind: its
// sockets are closed, and with them the transactions still under way,
// whose timers would otherwise fire in the next start's loop on freed
// memory: the timer's path closes the stack by force, since a pending
// REGISTER would otherwise keep it, its sockets and its timers alive.
TEST_F(CorpluginEngine, StopTimeoutClosesTheSipStack)
{
	BlackHole server;
	ASSERT_NE(server.port(), 0u);
	const size_t fds = open_fds();

	ASSERT_EQ(corplugin_engine_start(), 0);
	register_towards(server);
	stop_with_hang_guard();
	ASSERT_EQ(count_log(kTimeout), 1u);
	EXPECT_EQ(open_fds(), fds);
}

}  // namespace
