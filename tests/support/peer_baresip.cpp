/*
 * Runs a baresip program as a SIP test peer. The constructor checks the options. start writes
 * config, accounts and contacts into the peer's folder from the options and its port block,
 * launches the program and connects to its control port. Commands go out as netstring-framed JSON,
 * each with a fresh token. read_some splits the incoming frames into events, each with a taken
 * flag, and replies kept by token. command, wait_event and wait_registration poll through drain
 * until their item appears, the connection drops or time runs out. Recordings are found by
 * scanning the program's log for sndfile lines.
 */
#include "peer_baresip.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "peer_audio.h"
#include "peer_json.h"
#include "peer_registrar.h"

namespace peers {

namespace {

// Where things live in the peer's block of ports.
constexpr int kSipPort = 0;  // the program also binds SIP + 1
// Offsets into ports_, the peer's block of ports.
constexpr int kCtrlPort = 2;
constexpr int kDnsPort = 3;  // nothing listens there
constexpr int kRtpFirst = 10;
constexpr int kRtpLast = 29;
constexpr const char *kDumpLine = "sndfile: dumping ";

// Codecs as name/rate/channels, in the form the account line's audio_codecs takes.
const char *codec_name(Codec c)
{
	switch (c) {
	case Codec::kOpus:
		return "opus/48000/2";
	case Codec::kG722:
		return "G722/16000/1";
	case Codec::kPcmu:
		return "PCMU/8000/1";
	case Codec::kPcma:
		return "PCMA/8000/1";
	}
	return "";
}

// PCMU and PCMA share one module; config() writes each module once.
const char *codec_module(Codec c)
{
	switch (c) {
	case Codec::kOpus:
		return "opus.so";
	case Codec::kG722:
		return "g722.so";
	case Codec::kPcmu:
	case Codec::kPcma:
		return "g711.so";
	}
	return "";
}

// Throws invalid_argument naming the field on any control character (below 0x20, or DEL) or any
// character listed in forbidden.
void check_account_text(const std::string &s, const char *what,
			const char *forbidden)
{
	for (const char c : s)
		if ((unsigned char)c < 0x20 || c == 0x7f ||
		    std::strchr(forbidden, c))
			throw std::invalid_argument(
				std::string("baresip peer: unsupported "
					    "character in ") +
				what);
}

}  // namespace

// The checks run before any file or process exists, so bad options fail at construction. The user
// goes into a URI inside <>, while the password and mediaenc follow a ';' parameter.
BaresipPeer::BaresipPeer(PeerOptions options) : options_(std::move(options))
{
	check_account_text(options_.user, "user", ";\"\\<>@: ");
	check_account_text(options_.password, "password", ";\"\\");
	check_account_text(options_.display_name, "display name", "\"\\");
	check_account_text(options_.mediaenc, "mediaenc", ";\"\\/. ");
	if (options_.tone_hz < 10 || options_.tone_hz > 20000)
		throw std::invalid_argument(
			"baresip peer: tone outside 10..20000 Hz");
	if (options_.codecs.empty())
		throw std::invalid_argument("baresip peer: no codec");
}

BaresipPeer::~BaresipPeer()
{
	stop();
}

std::string BaresipPeer::uri() const
{
	return "sip:" + options_.user +
	       "@127.0.0.1:" + std::to_string(sip_port());
}

std::string BaresipPeer::aor() const
{
	return options_.registrar ? options_.registrar->aor(options_.user) :
				    uri();
}

std::string BaresipPeer::account_line() const
{
	std::string codecs;
	for (const auto c : options_.codecs)
		codecs += (codecs.empty() ? "" : ",") +
			  std::string(codec_name(c));
	std::string line;
	if (!options_.display_name.empty())
		line += "\"" + options_.display_name + "\" ";
	line += "<" + aor() + ">";
	if (options_.registrar)
		line += ";auth_pass=" + options_.password;
	else
		line += ";regint=0";
	line += ";answermode=";
	line += options_.answer == AnswerMode::kAuto ? "auto" : "manual";
	line += ";audio_codecs=" + codecs;
	if (!options_.mediaenc.empty())
		line += ";mediaenc=" + options_.mediaenc;
	return line + "\n";
}

std::string BaresipPeer::config() const
{
	std::ostringstream c;
	c << "sip_listen\t127.0.0.1:" << ports_[kSipPort] << "\n"
	  << "net_interface\t127.0.0.1\n"
	  << "dns_server\t127.0.0.1:" << ports_[kDnsPort] << "\n"
	  << "rtp_ports\t" << ports_[kRtpFirst] << "-" << ports_[kRtpLast]
	  << "\n"
	  << "call_max_calls\t" << options_.max_calls << "\n"
	  << "audio_source\tausine," << (int)options_.tone_hz << "\n"
	  << "audio_player\taufile,/dev/null\n"
	  << "audio_alert\taufile,/dev/null\n"
	  << "ausrc_srate\t48000\n"
	  << "ausrc_channels\t2\n"
	  << "module_path\t/usr/lib/baresip/modules\n";
	// One module line per codec module, in order of first use; the mediaenc option names its
	// module directly.
	std::vector<std::string> modules;
	for (const auto codec : options_.codecs) {
		const std::string m = codec_module(codec);
		if (std::find(modules.begin(), modules.end(), m) ==
		    modules.end())
			modules.push_back(m);
	}
	if (!options_.mediaenc.empty())
		modules.push_back(options_.mediaenc + ".so");
	for (const auto &m : modules)
		c << "module\t" << m << "\n";
	c << "module\taufile.so\n"
	  << "module\tausine.so\n"
	  << "module\tsndfile.so\n"
	  << "snd_path\t" << dir_.path() << "\n"
	  << "statmode_default\toff\n"
	  << "ringback_disabled\tyes\n"
	  << "module_app\taccount.so\n"
	  << "module_app\tmenu.so\n"
	  << "module_app\tctrl_tcp.so\n"
	  << "ctrl_tcp_listen\t127.0.0.1:" << ports_[kCtrlPort] << "\n";
	return c.str();
}

bool BaresipPeer::start()
{
	if (!testutil::write_file(dir_ / "config", config()) ||
	    !testutil::write_file(dir_ / "accounts", account_line()) ||
	    !testutil::write_file(dir_ / "contacts", ""))
		return false;
	if (!proc_.start({.argv = {"baresip", "-f", dir_.path()},
			  .dir = dir_.path(),
			  .output_name = "baresip.log"}))
		return false;
	// The wait also ends if the program exits, so ctrl_ >= 0 is what tells success from an early
	// exit.
	return wait_until([this] { return !proc_.running() || connect_ctrl(); },
			  kStartTimeout) &&
	       ctrl_ >= 0;
}

bool BaresipPeer::connect_ctrl()
{
	// Returns false while no connection forms, so the wait in start keeps polling.
	const int fd = connect_loopback(ports_[kCtrlPort]);
	if (fd < 0)
		return false;
	ctrl_ = fd;
	return true;
}

void BaresipPeer::stop()
{
	// Quit can only be asked over a control connection; proc_.stop(5s) then ends the process
	// either way.
	if (ctrl_ >= 0) {
		// it unregisters and ends its calls; after an aborted INVITE it
		// may linger for its transaction timers: the bound below ends
		// that
		command("quit", {}, 5s);
		proc_.wait_exit(kStopTimeout);
		close(ctrl_);
		ctrl_ = -1;
	}
	proc_.stop(5s);
}

// For example, {"command":"hangup","token":"t3"} is 33 bytes and goes out as "33:{...},".
// MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE, and a short send counts as failure.
bool BaresipPeer::send_frame(const std::string &json)
{
	const std::string frame =
		std::to_string(json.size()) + ":" + json + ",";
	return ctrl_ >= 0 &&
	       (ssize_t)frame.size() ==
		       send(ctrl_, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// poll with timeout 0 never blocks. Returns true once nothing more is waiting, and false once
// read_some has dropped the connection.
bool BaresipPeer::drain()
{
	while (ctrl_ >= 0) {
		pollfd p{ctrl_, POLLIN, 0};
		if (poll(&p, 1, 0) != 1)
			return true;
		if (!read_some())
			return false;
	}
	return false;
}

bool BaresipPeer::read_some()
{
	char buf[8192];
	const ssize_t n = recv(ctrl_, buf, sizeof(buf), 0);
	// End of stream or an error closes the connection; waits that see ctrl_ < 0 then stop early.
	if (n <= 0) {
		close(ctrl_);
		ctrl_ = -1;
		return false;
	}
	in_.append(buf, (size_t)n);
	// netstrings: <length>:<payload>,
	for (;;) {
		const size_t colon = in_.find(':');
		// Leaves the loop when the buffer holds no complete frame yet; the partial frame stays in
		// in_ for the next read. The size check counts the trailing comma, which is erased with
		// the frame.
		if (colon == std::string::npos || colon == 0 || colon > 9)
			break;
		const size_t len = std::stoul(in_.substr(0, colon));
		if (in_.size() < colon + 1 + len + 1)
			break;
		const std::string payload = in_.substr(colon + 1, len);
		in_.erase(0, colon + 1 + len + 1);
		const auto j = Json::parse(payload);
		if (!j || !j->is_object()) {
			ADD_FAILURE() << "baresip peer: control message that "
					 "is not a JSON object: "
				      << payload;
			continue;
		}
		// Objects with "event" true become untaken events, and those with "response" true become
		// replies under their token; any other object is dropped.
		if (j->get("event").boolean()) {
			PeerEvent e;
			e.type = j->get("type").str();
			e.param = j->get("param").str();
			e.peer_uri = j->get("peeruri").str();
			e.peer_display_name = j->get("peerdisplayname").str();
			e.call_id = j->get("id").str();
			e.direction = j->get("direction").str();
			e.account_aor = j->get("accountaor").str();
			e.raw = payload;
			events_.push_back(std::move(e));
			taken_.push_back(false);
		} else if (j->get("response").boolean()) {
			replies_.push_back({j->get("token").str(),
					    {j->get("ok").boolean(),
					     j->get("data").str()}});
		}
	}
	return true;
}

std::optional<PeerReply> BaresipPeer::command(const std::string &name,
					      const std::string &params,
					      Millis timeout)
{
	// Tokens t1, t2 and on are unique for each peer, so a late reply to a command that timed out
	// never matches a later command.
	const std::string token = "t" + std::to_string(++next_token_);
	std::string json = "{\"command\":" + json_quote(name);
	if (!params.empty())
		json += ",\"params\":" + json_quote(params);
	json += ",\"token\":" + json_quote(token) + "}";
	if (!send_frame(json))
		return std::nullopt;
	std::optional<PeerReply> reply;
	// The wait's result is ignored: on a timeout or a lost connection, reply simply stays empty.
	wait_until(
		[&] {
			drain();
			for (auto it = replies_.begin(); it != replies_.end();
			     ++it)
				if (it->first == token) {
					reply = it->second;
					replies_.erase(it);
					return true;
				}
			return ctrl_ < 0;
		},
		timeout);
	return reply;
}

bool BaresipPeer::dial(const std::string &uri)
{
	const auto r = command("dial", uri);
	return r && r->ok;
}

bool BaresipPeer::accept()
{
	const auto r = command("accept");
	return r && r->ok;
}

bool BaresipPeer::hangup()
{
	const auto r = command("hangup");
	return r && r->ok;
}

bool BaresipPeer::send_dtmf(char digit)
{
	const auto r = command("sndcode", std::string(1, digit));
	return r && r->ok;
}

std::optional<PeerEvent> BaresipPeer::wait_event(const std::string &type,
						 Millis timeout)
{
	std::optional<PeerEvent> found;
	wait_until(
		[&] {
			drain();
			// Oldest first; the taken flag keeps an event from being returned twice, while
			// events() still lists it.
			for (size_t i = 0; i < events_.size(); ++i)
				if (!taken_[i] && events_[i].type == type) {
					taken_[i] = true;
					found = events_[i];
					return true;
				}
			return ctrl_ < 0;
		},
		timeout);
	return found;
}

std::vector<PeerEvent> BaresipPeer::events()
{
	drain();
	return events_;
}

RegState BaresipPeer::wait_registration(Millis timeout)
{
	// The outcome may come before the control connection: ask for the
	// account's state ("OK" once registered, "ERR" after a failure).
	RegState state = RegState::kTimedOut;
	wait_until(
		[&] {
			// Each poll sends its own reginfo, bounded by kStopTimeout. When the reply has neither
			// "OK " nor "ERR", it asks again until the outer timeout.
			const auto r = command("reginfo", {}, kStopTimeout);
			if (!r)
				return ctrl_ < 0;
			if (r->data.find("OK ") != std::string::npos)
				state = RegState::kRegistered;
			else if (r->data.find("ERR") != std::string::npos)
				state = RegState::kFailed;
			return state != RegState::kTimedOut;
		},
		timeout);
	return state;
}

std::vector<Recording> BaresipPeer::recordings() const
{
	std::vector<Recording> out;
	std::istringstream in(log());
	for (std::string line; std::getline(in, line);) {
		const size_t at = line.find(kDumpLine);
		if (at == std::string::npos)
			continue;
		// "sndfile: dumping decode audio to PATH"
		const std::string rest =
			line.substr(at + std::strlen(kDumpLine));
		const size_t to = rest.find(" audio to ");
		if (to == std::string::npos)
			continue;
		// 10 is the length of " audio to "; trailing CRs and spaces are trimmed from the path.
		std::string path = rest.substr(to + 10);
		while (!path.empty() &&
		       (path.back() == '\r' || path.back() == ' '))
			path.pop_back();
		// The word before " audio to " decides: "decode" means received audio, and anything else
		// is what was sent.
		out.push_back({rest.compare(0, to, "decode") == 0, path});
	}
	return out;
}

std::string BaresipPeer::received_path() const
{
	// Searches from the newest, so the latest call's file wins.
	const auto all = recordings();
	for (auto it = all.rbegin(); it != all.rend(); ++it)
		if (it->decoded)
			return it->path;
	return {};
}

std::string BaresipPeer::sent_path() const
{
	const auto all = recordings();
	for (auto it = all.rbegin(); it != all.rend(); ++it)
		if (!it->decoded)
			return it->path;
	return {};
}

bool BaresipPeer::wait_received_audio(double seconds, Millis timeout) const
{
	// The file is still being written, so its length is measured from its size on each poll;
	// returns false on a timeout.
	return wait_until(
		[&] {
			const std::string path = received_path();
			return !path.empty() &&
			       wav_seconds_so_far(path) >= seconds;
		},
		timeout);
}

}  // namespace peers
