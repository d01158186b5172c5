// peerctl: the real peers of the browser tests, driven over stdin and
// stdout with one JSON object per line. It starts the project's host with
// the real Corvena.clap, a kamailio registrar, Debian baresip peers and
// SIPp runs through the fixtures of tests/support, and answers each
// request with one line:
//
//   -> {"id":1,"cmd":"registrar","users":[{"name":"1001","password":"pw"}]}
//   <- {"id":1,"ok":true,"port":12345,"domain":"127.0.0.1:12345"}
//   <- {"id":2,"ok":false,"error":"no peer bob"}
//
// Requests are handled one at a time, in order. Everything it started
// ends when it reads "quit" or its input closes (the test runner went
// away); its children also get a death signal should it crash.
//
// Commands (names are chosen by the caller):
//   ports                         a block of 32 free ports, held until exit
//   host {name, home, sip_port, args[], env[]}  corvena-host with
//                                 HOME=home; with sip_port, the config of
//                                 the loopback address (SIP there and on
//                                 the next port, RTP from sip_port + 10)
//                                 is written first unless home has one;
//                                 answers with the web page's port
//   host_stop {name}              interrupts it; answers with its status
//   host_output {name}            what it printed so far
//   registrar {users[]}           kamailio; answers port and domain
//   peer {name, user, tone_hz, answer, registrar, password, display_name,
//         codecs[]}               a baresip peer; answers uri and aor
//   dial {name, uri}, accept {name}, hangup {name}, dtmf {name, digit}
//   wait_event {name, type, timeout_ms}  the next event of that type
//   events {name}                 every event so far
//   peer_stop {name}
//   sipp {name, scenario, remote, service, inject[[...]], hold_ms}
//   sipp_wait {name, timeout_ms}  its exit code
//   quit
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peer_baresip.h"
#include "peer_json.h"
#include "peer_process.h"
#include "peer_registrar.h"
#include "peer_sipp.h"
#include "testutil.h"
#include "web_rig.h"

namespace {

using peers::Json;
using peers::json_quote;
using peers::Millis;

struct Reply {
	bool ok = true;
	std::string error;
	std::vector<std::pair<std::string, std::string>> fields;  // raw JSON

	void str(const std::string &k, const std::string &v)
	{
		fields.emplace_back(k, json_quote(v));
	}
	void num(const std::string &k, long long v)
	{
		fields.emplace_back(k, std::to_string(v));
	}
	void raw(const std::string &k, const std::string &json)
	{
		fields.emplace_back(k, json);
	}
	static Reply fail(const std::string &why)
	{
		Reply r;
		r.ok = false;
		r.error = why;
		return r;
	}
};

std::string event_json(const peers::PeerEvent &e)
{
	return "{\"type\":" + json_quote(e.type) +
	       ",\"param\":" + json_quote(e.param) +
	       ",\"peer_uri\":" + json_quote(e.peer_uri) +
	       ",\"peer_display_name\":" + json_quote(e.peer_display_name) +
	       ",\"direction\":" + json_quote(e.direction) +
	       ",\"account_aor\":" + json_quote(e.account_aor) + "}";
}

Millis millis_of(const Json &req, const char *key, Millis fallback)
{
	const Json &v = req.get(key);
	if (v.type() != Json::Type::kNumber || v.number() <= 0)
		return fallback;
	return Millis((long long)v.number());
}

struct Host {
	testutil::TempDir dir{"corvena-browser-host"};
	peers::ChildProcess proc;
};

class Lab {
public:
	Reply handle(const std::string &cmd, const Json &req);

private:
	Reply host(const Json &req);
	Reply host_stop(const Json &req);
	Reply registrar(const Json &req);
	Reply peer(const Json &req);
	Reply sipp(const Json &req);
	peers::BaresipPeer *find_peer(const Json &req);

