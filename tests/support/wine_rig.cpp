#include "wine_rig.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corhost/sys.h"
#include "web_client.h"
#include "web_rig.h"

namespace winetest {

namespace {

std::string win_build_dir()
{
	const char *d = std::getenv("CORVENA_WIN_BUILD_DIR");
	return d && *d ? d : CORVENA_WIN_BUILD_DIR;
}

void mkdirs(const std::string &p)
{
	std::error_code ec;
	std::filesystem::create_directories(p, ec);
}

}  // namespace

std::string host_exe()
{
	return win_build_dir() + "/tools/corvena-host.exe";
}

std::string clap_file()
{
	return win_build_dir() + "/Corvena.clap";
}

std::string vst3_bundle()
{
	return win_build_dir() + "/Corvena.vst3";
}

std::string validator_exe()
{
	return win_build_dir() + "/vst3/vst3-validator.exe";
}

std::string hold_file_exe()
{
	return win_build_dir() + "/tests/win/hold-file.exe";
}

bool vst3_available(std::string *why)
{
	for (const std::string &f :
	     {vst3_bundle() + "/Contents/x86_64-win/Corvena.vst3",
	      validator_exe()})
		if (access(f.c_str(), R_OK) != 0) {
			*why = f + " is not built (the Windows build)";
			return false;
		}
	return available(why);
}

bool available(std::string *why)
{
	for (const std::string &f : {host_exe(), clap_file()})
		if (access(f.c_str(), R_OK) != 0) {
			*why = f + " is not built (the Windows build)";
			return false;
		}
	if (system("command -v wine >/dev/null 2>&1") != 0) {
		*why = "wine is not installed";
		return false;
	}
	const char *prefix = std::getenv("WINEPREFIX");
	if (!prefix || access((std::string(prefix) + "/.corvena-ready").c_str(),
			      F_OK) != 0) {
		*why = "no prepared WINEPREFIX";
		return false;
	}
	return true;
}

std::string win_path(const std::string &unix_path)
{
	std::string w = "Z:" + unix_path;
	for (char &c : w)
		if (c == '/')
			c = '\\';
	return w;
}

WineRig::WineRig(WineOptions o) : o_(std::move(o))
{
	static peers::PortBlock *keep = nullptr;  // one block per process
	if (!keep)
		keep = new peers::PortBlock();
	const peers::PortBlock &ports = *keep;

	appdata_ = tmp_ / o_.appdata;
	folder_ = appdata_ + "/.corvena-plugin";
	out_dir_ = tmp_ / "out";
	stop_file_ = tmp_ / "stop";
	bin_ = tmp_ / "bin";
	mkdirs(folder_);
	mkdirs(out_dir_);
	mkdirs(bin_);

	sip_port_ = ports[0];
	write("config", webtest::loopback_config(uint16_t(ports[0]),
						 uint16_t(ports[10])));
	write("webapp.conf", "cor_provisioning_host\t127.0.0.1:9\n");

	// wine's shell opens web addresses with xdg-open: this one only
	// writes down what it was asked to open
	testutil::write_file(bin_ + "/xdg-open", "#!/bin/sh\necho \"$@\" >> '" +
							 (tmp_ / "opened") +
							 "'\n");
	chmod((bin_ + "/xdg-open").c_str(), 0755);
}

WineRig::~WineRig()
{
	if (host_ && host_->running())
		(void)stop();
}

std::string WineRig::read(const std::string &name) const
{
	return testutil::read_file(file(name));
}

bool WineRig::write(const std::string &name, const std::string &text) const
{
	return testutil::write_file(file(name), text);
}

std::string WineRig::log() const
{
	return testutil::read_file(folder_ + "/logs/corvena.0.log");
}

std::string WineRig::opened() const
{
	return testutil::read_file(tmp_ / "opened");
}

bool WineRig::start()
{
	// a stop file of this run's own
	stop_file_ = tmp_ / ("stop-" + std::to_string(runs_ + 1));
	std::vector<std::string> argv = {
		"wine",
		host_exe(),
		o_.vst3 ? "--vst3" : "--plugin",
		win_path(o_.vst3 ? vst3_bundle() : clap_file()),
		"--stop-file",
		win_path(stop_file_),
		"--input",
		o_.input,
		"--instances",
		std::to_string(o_.instances)};
	if (o_.capture) {
		argv.push_back("--output-dir");
		argv.push_back(win_path(out_dir_));
	}
	const size_t run = ++runs_;
	host_ = std::make_unique<peers::ChildProcess>();
	if (!host_->start(
		    {.argv = argv,
		     .dir = tmp_.path(),
		     .output_name = "host-" + std::to_string(run) + ".log",
		     .env = env()}))
		return false;
	// this run's log file holds its listening line once the engine runs
	const bool up = peers::wait_until(
		[&] {
			port_ = webtest::listening_port(log());
			return (port_ != 0 &&
				host_->output().find("processing") !=
					std::string::npos) ||
			       !host_->running();
		},
		peers::Millis(120000));
	if (!(up && host_->running() && port_ != 0))
		return false;
	raise_audio_thread();
	return true;
}

namespace {

// The Linux id of the thread of process pid named name, 0 when there is
// none (yet)
pid_t thread_named(pid_t pid, const std::string &name)
{
	std::error_code ec;
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	for (const auto &e : std::filesystem::directory_iterator(tasks, ec)) {
		std::ifstream f(e.path() / "comm");
		std::string comm;
		if (std::getline(f, comm) && comm == name)
			return static_cast<pid_t>(
				std::stol(e.path().filename().string()));
	}
	return 0;
}

}  // namespace

int beside_the_load(pid_t pid)
{
	int err = 0;
	std::error_code ec;
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	for (const auto &e : std::filesystem::directory_iterator(tasks, ec)) {
		sched_param sp{};
		sp.sched_priority = 10;
		if (sched_setscheduler(static_cast<pid_t>(std::stol(
					       e.path().filename().string())),
				       SCHED_RR, &sp) != 0)
			err = errno;
	}
	return ec ? ESRCH : err;
}

// Windows' thread priorities are strict (a ready thread runs before
// every thread of lower priority); wine accepts a program's requests
// but leaves its threads at Linux's normal policy, where a busy machine
// keeps them waiting as long as any other thread. The rig carries out
// on Linux what the host and the plug-in asked Windows for, so that the
// tests judge them and not how busy the machine is: the host's audio
// thread (its "Pro Audio" task, as a DAW's) and, when the plug-in's log
// says it got it, its engine thread above normal, each found by its
// name (wine runs the program in this process, in place of the loader,
// its threads named as the program names them); and wine's server, which
// a program under wine waits for where on Windows the kernel serves it
// at once.
void WineRig::raise_audio_thread()
{
	struct Wish {
		const char *thread;
		int policy, priority;
		const char *granted;  // the log line that says it was asked
	};
	const Wish wishes[] = {
		{corhost::sys::kAudioThreadName, SCHED_FIFO,
		 corhost::sys::kAudioFifoPriority, nullptr},
		// above every normal thread, below the audio thread
		{"corvena", SCHED_RR, 10,
		 "corplugin: engine thread above normal priority"},
	};
	priority_.clear();
	// wine's server stands in for the Windows kernel, which a Windows
	// program never waits behind
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
		std::ifstream f(e.path() / "comm");
		std::string comm;
		if (std::getline(f, comm) && comm == "wineserver")
			(void)beside_the_load(static_cast<pid_t>(
				std::stol(e.path().filename().string())));
	}
	for (const Wish &w : wishes) {
		pid_t tid = 0;
		(void)peers::wait_until(
			[&] {
				tid = thread_named(host_->pid(), w.thread);
				return tid != 0 || !host_->running();
			},
			peers::Millis(10000));
		std::string got;
		sched_param sp{};
		sp.sched_priority = w.priority;
		if (w.granted && log().find(w.granted) == std::string::npos)
			got = "normal (not asked for)";
		else if (!tid)
			got = "normal (no such thread)";
		else if (sched_setscheduler(tid, w.policy, &sp) != 0)
			got = std::string("normal (refused: ") +
			      std::strerror(errno) + ")";
		else
			got = std::string(w.policy == SCHED_FIFO ?
						  "SCHED_FIFO " :
						  "SCHED_RR ") +
			      std::to_string(w.priority);
		priority_ += std::string(priority_.empty() ? "" : ", ") +
			     w.thread + " " + got;
	}
}

