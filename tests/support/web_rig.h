// The real Corvena.clap in the project's host, set up for the tests of
// the web control server: HOME in a private temp folder holding a current
// `config` that keeps SIP and RTP on 127.0.0.1 in a block of ports held
// for the rig's lifetime, and an xdg-open of the test's own first on PATH
// that records each page it is asked to open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corhost/corhost.h"
#include "peer_process.h"
#include "testutil.h"

namespace webtest {

class WebRig {
public:
	WebRig();
	~WebRig();

	// The configuration folder ($HOME/.corvena-plugin) and files in it.
	const std::string &folder() const { return folder_; }
	std::string file(const std::string &name) const
	{
		return folder_ + "/" + name;
	}
	std::string read(const std::string &name) const;
	bool write(const std::string &name, const std::string &text) const;

	// Loads the plug-in file (once) and creates and inits one instance,
	// which starts the engine. False with *err when init fails.
	bool start(std::string *err = nullptr);
	// Destroys the instance: the last one stops the engine.
	void stop();
	corhost::Instance *instance() { return inst_.get(); }

	// The current run's log file, and the port the listener took in this
	// run (from its "http listening" line; 0 when there is none).
	std::string log() const;
	uint16_t port() const;
	uint16_t sip_port() const { return uint16_t(ports_[0]); }

	// The command lines the fake xdg-open was started with, one per start:
	// "<argument count>|<arguments>|<open socket descriptors>".
	std::vector<std::string> opened() const;
	// Waits (bounded by a generous deadline) until `n` openings are seen.
	bool wait_opened(size_t n) const;
	// SIP on a port the system chooses, so that each engine on the
	// folder gets one of its own; false when `config` has no sip_listen
	bool sip_on_any_port() const;
	// A corvena-host process of its own on the rig's HOME, running the
	// same Corvena.clap for at most `seconds`: a second engine on the
	// folder.
	peers::ChildSpec second_host(int seconds) const;
	// The port of a page that was opened, other than `own` (the second
	// engine's page); waits until two are opened. 0 when none.
	uint16_t other_opened_port(uint16_t own) const;
	// Waits until the log holds `text` (at least `times` times).
	bool wait_log(const std::string &text, int times = 1) const;

private:
	testutil::TempDir home_{"web-rig"};
	// SIP on the first (TLS on the second), RTP from the 11th
	peers::PortBlock ports_;
	std::string folder_;
	std::string bin_;
	std::unique_ptr<corhost::Plugin> plugin_;
	std::unique_ptr<corhost::Instance> inst_;
};

// The port of the last "http listening" line of a log; 0 when none.
uint16_t listening_port(const std::string &log);

// A `config` of this version that keeps the engine on the loopback
// address with SIP on sip_port and RTP from rtp_port.
std::string loopback_config(uint16_t sip_port, uint16_t rtp_port);

// Polls cond (peers::wait_until) until it holds or the deadline passes.
template <class F> bool eventually(F cond, double deadline_s = 20.0)
{
	return peers::wait_until([&] { return bool(cond()); },
				 peers::Millis(int64_t(deadline_s * 1000)));
}

}  // namespace webtest
