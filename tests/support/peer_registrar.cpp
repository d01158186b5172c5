/*
 * Runs kamailio as the test's registrar and proxy, and reads its state back. config() builds the
 * script with the user table and the first port of the PortBlock baked in, and start() writes it
 * to the test folder, launches kamailio, and polls until both SIP and the control socket answer.
 * kamcmd() runs one short-lived kamcmd client against the control socket named in the script;
 * bindings() parses its output. events() reparses the whole log for the tagged lines the script
 * prints, and the wait helpers poll these readers through wait_until.
 */
#include "peer_registrar.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

namespace peers {

namespace {

constexpr const char *kModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";
constexpr const char *kEventTag = "corvena-register|";

// A kamailio script string literal.
std::string script_string(const std::string &s)
{
	// Control characters are refused because the literal must stay on one script line; quote and
	// backslash get a backslash, so a"b becomes "a\"b".
	std::string out = "\"";
	for (const char c : s) {
		if ((unsigned char)c < 0x20 || c == 0x7f)
			throw std::invalid_argument(
				"control character in a registrar user or "
				"password");
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

// Yields at most max_parts pieces, and the last keeps any further separators:
// split("saved|1001|60|<sip:a|b>", '|', 4) gives {"saved", "1001", "60", "<sip:a|b>"}, so a
// contact holding '|' survives.
std::vector<std::string> split(const std::string &s, char sep, size_t max_parts)
{
	std::vector<std::string> parts;
	size_t from = 0;
	while (parts.size() + 1 < max_parts) {
		const size_t at = s.find(sep, from);
		if (at == std::string::npos)
			break;
		parts.push_back(s.substr(from, at - from));
		from = at + 1;
	}
	parts.push_back(s.substr(from));
	return parts;
}

// The fallback is used only when no digits were read at the start; trailing text is ignored, so
// "60;q=1" gives 60 and "" gives the fallback.
int to_int(const std::string &s, int fallback)
{
	char *end = nullptr;
	const long v = std::strtol(s.c_str(), &end, 10);
	return end != s.c_str() ? (int)v : fallback;
}

// The Expires a REGISTER asked for: the Contact's own parameter wins over
// the header.
int expires_of(const std::string &header, const std::string &contact)
{
	std::string lower = contact;
	for (auto &c : lower)
		c = (char)std::tolower((unsigned char)c);
	// The search runs on a lowered copy, but the number is cut from the original at the same
	// offset, since tolower keeps the length; 9 is the length of ";expires=".
	// "<sip:a@h>;Expires=0" gives 0, and no parameter with an empty header gives -1.
	const size_t p = lower.find(";expires=");
	if (p != std::string::npos)
		return to_int(contact.substr(p + 9), -1);
	return to_int(header, -1);
}

}  // namespace

Registrar::Registrar(std::vector<SipUser> users) : users_(std::move(users)) {}

Registrar::~Registrar()
{
	stop();
}

std::string Registrar::domain() const
{
	return "127.0.0.1:" + std::to_string(port());
}

std::string Registrar::aor(const std::string &user) const
{
	return "sip:" + user + "@" + domain();
}

std::string Registrar::config() const
{
	// users outside the table get a password nobody has
	static thread_local std::mt19937_64 rng(std::random_device{}());
	std::ostringstream pw;
	pw << "$var(pw) = "
	   << script_string("no-such-user-" + std::to_string(rng())) << ";\n";
	for (const auto &u : users_)
		pw << "\t\tif ($fU == " << script_string(u.name)
		   << ") $var(pw) = " << script_string(u.password) << ";\n";

	std::ostringstream c;
	c << "#!KAMAILIO\n"
	     "debug=2\n"
	     "log_stderror=yes\n"
	     "children=2\n"
	     "disable_tcp=yes\n"
	     "auto_aliases=no\n"
	     "dns=no\n"
	     "rev_dns=no\n"
	     "use_dns_cache=no\n"
	     "listen=udp:127.0.0.1:"
	  << port()
	  << "\n"
	     "mpath=\""
	  << kModules << "\"\n";
	for (const char *m :
	     {"tm", "sl", "rr", "pv", "maxfwd", "usrloc", "registrar",
	      "textops", "siputils", "xlog", "sanity", "auth", "ctl", "kex"})
		c << "loadmodule \"" << m << ".so\"\n";
	// The binrpc socket lives in the test folder; kamcmd() connects to this same path.
	c << "modparam(\"ctl\", \"binrpc\", \"unix:" << dir_.path()
	  << "/ctl\")\n"
	     "modparam(\"registrar\", \"max_expires\", 3600)\n"
	     "\n"
	     "request_route {\n"
	     "\tif (!mf_process_maxfwd_header(\"10\")) {\n"
	     "\t\tsl_send_reply(\"483\", \"Too Many Hops\");\n"
	     "\t\texit;\n"
	     "\t}\n"
	     "\tif (is_method(\"REGISTER\")) {\n"
	     "\t\t"
	  << pw.str()
	  << "\t\tif (!is_present_hf(\"Authorization\")) {\n"
	     "\t\t\txlog(\"L_NOTICE\", \""
	  << kEventTag
	  << "challenged|$fU\\n\");\n"
	     "\t\t\tauth_challenge(\"$fd\", \"0\");\n"
	     "\t\t\texit;\n"
	     "\t\t}\n"
	     "\t\tpv_auth_check(\"$fd\", \"$var(pw)\", \"0\", \"1\");\n"
	     "\t\t$var(rc) = $rc;\n"
	     "\t\tif ($var(rc) < 0) {\n"
	     "\t\t\txlog(\"L_NOTICE\", \""
	  << kEventTag
	  << "refused|$fU|$var(rc)\\n\");\n"
	     "\t\t\tauth_challenge(\"$fd\", \"0\");\n"
	     "\t\t\texit;\n"
	     "\t\t}\n"
	     "\t\tif (!save(\"location\")) {\n"
	     "\t\t\tsl_reply_error();\n"
	     "\t\t\texit;\n"
	     "\t\t}\n"
	     "\t\txlog(\"L_NOTICE\", \""
	  << kEventTag
	  << "saved|$fU|$hdr(Expires)|$ct\\n\");\n"
	     "\t\texit;\n"
	     "\t}\n"
	     "\tif (is_method(\"INVITE\")) record_route();\n"
	     "\tif (has_totag()) {\n"
	     "\t\tif (loose_route() || "
	     "is_method(\"ACK|BYE|CANCEL|INFO|UPDATE|NOTIFY\")) {\n"
	     "\t\t\tt_relay();\n"
	     "\t\t\texit;\n"
	     "\t\t}\n"
	     "\t\tsl_send_reply(\"404\", \"Not here\");\n"
	     "\t\texit;\n"
	     "\t}\n"
	     "\tif (is_method(\"CANCEL\")) {\n"
	     "\t\tif (t_check_trans()) t_relay();\n"
	     "\t\texit;\n"
	     "\t}\n"
	     "\tif (!lookup(\"location\")) {\n"
	     "\t\tsl_send_reply(\"404\", \"Not Found\");\n"
	     "\t\texit;\n"
	     "\t}\n"
	     "\tt_relay();\n"
	     "}\n";
	return c.str();
}

bool Registrar::start()
{
	const std::string cfg = dir_ / "kamailio.cfg";
	if (!testutil::write_file(cfg, config()))
		return false;
	if (!proc_.start({.argv = {"kamailio", "-f", cfg, "-D", "-E", "-w",
				   dir_.path(), "-Y", dir_.path(), "-m", "32",
				   "-M", "4"},
			  .dir = dir_.path(),
			  .output_name = "kamailio.log",
			  // its main process ends its own children on SIGTERM
			  .death_signal = SIGTERM}))
		return false;
	// The probe also stops as soon as kamailio exits, so a failed start returns false at once
	// instead of after kStartTimeout.
	const bool sip = wait_until(
		[this] { return !proc_.running() || sip_answers(port()); },
		kStartTimeout);
	if (!sip || !proc_.running())
		return false;
	bool ok = false;
	// SIP answering does not mean the control socket is up yet, so core.version is retried until
	// kamcmd reports success.
	wait_until(
		[&] {
			kamcmd({"core.version"}, &ok);
			return ok || !proc_.running();
		},
		kStartTimeout);
	return ok && proc_.running();
}

void Registrar::stop()
{
	proc_.stop();
}

std::string Registrar::kamcmd(const std::vector<std::string> &args, bool *ok)
{
	// Each run writes to its own numbered file, so one call never reads another's output; the file
	// is removed once read.
	const std::string name =
		"kamcmd-" + std::to_string(++kamcmd_runs_) + ".out";
	std::vector<std::string> argv = {"kamcmd", "-s",
					 "unix:" + dir_.path() + "/ctl"};
	argv.insert(argv.end(), args.begin(), args.end());
	ChildProcess cmd;
	*ok = false;
	if (!cmd.start({.argv = argv, .dir = dir_.path(), .output_name = name}))
		return {};
	const auto st = cmd.wait_exit(kStopTimeout);
	const std::string out = cmd.output();
	cmd.stop();
	std::remove((dir_ / name).c_str());
	*ok = st && *st == 0 && out.rfind("error:", 0) != 0;
	return out;
}

std::vector<Binding> Registrar::bindings(const std::string &user)
{
	bool ok = false;
	// "s:" keeps a numeric user name a string
	const std::string out =
		kamcmd({"ul.lookup", "location", "s:" + user}, &ok);
	std::vector<Binding> found;
	if (!ok)
		return found;  // "AOR not found" when nothing is registered
	std::istringstream in(out);
	// Lines are trimmed first; each "Address: " opens a binding and a following "Expires: " fills
	// in the latest one, while an Expires before any Address is dropped.
	for (std::string line; std::getline(in, line);) {
		const size_t from = line.find_first_not_of(" \t");
		if (from == std::string::npos)
			continue;
		line.erase(0, from);
		if (line.rfind("Address: ", 0) == 0)
			found.push_back({line.substr(9), 0});
		else if (line.rfind("Expires: ", 0) == 0 && !found.empty())
			found.back().expires = to_int(line.substr(9), 0);
	}
	return found;
}

bool Registrar::wait_bindings(const std::string &user, size_t count,
			      Millis timeout)
{
	// Each poll runs a full kamcmd process, and the count must match exactly.
	return wait_until([&] { return bindings(user).size() == count; },
			  timeout);
}

std::vector<RegisterEvent> Registrar::events() const
{
	std::vector<RegisterEvent> out;
	// The whole log is reparsed on every call, so an event keeps its index as the log grows;
	// wait_event's `after` depends on that.
	std::istringstream in(log());
	for (std::string line; std::getline(in, line);) {
		const size_t at = line.find(kEventTag);
		if (at == std::string::npos)
			continue;
		const auto f =
			split(line.substr(at + std::string(kEventTag).size()),
			      '|', 4);
		// Lines that cannot name both a kind and a user are skipped, as are unknown kinds and
		// kinds with too few fields.
		if (f.size() < 2)
			continue;
		RegisterEvent e;
		e.user = f[1];
		if (f[0] == "challenged") {
			e.kind = RegisterEvent::Kind::kChallenged;
		} else if (f[0] == "refused" && f.size() >= 3) {
			e.kind = RegisterEvent::Kind::kRefused;
			e.code = to_int(f[2], 0);
		} else if (f[0] == "saved" && f.size() >= 4) {
			e.kind = RegisterEvent::Kind::kSaved;
			e.contact = f[3];
			// f[2] is the Expires header as logged, possibly empty, and f[3] the Contact, which
			// expires_of consults first.
			e.expires = expires_of(f[2], f[3]);
		} else {
			continue;
		}
		out.push_back(std::move(e));
	}
	return out;
}

bool Registrar::wait_event(RegisterEvent::Kind kind, const std::string &user,
			   Millis timeout, size_t after) const
{
	return wait_until(
		[&] {
			const auto ev = events();
			for (size_t i = after; i < ev.size(); ++i)
				if (ev[i].kind == kind && ev[i].user == user)
					return true;
			return false;
		},
		timeout);
}

}  // namespace peers
