/*
 * Sets up the real plug-in host for the call and account tests and wraps the page's websockets.
 * Page keeps every text frame in texts_ with a matching taken_ flag, and its waits scan the
 * untaken frames before reading more, so a frame one wait skips stays there for a later wait. The
 * CallsRig constructor prepares the private HOME, the engine config, webapp.conf and an xdg-open
 * that does nothing, all before any instance exists. add_tracks loads the plug-in once and creates
 * instances in order. start_audio feeds the CLAP instances first and the other processors after
 * them, and the destructor stops audio before it destroys instances and then the plug-in.
 */
#include "calls_rig.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "peer_baresip.h"
#include "peer_process.h"
#include "web_rig.h"

namespace callstest {

// ------------------------------------------------------------------ Page

bool Page::read_one(double deadline_s)
{
	// Only text frames are kept, and each gets a false flag so texts_ and taken_ stay the same
	// length; other frames are consumed and still count as a successful read.
	webtest::WsFrame f;
	if (!ws_ || !ws_->recv(&f, deadline_s))
		return false;
	if (f.opcode == webtest::WsClient::kText) {
		texts_.push_back(f.payload);
		taken_.push_back(false);
	}
	return true;
}

std::optional<Json> Page::wait(const std::function<bool(const Json &)> &pred,
			       double deadline_s)
{
	// The deadline is fixed once: a deadline_s of 2.5 gives 2500 ms from now.
	const auto until =
		std::chrono::steady_clock::now() +
		std::chrono::milliseconds(int64_t(deadline_s * 1000));
	size_t next = 0;
	for (;;) {
		for (; next < texts_.size(); ++next) {
			if (taken_[next])
				continue;
			// Frames that fail to parse or do not match stay untaken, and `next` keeps its place
			// across reads so they are not parsed again in this wait.
			auto j = Json::parse(texts_[next]);
			if (j && pred(*j)) {
				taken_[next] = true;
				return j;
			}
		}
		const double left =
			std::chrono::duration<double>(
				until - std::chrono::steady_clock::now())
				.count();
		// Each read gets only the time left, so a single recv cannot run past the overall
		// deadline; a read failure ends the wait too.
		if (left <= 0 || !read_one(left))
			return std::nullopt;
	}
}

std::optional<Json> Page::wait_callback(const std::string &callback,
					double deadline_s)
{
	return wait(
		[&](const Json &j) {
			return j.get("callback").str() == callback;
		},
		deadline_s);
}

std::optional<Json>
Page::wait_object(const std::function<bool(const Json &)> &pred,
		  double deadline_s)
{
	return wait(
		[&](const Json &j) {
			// With a null pred, any object without "callback" matches.
			return j.is_object() && !j.has("callback") &&
			       (!pred || pred(j));
		},
		deadline_s);
}

bool Page::drain()
{
	if (!ws_)
		return false;
	std::vector<webtest::WsFrame> seen;
	// Collects every frame the server sent before the pong; false when there is no socket or that
	// exchange fails.
	if (!ws_->nothing_before_pong(&seen))
		return false;
	for (const auto &f : seen) {
		if (f.opcode != webtest::WsClient::kText)
			continue;
		texts_.push_back(f.payload);
		taken_.push_back(false);
	}
	return true;
}

bool Page::flush()
{
	const bool ok = drain();
	// Marks every frame as taken even when drain failed.
	taken_.assign(taken_.size(), true);
	return ok;
}

// -------------------------------------------------------------- CallsRig

CallsRig::CallsRig(RigOptions options) : options_(std::move(options))
{
	// Allocated once and never freed, so every rig in one test process uses the same ports: SIP on
	// ports[0], and ports[10] as the second port of the loopback config.
	static peers::PortBlock *keep = nullptr;  // one block per test process
	if (!keep)
		keep = new peers::PortBlock();
	const peers::PortBlock &ports = *keep;

	folder_ = home_ / ".corvena-plugin";
	mkdir(folder_.c_str(), 0700);
	testutil::set_home(home_.path());

	sip_port_ = ports[0];
	// the engine takes a key's first line: the extra lines come right
	// after the version line
	std::string config = webtest::loopback_config(uint16_t(ports[0]),
						      uint16_t(ports[10]));
	// The extra text goes after the first newline; with no newline at all, npos + 1 wraps to 0 and
	// it goes first.
	config.insert(config.find('\n') + 1, options_.config_extra);
	write("config", config);
	write_webapp_conf(options_.auto_answer ? "cor_auto_answer\t1\n" : "");

	// the page is opened by a program that does nothing
	const std::string bin = home_ / "bin";
	mkdir(bin.c_str(), 0700);
	testutil::write_file(bin + "/xdg-open", "#!/bin/sh\nexit 0\n");
	chmod((bin + "/xdg-open").c_str(), 0755);
	const char *path = std::getenv("PATH");
	// The stub directory comes first in PATH, falling back to /usr/bin:/bin when PATH is unset.
	setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
	       1);
}

CallsRig::~CallsRig()
{
	// Audio stops before the instances are destroyed, and the plug-in goes last because the
	// instances were created from it.
	stop_audio();
	remove_all();
	plugin_.reset();
}

std::string CallsRig::read(const std::string &name) const
{
	return testutil::read_file(file(name));
}

bool CallsRig::write(const std::string &name, const std::string &text) const
{
	return testutil::write_file(file(name), text);
}