	std::vector<std::unique_ptr<peers::PortBlock>> ports_;
	std::map<std::string, std::unique_ptr<Host>> hosts_;
	std::unique_ptr<peers::Registrar> registrar_;
	std::map<std::string, std::unique_ptr<peers::BaresipPeer>> peers_;
	std::map<std::string, std::unique_ptr<peers::Sipp>> sipps_;
};

Reply Lab::host(const Json &req)
{
	const std::string name = req.get("name").str();
	if (hosts_.count(name))
		return Reply::fail("host " + name + " exists");
	const std::string home = req.get("home").str();
	const Json &sip_port = req.get("sip_port");
	if (sip_port.type() == Json::Type::kNumber) {
		const std::string folder = home + "/.corvena-plugin";
		const std::string config = folder + "/config";
		const int port = (int)sip_port.number();
		mkdir(folder.c_str(), 0700);
		if (!testutil::exists(config) &&
		    !testutil::write_file(config, webtest::loopback_config(
							  uint16_t(port),
							  uint16_t(port + 10))))
			return Reply::fail("cannot write " + config);
	}
	auto h = std::make_unique<Host>();
	peers::ChildSpec spec;
	spec.argv = {CORVENA_HOST_PATH, "--plugin", CORVENA_CLAP_PATH};
	for (const Json &a : req.get("args").items())
		spec.argv.push_back(a.str());
	spec.dir = h->dir.path();
	spec.death_signal = SIGTERM;
	// the child takes our environment with these entries in place of the
	// inherited ones of the same names
	spec.env.push_back("HOME=" + home);
	for (const Json &e : req.get("env").items()) {
		const size_t eq = e.str().find('=');
		if (eq != std::string::npos && eq > 0)
			spec.env.push_back(e.str());
	}
	if (!h->proc.start(spec))
		return Reply::fail("corvena-host: " + h->proc.error());

	const std::string key = "web control page: http://127.0.0.1:";
	if (!h->proc.wait_output(key, peers::kStartTimeout))
		return Reply::fail("no page address from corvena-host:\n" +
				   h->proc.output());
	const std::string out = h->proc.output();
	const long port = std::strtol(out.c_str() + out.find(key) + key.size(),
				      nullptr, 10);
	Reply r;
	r.num("port", port);
	r.num("pid", h->proc.pid());
	hosts_[name] = std::move(h);
	return r;
}

Reply Lab::host_stop(const Json &req)
{
	auto it = hosts_.find(req.get("name").str());
	if (it == hosts_.end())
		return Reply::fail("no such host");
	// SIGINT: the host shuts the plug-in down as a DAW would
	it->second->proc.signal(SIGINT);
	auto status = it->second->proc.wait_exit(peers::kStartTimeout);
	Reply r;
	r.num("status", status ? *status : it->second->proc.stop());
	r.str("output", it->second->proc.output());
	hosts_.erase(it);
	return r;
}

Reply Lab::registrar(const Json &req)
{
	if (registrar_)
		return Reply::fail("a registrar runs already");
	std::vector<peers::SipUser> users;
	for (const Json &u : req.get("users").items())
		users.push_back({u.get("name").str(), u.get("password").str()});
	registrar_ = std::make_unique<peers::Registrar>(users);
	if (!registrar_->start()) {
		Reply r = Reply::fail("kamailio did not start:\n" +
				      registrar_->log());
		registrar_.reset();
		return r;
	}
	Reply r;
	r.num("port", registrar_->port());
	r.str("domain", registrar_->domain());
	return r;
}

Reply Lab::peer(const Json &req)
{
	const std::string name = req.get("name").str();
	if (peers_.count(name))
		return Reply::fail("peer " + name + " exists");
	peers::PeerOptions o;
	if (req.get("user").is_string())
		o.user = req.get("user").str();
	if (req.get("tone_hz").type() == Json::Type::kNumber)
		o.tone_hz = req.get("tone_hz").number();
	if (req.get("answer").str() == "manual")
		o.answer = peers::AnswerMode::kManual;
	o.display_name = req.get("display_name").str();
	if (req.get("registrar").boolean()) {
		if (!registrar_)
			return Reply::fail("no registrar");
		o.registrar = registrar_.get();
		o.password = req.get("password").str();
	}
	if (!req.get("codecs").items().empty()) {
		o.codecs.clear();
		for (const Json &c : req.get("codecs").items()) {
			const std::string n = c.str();
			o.codecs.push_back(n == "opus" ? peers::Codec::kOpus :
					   n == "g722" ? peers::Codec::kG722 :
					   n == "pcma" ? peers::Codec::kPcma :
							 peers::Codec::kPcmu);
		}
	}
	std::unique_ptr<peers::BaresipPeer> p;
	try {
		p = std::make_unique<peers::BaresipPeer>(o);
	} catch (const std::exception &e) {
		return Reply::fail(e.what());
	}
	if (!p->start())
		return Reply::fail("baresip did not start:\n" + p->log());
	if (o.registrar &&
	    p->wait_registration() != peers::RegState::kRegistered)
		return Reply::fail("baresip did not register:\n" + p->log());
	Reply r;
	r.str("uri", p->uri());
	r.str("aor", p->aor());
	peers_[name] = std::move(p);
	return r;
}

peers::BaresipPeer *Lab::find_peer(const Json &req)
{
	auto it = peers_.find(req.get("name").str());
	return it == peers_.end() ? nullptr : it->second.get();
}

Reply Lab::sipp(const Json &req)
{
	const std::string name = req.get("name").str();
	peers::SippOptions o;
	o.scenario = req.get("scenario").str();
	o.remote = req.get("remote").str();
	if (req.get("service").is_string())
		o.service = req.get("service").str();
	o.hold = millis_of(req, "hold_ms", o.hold);
	for (const Json &row : req.get("inject").items()) {
		std::vector<std::string> fields;
		for (const Json &f : row.items())
			fields.push_back(f.str());
		o.inject.push_back(fields);
	}
	auto s = std::make_unique<peers::Sipp>(o);
	if (!s->start())
		return Reply::fail("sipp did not start:\n" + s->logs());
	sipps_[name] = std::move(s);
	return {};
}

Reply Lab::handle(const std::string &cmd, const Json &req)
{
	if (cmd == "ports") {
		ports_.push_back(std::make_unique<peers::PortBlock>());
		Reply r;
		r.num("base", ports_.back()->base());
		return r;
	}
	if (cmd == "host")
		return host(req);
	if (cmd == "host_stop")
		return host_stop(req);
	if (cmd == "host_output") {
		auto it = hosts_.find(req.get("name").str());
		if (it == hosts_.end())
			return Reply::fail("no such host");
		Reply r;
		r.str("output", it->second->proc.output());
		return r;
	}
	if (cmd == "registrar")
		return registrar(req);
	if (cmd == "peer")
		return peer(req);
	if (cmd == "sipp")
		return sipp(req);
	if (cmd == "sipp_wait") {
		auto it = sipps_.find(req.get("name").str());
		if (it == sipps_.end())
			return Reply::fail("no such sipp run");
		Reply r;
		r.num("code", it->second->wait(millis_of(req, "timeout_ms",
							 Millis(60000))));
		r.str("logs", it->second->logs());
		sipps_.erase(it);
		return r;
	}

	peers::BaresipPeer *p = find_peer(req);
	if (!p)
		return Reply::fail("no peer " + req.get("name").str());
	if (cmd == "dial" || cmd == "accept" || cmd == "hangup" ||
	    cmd == "dtmf") {
		bool ok = false;
		if (cmd == "dial")
			ok = p->dial(req.get("uri").str());
		else if (cmd == "accept")
			ok = p->accept();
		else if (cmd == "hangup")
			ok = p->hangup();
		else
			ok = !req.get("digit").str().empty() &&
			     p->send_dtmf(req.get("digit").str()[0]);
		return ok ? Reply{} :
			    Reply::fail(cmd + " failed:\n" + p->log());
	}
	if (cmd == "wait_event") {
		auto e = p->wait_event(
			req.get("type").str(),
			millis_of(req, "timeout_ms", peers::kStartTimeout));
		if (!e)
			return Reply::fail("no " + req.get("type").str() +
					   " event:\n" + p->log());
		Reply r;
		r.raw("event", event_json(*e));
		return r;
	}
	if (cmd == "events") {
		std::string list = "[";
		for (const auto &e : p->events())
			list += (list.size() > 1 ? "," : "") + event_json(e);
		Reply r;
		r.raw("events", list + "]");
		return r;
	}
	if (cmd == "peer_stop") {
		peers_.erase(req.get("name").str());
		return {};
	}
	return Reply::fail("unknown command " + cmd);
}

void answer(const Json &id, const Reply &r)
{
	std::string line = "{\"id\":" + std::to_string((long long)id.number()) +
			   ",\"ok\":" + (r.ok ? "true" : "false");
	if (!r.ok)
		line += ",\"error\":" + json_quote(r.error);
	for (const auto &[k, v] : r.fields)
		line += "," + json_quote(k) + ":" + v;
	std::cout << line << "}" << std::endl;
}

}  // namespace

int main()
{
	// a test runner that goes away closes our input; writes to a closed
	// output must not kill us before the children are ended
	signal(SIGPIPE, SIG_IGN);
	std::ios::sync_with_stdio(false);
	Lab lab;
	std::string line;
	while (std::getline(std::cin, line)) {
		if (line.empty())
			continue;
		auto req = Json::parse(line);
		if (!req || !req->is_object()) {
			std::cout << "{\"id\":0,\"ok\":false,\"error\":\"not a "
				     "JSON object\"}"
				  << std::endl;
			continue;
		}
		const std::string cmd = req->get("cmd").str();
		if (cmd == "quit") {
			answer(req->get("id"), {});
			break;
		}
		try {
			answer(req->get("id"), lab.handle(cmd, *req));
		} catch (const std::exception &e) {
			answer(req->get("id"), Reply::fail(e.what()));
		}
	}
	return 0;
}
