// The Windows form under wine, driven from Linux: the cross-built host
// (corvena-host.exe, in the Windows build folder) runs the cross-built
// Corvena.clap under wine in a prefix of the build's own, with no
// display. The roaming application-data folder of each rig is a private
// temp folder (the prefix's shell folder names %CORVENA_APPDATA%, which
// the rig sets for its host), so rigs run side by side; the page,
// websockets and SIP are reached on 127.0.0.1 from the Linux side.
//
//   winetest::WineRig rig({.appdata = "zo\xc3\xab/AppData/Roaming"});
//   ASSERT_TRUE(rig.start()) << rig.output();
//   webtest::http_get(rig.http_port(), "/", &resp);
//   auto calls = rig.page("/ws_calls");
//   EXPECT_EQ(0, rig.stop());          // a clean stop through a stop file
//   auto [status, out] = rig.run({winetest::validator_exe(), "-e",
//                                 winetest::win_path(winetest::vst3_bundle())});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calls_rig.h"
#include "peer_process.h"
#include "testutil.h"

namespace winetest {

// The Windows build's host and plug-in, when built and wine is there;
// otherwise false with the reason in *why.
bool available(std::string *why);
std::string host_exe();
std::string clap_file();
// The Windows Corvena.vst3 bundle folder and the cross-built validator;
// true when both are built (and the rest that available() asks for)
bool vst3_available(std::string *why);
std::string vst3_bundle();
std::string validator_exe();
// The cross-built program that holds a file unshared (tests/win/hold_file.cpp)
std::string hold_file_exe();

// Gives every thread of process pid a real-time priority below the
// audio threads' (SCHED_RR 10): for what a test runs beside the plug-in
// that stands for another machine (a caller's phone) or for the system
// itself, so that the load of this one does not make it late. 0 or an
// errno value.
int beside_the_load(pid_t pid);

// A Linux path as wine's Z: drive names it
std::string win_path(const std::string &unix_path);

struct WineOptions {
	// the roaming application-data folder, below the rig's temp folder
	std::string appdata = "AppData/Roaming";
	// the host's input ("silence", "tone:HZ[:AMP]")
	std::string input = "silence";
	// keep the host's output in a WAV file (capture_path())
	bool capture = false;
	int instances = 1;
	// the host runs the Windows Corvena.vst3 (its VST3 side) instead
	bool vst3 = false;
};

class WineRig {
public:
	explicit WineRig(WineOptions o = {});
	~WineRig();

	// The roaming folder and the configuration folder in it (Linux paths)
	const std::string &appdata() const { return appdata_; }
	const std::string &folder() const { return folder_; }
	std::string file(const std::string &name) const
	{
		return folder_ + "/" + name;
	}
	std::string read(const std::string &name) const;
	bool write(const std::string &name, const std::string &text) const;

	// Starts the host and waits (bounded) for this run's listening line;
	// then gives the host's audio thread the priority a DAW's has
	// (audio_priority())
	bool start();
	// What the host's audio thread and the plug-in's engine thread got
	// this run ("corhost-audio SCHED_FIFO 40, corvena SCHED_RR 10", or
	// why not): wine accepts their requests for a priority on Windows
	// but does not carry them out on Linux, so the rig does
	const std::string &audio_priority() const { return priority_; }
	bool running();
	// Asks for a clean stop and waits for the host's exit: its status
	int stop();
	// Ends the host at once (SIGKILL): a host killed mid-run
	void kill();
	// Runs another Windows program under wine as the host runs (the same
	// prefix, roaming folder and environment) until it exits: its exit
	// status (128 + signal) and output; -1 when it cannot start or is
	// still running after `bound` (which only bounds a hang)
	std::pair<int, std::string> run(const std::vector<std::string> &args,
					peers::Millis bound);
	// Starts another Windows program under wine the same way, left
	// running (the caller stops it)
	std::unique_ptr<peers::ChildProcess>
	start_program(const std::vector<std::string> &args);
	// The rig's temp folder (Linux path)
	const std::string &tmp() const { return tmp_.path(); }

	std::string output() const { return host_ ? host_->output() : ""; }
	std::string log() const;
	uint16_t http_port() const;
	int sip_port() const { return sip_port_; }
	// The pages the plug-in asked the shell to open (one line each)
	std::string opened() const;
	std::string capture_path() const
	{
		return out_dir_ + "/instance-0.wav";
	}
	std::unique_ptr<callstest::Page> page(const std::string &path);

private:
	std::vector<std::string> env() const;
	void raise_audio_thread();
	std::string priority_;
	WineOptions o_;
	testutil::TempDir tmp_{"wine-rig"};
	std::string appdata_, folder_, out_dir_, stop_file_, bin_;
	int sip_port_ = 0;
	uint16_t port_ = 0;
	size_t runs_ = 0;
	std::unique_ptr<peers::ChildProcess> host_;  // one per run
};

// Runs the host under wine with the file (option "--plugin" for a CLAP
// file, "--vst3" for a bundle) loaded and unloaded on a loader thread and
// its instance on the main thread, and checks (gtest) that the instance
// runs and no thread rule is broken
void expect_runs_loaded_on_a_loader_thread(const char *option,
					   const std::string &file);

}  // namespace winetest