std::vector<std::string> WineRig::env() const
{
	const char *prefix = std::getenv("WINEPREFIX");
	const char *home = std::getenv("HOME");
	const char *path = std::getenv("PATH");
	return {
		std::string("WINEPREFIX=") + (prefix ? prefix : ""),
		"WINEDEBUG=-all",
		std::string("HOME=") + (home ? home : "/root"),
		"PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"),
		"LANG=C.UTF-8",
		"LC_ALL=C.UTF-8",
		"CORVENA_APPDATA=" + win_path(appdata_),
	};
}

std::pair<int, std::string> WineRig::run(const std::vector<std::string> &args,
					 peers::Millis bound)
{
	std::vector<std::string> argv = {"wine"};
	argv.insert(argv.end(), args.begin(), args.end());
	peers::ChildProcess p;
	if (!p.start({.argv = argv,
		      .dir = tmp_.path(),
		      .output_name = "run-" + std::to_string(++runs_) + ".log",
		      .env = env()}))
		return {-1, p.error()};
	const auto st = p.wait_exit(bound);
	if (!st) {
		(void)p.stop();
		return {-1, "still running: " + p.output()};
	}
	return {*st, p.output()};
}

std::unique_ptr<peers::ChildProcess>
WineRig::start_program(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"wine"};
	argv.insert(argv.end(), args.begin(), args.end());
	auto p = std::make_unique<peers::ChildProcess>();
	if (!p->start({.argv = argv,
		       .dir = tmp_.path(),
		       .output_name = "run-" + std::to_string(++runs_) + ".log",
		       .env = env()}))
		return nullptr;
	return p;
}