void CallsRig::write_webapp_conf(const std::string &text) const
{
	std::string conf = text;
	if (conf.find("cor_provisioning_host") == std::string::npos) {
		const std::string host = options_.provisioning_host.empty() ?
						 "127.0.0.1:9" :
						 options_.provisioning_host;
		conf += "cor_provisioning_host\t" + host + "\n";
	}
	write("webapp.conf", conf);
}

bool CallsRig::add_tracks(size_t n, std::string *err)
{
	// The plug-in is loaded on the first call only.
	if (!plugin_) {
		plugin_ = corhost::Plugin::load(options_.clap_path, err);
		if (!plugin_)
			return false;
	}
	for (size_t i = 0; i < n; ++i) {
		auto inst = corhost::Instance::create(*plugin_, err);
		// When instance k fails, those added before it remain.
		if (!inst || !inst->init(err))
			return false;
		insts_.push_back(std::move(inst));
	}
	return true;
}

void CallsRig::remove_instance(size_t i)
{
	// Resetting leaves a null slot so later indices keep their place; out-of-range indices are
	// ignored.
	if (i < insts_.size())
		insts_[i].reset();
}

void CallsRig::add_processor(std::unique_ptr<corhost::Processor> p)
{
	others_.push_back(std::move(p));
}

void CallsRig::remove_all()
{
	// pop_back destroys the processors first, then the instances, each from the last one back.
	while (!others_.empty())
		others_.pop_back();
	while (!insts_.empty())
		insts_.pop_back();
}

bool CallsRig::start_audio(const std::vector<corhost::InputSource> &inputs,
			   double capture_s, double rate)
{
	corhost::AudioThreadConfig cfg;
	cfg.sample_rate = rate;
	cfg.block_frames = 256;
	cfg.realtime = true;
	// 4.0 s at 48000 Hz keeps 192000 frames.
	cfg.capture_frames = size_t(capture_s * rate);
	cfg.capture_latest = true;
	audio_ = std::make_unique<corhost::AudioThread>(cfg);
	// A destroyed instance still uses up its index; instances without an input get silence.
	for (size_t i = 0; i < insts_.size(); ++i) {
		if (!insts_[i])
			continue;
		audio_->add(insts_[i].get(),
			    i < inputs.size() ?
				    inputs[i] :
				    corhost::InputSource::silence());
	}
	for (size_t k = 0; k < others_.size(); ++k) {
		// With 3 CLAP instances, others_[0] takes inputs[3].
		const size_t i = insts_.size() + k;
		audio_->add(others_[k].get(),
			    i < inputs.size() ?
				    inputs[i] :
				    corhost::InputSource::silence());
	}
	std::string err;
	// The error text is discarded; only the result is returned.
	return audio_->start(&err);
}

void CallsRig::stop_audio()
{
	if (!audio_)
		return;
	// The thread stops before deactivation, so no processing runs while instances are deactivated.
	audio_->stop();
	audio_.reset();
	for (auto &i : insts_)
		if (i)
			i->deactivate();
	for (auto &p : others_)
		p->deactivate();
}

corhost::AudioBuffer CallsRig::captured(size_t i) const
{
	return audio_ ? audio_->captured(i) : corhost::AudioBuffer();
}

std::string CallsRig::log() const
{
	return read("logs/corvena.0.log");
}

bool CallsRig::wait_log(const std::string &text, int times,
			double deadline_s) const
{
	// The whole log is read again on every poll, and each occurrence of text counts.
	return webtest::eventually(
		[&] { return testutil::count_of(log(), text) >= times; },
		deadline_s);
}

uint16_t CallsRig::http_port() const
{
	// The port comes from the log, so it is only known once the engine has logged it.
	return webtest::listening_port(log());
}

std::unique_ptr<Page> CallsRig::page(const std::string &path)
{
	std::string err;
	// The error text is discarded; a failed open returns null.
	auto ws = webtest::WsClient::open(http_port(), path, &err);
	if (!ws)
		return nullptr;
	return std::make_unique<Page>(std::move(ws));
}

std::string addsip(const std::string &user, const std::string &password,
		   const std::string &domain, const std::string &extra)
{
	// extra is spliced in as it stands before the closing brace, so it must begin with a comma,
	// e.g. ",\"x\":1".
	return "{\"command\":\"addsip\",\"user\":" + json_quote(user) +
	       ",\"password\":" + json_quote(password) +
	       ",\"domain\":" + json_quote(domain) + extra + "}";
}

std::string deletesip(const std::string &user, const std::string &domain,
		      bool edit)
{
	return "{\"command\":\"deletesip\",\"user\":" + json_quote(user) +
	       ",\"domain\":" + json_quote(domain) +
	       (edit ? ",\"edit\":true}" : "}");
}

std::unique_ptr<peers::BaresipPeer> registered_peer(const peers::Registrar &reg,
						    const std::string &user,
						    double tone_hz,
						    const std::string &password)
{
	peers::PeerOptions o;
	o.user = user;
	// User "1001" gets "pw-1001" when no password is given.
	o.password = password.empty() ? "pw-" + user : password;
	o.registrar = &reg;
	o.tone_hz = tone_hz;
	o.codecs = {peers::Codec::kOpus};
	return std::make_unique<peers::BaresipPeer>(o);
}

}  // namespace callstest
