// The real Corvena.clap in the project's host, set up for the tests of
// calls and accounts: a private HOME with a current `config` that keeps
// SIP and RTP on 127.0.0.1, a webapp.conf that points provisioning at a
// port of this machine (or at the test's own HTTPS server), instances
// that take tracks 1, 2, ... in order, an audio thread that feeds each
// instance's input and captures its output, and the page's websockets.
//
//   callstest::CallsRig rig;     // or CallsRig({.auto_answer = true})
//   ASSERT_TRUE(rig.add_tracks(3));          // instances on tracks 1..3
//   auto calls = rig.page("/ws_calls");      // a Page: every frame kept
//   auto msg = calls->wait([](const Json& j) {
//           return j.get("callback").str() == "INCOMING"; });
//   rig.start_audio({tone(1000), silence(), ...});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corhost/corhost.h"
#include "peer_json.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"

namespace peers {
class BaresipPeer;
class Registrar;
}  // namespace peers

namespace callstest {

using peers::Json;

struct RigOptions {
	bool auto_answer = false;
	// "host:port" of the provisioning server; empty: a port of this
	// machine where nothing listens
	std::string provisioning_host{};
	std::string clap_path = CORVENA_CLAP_PATH;
	// lines added to the engine's config (before its own keys)
	std::string config_extra{};
};

// One websocket of the page: every text frame is kept in arrival order,
// and the test waits for (and takes) the next one matching a predicate.
class Page {
public:
	explicit Page(std::unique_ptr<webtest::WsClient> ws)
	    : ws_(std::move(ws))
	{}
	bool ok() const { return ws_ != nullptr; }
	bool send(const std::string &text)
	{
		return ws_ && ws_->send_text(text);
	}

	// The next frame not yet taken that satisfies pred (frames before it
	// that do not are left for later waits); nullopt after the deadline.
	std::optional<Json> wait(const std::function<bool(const Json &)> &pred,
				 double deadline_s = webtest::kDeadline);
	// The next one that is a notice with this "callback" ("INCOMING", ...)
	std::optional<Json>
	wait_callback(const std::string &callback,
		      double deadline_s = webtest::kDeadline);
	// The next calls (or accounts) object, i.e. a frame without "callback"
	std::optional<Json>
	wait_object(const std::function<bool(const Json &)> &pred = nullptr,
		    double deadline_s = webtest::kDeadline);
	// Every text frame so far, taken or not (raw texts)
	const std::vector<std::string> &texts() const { return texts_; }
	// Reads everything the server has sent up to a ping's pong.
	bool drain();
	// drain(), then counts every frame so far as taken: later waits see
	// only what comes after this point.
	bool flush();

private:
	bool read_one(double deadline_s);

	std::unique_ptr<webtest::WsClient> ws_;
	std::vector<std::string> texts_;
	std::vector<bool> taken_;
};

class CallsRig {
public:
	explicit CallsRig(RigOptions options = {});
	~CallsRig();

	const std::string &home() const { return home_.path(); }
	const std::string &folder() const { return folder_; }
	std::string file(const std::string &name) const
	{
		return folder_ + "/" + name;
	}
	std::string read(const std::string &name) const;
	bool write(const std::string &name, const std::string &text) const;
	// Replaces webapp.conf (the provisioning host line is kept unless the
	// text has one).
	void write_webapp_conf(const std::string &text) const;

	// Instances: the first init starts the engine; each takes the next
	// free track.
	bool add_tracks(size_t n, std::string *err = nullptr);
	size_t instance_count() const { return insts_.size(); }
	corhost::Instance *instance(size_t i) { return insts_[i].get(); }
	// An instance of another plug-in format (a VST3 one), initialised, as
	// the next track: the rig owns it from here. Its index in start_audio
	// and captured follows the CLAP instances'.
	void add_processor(std::unique_ptr<corhost::Processor> p);
	// Destroys instance i (stop the audio first); the last one stops the
	// engine.
	void remove_instance(size_t i);
	void remove_all();

	// The audio thread: inputs[i] feeds instance i, each output is kept
	// (the latest `capture_s` seconds). Real time, 256-frame blocks.
	bool start_audio(const std::vector<corhost::InputSource> &inputs,
			 double capture_s = 4.0, double rate = 48000.0);
	void stop_audio();
	corhost::AudioBuffer captured(size_t i) const;
	corhost::AudioThread *audio() { return audio_.get(); }

	std::string log() const;
	bool wait_log(const std::string &text, int times = 1,
		      double deadline_s = webtest::kDeadline) const;
	uint16_t http_port() const;
	int sip_port() const { return sip_port_; }

	std::unique_ptr<Page> page(const std::string &path);

private:
	RigOptions options_;
	testutil::TempDir home_{"calls-rig"};
	std::string folder_;
	int sip_port_ = 0;
	std::unique_ptr<corhost::Plugin> plugin_;
	std::vector<std::unique_ptr<corhost::Instance>> insts_;
	std::vector<std::unique_ptr<corhost::Processor>> others_;
	std::unique_ptr<corhost::AudioThread> audio_;
};

// The account record the page's form sends for a user at a registrar
std::string addsip(const std::string &user, const std::string &password,
		   const std::string &domain, const std::string &extra = "");
// The page's delete of the account of user at domain (with edit, the
// delete that starts the page's edit of it)
std::string deletesip(const std::string &user, const std::string &domain,
		      bool edit = false);

// A baresip peer (not yet started) that offers Opus only, sends a tone
// of tone_hz and registers at reg as user, with the password "pw-USER"
// unless another is given
std::unique_ptr<peers::BaresipPeer>
registered_peer(const peers::Registrar &reg, const std::string &user,
		double tone_hz = 440, const std::string &password = {});

// The peer URIs' and texts' JSON quoting
using peers::json_quote;

}  // namespace callstest