bool WineRig::running()
{
	return host_ && host_->running();
}

int WineRig::stop()
{
	testutil::write_file(stop_file_, "stop\n");
	if (!host_)
		return -1;
	const auto st = host_->wait_exit(peers::Millis(120000));
	if (!st)
		return host_->stop();
	return *st;
}

void WineRig::kill()
{
	if (!host_)
		return;
	host_->signal(SIGKILL);
	(void)host_->wait_exit(peers::Millis(30000));
}

uint16_t WineRig::http_port() const
{
	return port_;
}

std::unique_ptr<callstest::Page> WineRig::page(const std::string &path)
{
	std::string err;
	auto ws = webtest::WsClient::open(http_port(), path, &err);
	if (!ws)
		return nullptr;
	return std::make_unique<callstest::Page>(std::move(ws));
}

void expect_runs_loaded_on_a_loader_thread(const char *option,
					   const std::string &file)
{
	using namespace std::chrono_literals;
	WineRig rig;
	const auto [status, out] = rig.run({host_exe(), option, win_path(file),
					    "--load-thread", "--seconds", "1"},
					   120s);
	EXPECT_EQ(0, status) << out;
	EXPECT_NE(std::string::npos, out.find("instance 0 active")) << out;
	const std::string log = rig.log();
	EXPECT_NE(std::string::npos, log.find("corplugin: corvena is ready."))
		<< log;
	EXPECT_EQ(std::string::npos, log.find("thread rule broken")) << log;
}

}  // namespace winetest
