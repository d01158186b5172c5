// A Debian `baresip` program (baresip-core 1.0.0) as a SIP peer on
// 127.0.0.1, in its own folder (`baresip -f DIR`), driven through its
// ctrl_tcp interface (netstring-framed JSON).
//
//   peers::PeerOptions o;
//   o.user = "1001"; o.tone_hz = 440; o.codecs = {peers::Codec::kOpus};
//   o.registrar = &reg; o.password = "pw-one";   // or leave out: direct
//   peers::BaresipPeer alice(o);
//   ASSERT_TRUE(alice.start()) << alice.log();
//   ASSERT_EQ(peers::RegState::kRegistered, alice.wait_registration());
//   ASSERT_TRUE(alice.dial(reg.aor("1002")));
//   auto ev = alice.wait_event("CALL_ESTABLISHED");  // optional<PeerEvent>
//   alice.send_dtmf('5');          // the other side: CALL_DTMF_START "5"
//   alice.hangup();
//   auto closed = alice.wait_event("CALL_CLOSED");   // ->param: the reason
//   auto heard = peers::read_wav(alice.received_path());  // tone analysis
//
// What the peer does:
// - sends a sine tone of `tone_hz` (module ausine, 48 kHz stereo source);
//   plays what it receives into /dev/null at the audio's own pace (module
//   aufile; ALSA's null device takes samples as fast as they come, which
//   kept a core busy per call); records both per call
//   (module sndfile): sent_path() is the tone before encoding and
//   received_path() the decoded audio, each a mono WAV at the codec's rate
//   (named after the second the call's audio started: a second call that
//   starts within the same second writes over the first one's files);
// - offers the codecs in `codecs` only, in that order;
// - answers by itself (AnswerMode::kAuto) or waits for accept()
//   (AnswerMode::kManual, after a CALL_INCOMING event);
// - refuses calls beyond `max_calls` with "486 Max Calls" (its own rule);
// - resolves no names: DNS goes to a port on 127.0.0.1 where nothing
//   answers; no STUN, TURN or ICE; media encryption only when
//   `mediaenc` names it.
//
// Events are the program's own, with their "type" and "param": CALL_INCOMING,
// CALL_RINGING, CALL_ESTABLISHED, CALL_CLOSED (param: reason such as
// "486 Rejected", "Connection reset by peer"), CALL_DTMF_START (param:
// the digit received, RFC 4733 telephone-event) and CALL_DTMF_END,
// REGISTER_OK, REGISTER_FAIL (param: "401 Unauthorized"), UNREGISTERING, ...
// Each wait_event() takes the oldest event of that type not yet taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"

namespace peers {

class Registrar;

enum class Codec { kOpus, kG722, kPcmu, kPcma };
enum class AnswerMode { kAuto, kManual };
enum class RegState { kRegistered, kFailed, kTimedOut };

struct PeerOptions {
	std::string user = "peer";
	std::string display_name;  // none when empty
	double tone_hz = 440;      // 10 .. 20000
	std::vector<Codec> codecs = {Codec::kPcmu};
	AnswerMode answer = AnswerMode::kAuto;
	unsigned max_calls = 4;
	// Registered at this registrar as `user` with `password` when set; else
	// a direct account (no registration) at the peer's own address.
	const Registrar *registrar = nullptr;
	std::string password;  // no ';', '"', '\\' or controls
	// The account's media encryption ("dtls_srtp"; none when empty),
	// loaded as the module of that name.
	std::string mediaenc;
};

struct PeerEvent {
	std::string type;               // "CALL_ESTABLISHED", ...
	std::string param;              // reason, digit, ...
	std::string peer_uri;           // "peeruri"
	std::string peer_display_name;  // "peerdisplayname"
	std::string call_id;            // "id"
	std::string direction;          // "incoming" / "outgoing"
	std::string account_aor;        // "accountaor"
	std::string raw;                // the JSON text as received
};

struct PeerReply {
	bool ok = false;
	std::string data;  // the command's text output
};

struct Recording {
	bool decoded = false;  // true: what it received; false: what it sent
	std::string path;
};

class BaresipPeer {
public:
	explicit BaresipPeer(PeerOptions options);
	~BaresipPeer();
	BaresipPeer(const BaresipPeer &) = delete;
	BaresipPeer &operator=(const BaresipPeer &) = delete;

	// Writes the configuration, starts the program and connects to its
	// control port; true once it takes commands.
	bool start();
	// Asks it to quit (it unregisters), then ends it after a bound.
	void stop();

	const PeerOptions &options() const { return options_; }
	int sip_port() const { return ports_[0]; }
	// Its own address: "sip:USER@127.0.0.1:PORT" (direct calls reach it
	// here).
	std::string uri() const;
	// Its account's address of record (at the registrar when registered).
	std::string aor() const;

	// Waits for the registration's outcome (registered peers only).
	RegState wait_registration(Millis timeout = kStartTimeout);

	// Sends a command and waits for its reply; empty when none came.
	std::optional<PeerReply> command(const std::string &name,
					 const std::string &params = {},
					 Millis timeout = kStartTimeout);
	bool dial(const std::string &uri);
	bool accept();
	bool hangup();
	bool send_dtmf(char digit);  // 0-9, *, #, A-D, during a call

	std::optional<PeerEvent> wait_event(const std::string &type,
					    Millis timeout = kStartTimeout);
	std::vector<PeerEvent> events();  // every event so far, taken or not

	// The per-call recordings so far, oldest first.
	std::vector<Recording> recordings() const;
	std::string received_path() const;  // the latest call's, "" if none
	std::string sent_path() const;
	// Waits until the latest call's received audio holds `seconds`.
	bool wait_received_audio(double seconds,
				 Millis timeout = kStartTimeout) const;

	std::string log() const { return proc_.output(); }
	pid_t pid() const { return proc_.pid(); }
	const std::string &dir() const { return dir_.path(); }

private:
	std::string config() const;
	std::string account_line() const;
	bool connect_ctrl();
	bool send_frame(const std::string &json);
	bool
	drain();  // reads all that arrived; false once the connection is gone
	bool read_some();  // one read, frames split into events and replies

	PeerOptions options_;
	testutil::TempDir dir_{"corvena-baresip"};
	PortBlock ports_;
	ChildProcess proc_;
	int ctrl_ = -1;
	std::string in_;
	std::vector<PeerEvent> events_;
	std::vector<bool> taken_;
	std::vector<std::pair<std::string, PeerReply>> replies_;  // by token
	unsigned next_token_ = 0;
};

}  // namespace peers
