#include "wine_rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
	return up && host_->running() && port_ != 0;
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

}  // namespace winetest
