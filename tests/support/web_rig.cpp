/*
 * Sets up an engine environment for the web server tests. WebRig owns a temporary HOME holding the
 * plug-in's config folder and a bin folder put first on PATH. That folder holds a fake xdg-open
 * that appends each call to a record file. start loads the plug-in once and creates one instance
 * per call. The log file and the record file are how tests see what happened, polled through
 * eventually.
 */
#include "web_rig.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

namespace webtest {

// The RTP range spans 20 ports, so rtp_port 40010 gives "40010-40029". SIP and the network
// interface stay on 127.0.0.1.
std::string loopback_config(uint16_t sip_port, uint16_t rtp_port)
{
	const std::string sip = std::to_string(sip_port);
	return "cor_version\t\tv26.11.1-stable\n"
	       "call_max_calls\t\t10\n"
	       "audio_player\t\teffect\n"
	       "audio_source\t\teffect\n"
	       "audio_alert\t\teffect\n"
	       "ausrc_srate\t\t48000\n"
	       "auplay_srate\t\t48000\n"
	       "ausrc_channels\t\t2\n"
	       "auplay_channels\t\t2\n"
	       "sip_listen\t\t127.0.0.1:" +
	       sip +
	       "\n"
	       "net_interface\t\t127.0.0.1\n"
	       "rtp_ports\t\t" +
	       std::to_string(rtp_port) + "-" + std::to_string(rtp_port + 19) +
	       "\n"
	       "module\t\t\tcorlogging.so\n"
	       "module\t\t\topus.so\n"
	       "module\t\t\tg722.so\n"
	       "module\t\t\tg711.so\n"
	       "module\t\t\tauresamp.so\n"
	       "module\t\t\teffect.so\n"
	       "module\t\t\tuuid.so\n"
	       "module_app\t\twebapp.so\n"
	       "audio_jitter_buffer_type\tadaptive\n"
	       "audio_jitter_buffer_ms\t\t20-300\n"
	       "audio_jitter_buffer_size\t50\n"
	       // names are asked of a port of this machine where nothing
	       // answers
	       "dns_server\t\t127.0.0.1:9\n";
}

WebRig::WebRig()
{
	folder_ = home_ / ".corvena-plugin";
	bin_ = home_ / "bin";
	mkdir(folder_.c_str(), 0700);
	mkdir(bin_.c_str(), 0700);
	testutil::set_home(home_.path());

	// The opener records its arguments and how many sockets it was handed
	// (the engine's must not reach the browser).
	const std::string record = home_ / "opened";
	// The script counts the socket entries under its own /proc fd folder and appends
	// "count|arguments|sockets".
	testutil::write_file(
		bin_ + "/xdg-open",
		"#!/bin/sh\n"
		"s=$(ls -l /proc/$$/fd 2>/dev/null | grep -c 'socket:')\n"
		"printf '%s|%s|%s\\n' \"$#\" \"$*\" \"$s\" >> '" +
			record + "'\n");
	chmod((bin_ + "/xdg-open").c_str(), 0755);
	const char *path = std::getenv("PATH");
	// Changes PATH for the whole test process, putting the fake xdg-open before any system one.
	setenv("PATH", (bin_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
	       1);

	// The first port of the block is for SIP and the eleventh starts RTP.
	testutil::write_file(
		folder_ + "/config",
		loopback_config(uint16_t(ports_[0]), uint16_t(ports_[10])));
}

WebRig::~WebRig()
{
	// The instance is released before the plug-in it was created from.
	inst_.reset();
	plugin_.reset();
}

std::string WebRig::read(const std::string &name) const
{
	return testutil::read_file(file(name));
}

bool WebRig::write(const std::string &name, const std::string &text) const
{
	return testutil::write_file(file(name), text);
}

// The loaded plug-in is kept across stop and start, so only the instance is recreated. A failed
// init drops the instance.
bool WebRig::start(std::string *err)
{
	if (!plugin_) {
		plugin_ = corhost::Plugin::load(CORVENA_CLAP_PATH, err);
		if (!plugin_)
			return false;
	}
	inst_ = corhost::Instance::create(*plugin_, err);
	if (!inst_)
		return false;
	if (!inst_->init(err)) {
		inst_.reset();
		return false;
	}
	return true;
}

void WebRig::stop()
{
	inst_.reset();
}

std::string WebRig::log() const
{
	return read("logs/corvena.0.log");
}

// rfind takes the last listening line, so after a restart the newest run wins. "... port: 8123"
// gives 8123, and a non-number after the key gives 0.
uint16_t listening_port(const std::string &text)
{
	const std::string key = "http listening on ip: ";
	const size_t at = text.rfind(key);
	if (at == std::string::npos)
		return 0;
	const size_t p = text.find(" port: ", at);
	if (p == std::string::npos)
		return 0;
	return uint16_t(std::atoi(text.c_str() + p + 7));
}

uint16_t WebRig::port() const
{
	return listening_port(log());
}

std::vector<std::string> WebRig::opened() const
{
	std::vector<std::string> lines;
	std::istringstream in(testutil::read_file(home_ / "opened"));
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

bool WebRig::wait_opened(size_t n) const
{
	return eventually([&] { return opened().size() >= n; });
}

bool WebRig::sip_on_any_port() const
{
	std::string config = read("config");
	const size_t at = config.find("sip_listen\t\t127.0.0.1:");
	if (at == std::string::npos)
		return false;
	// Replaces only up to the end of the first sip_listen line, then writes the file back.
	config.replace(at, config.find('\n', at) - at,
		       "sip_listen\t\t127.0.0.1:0");
	return write("config", config);
}

peers::ChildSpec WebRig::second_host(int seconds) const
{
	const std::string home = home_.path();
	// The child's PATH starts with the rig's bin, so the second engine's page openings are also
	// recorded.
	return {.argv = {std::string(CORVENA_BINARY_DIR) +
				 "/tools/corvena-host",
			 "--plugin", CORVENA_CLAP_PATH, "--seconds",
			 std::to_string(seconds)},
		.dir = home,
		.env = {"HOME=" + home, "PATH=" + home + "/bin:/usr/bin:/bin"}};
}

uint16_t WebRig::other_opened_port(uint16_t own) const
{
	if (!wait_opened(2))
		return 0;
	for (const std::string &line : opened()) {
		const size_t at = line.find("127.0.0.1:");
		const uint16_t p =
			at == std::string::npos ?
				0 :
				uint16_t(std::atoi(line.c_str() + at + 10));
		if (p && p != own)
			return p;
	}
	return 0;
}

bool WebRig::wait_log(const std::string &text, int times) const
{
	// Rereads the whole log and counts matches on each poll.
	return eventually(
		[&] { return testutil::count_of(log(), text) >= times; });
}

}  // namespace webtest
