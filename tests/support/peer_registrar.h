// A real SIP registrar and proxy on 127.0.0.1: Debian's kamailio with
// digest authentication, its configuration written per test (random port,
// the test's own user/password table), run in the foreground in its own
// folder.
//
//   peers::Registrar reg({{"1001", "pw-one"}, {"1002", "pw-two"}});
//   ASSERT_TRUE(reg.start()) << reg.log();
//   reg.aor("1001")                    -> "sip:1001@127.0.0.1:PORT"
//   reg.bindings("1001")               -> contacts held now (kamcmd ul.lookup)
//   reg.wait_bindings("1001", 0, 20s)  -> true once the user has none left
//   reg.events()                       -> every REGISTER it handled, in order
//
// REGISTER without credentials is challenged (401); with a wrong password,
// or for a user not in the table, it is refused (challenged again and
// logged as kRefused with kamailio's code: -2 is a wrong password); with the
// right one it is saved. Other requests are routed to the registered
// contacts of their Request-URI's user (404 when there is none), with
// record-routing on INVITE, so registered peers call each other by user
// name. The realm is the From domain, "127.0.0.1".
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "peer_process.h"
#include "testutil.h"

namespace peers {

struct SipUser {
	std::string name;
	std::string password;  // any printable text; no control characters
};

struct Binding {
	std::string contact;  // the registered contact URI
	int expires = 0;      // seconds left
};

struct RegisterEvent {
	enum class Kind { kChallenged, kRefused, kSaved };
	Kind kind = Kind::kChallenged;
	std::string user;
	int code = 0;         // kRefused: the authentication result (negative)
	int expires = -1;     // kSaved: the Expires asked for (0 = removal)
	std::string contact;  // kSaved: the Contact header as sent
};

class Registrar {
public:
	explicit Registrar(std::vector<SipUser> users);
	Registrar(std::initializer_list<SipUser> users)
	    : Registrar(std::vector<SipUser>(users))
	{}
	Registrar(const Registrar &) = delete;
	Registrar &operator=(const Registrar &) = delete;
	~Registrar();

	// Writes the configuration and starts kamailio; true once it answers
	// SIP on its port and its control socket takes commands.
	bool start();
	void stop();

	int port() const { return ports_[0]; }
	std::string domain() const;  // "127.0.0.1:PORT"
	std::string
	aor(const std::string &user) const;  // "sip:USER@127.0.0.1:PORT"

	// What the registrar holds for a user now (empty when nothing).
	std::vector<Binding> bindings(const std::string &user);
	bool wait_bindings(const std::string &user, size_t count,
			   Millis timeout);

	std::vector<RegisterEvent> events() const;
	// Waits for an event of `kind` for `user` beyond the first `after`
	// events.
	bool wait_event(RegisterEvent::Kind kind, const std::string &user,
			Millis timeout, size_t after = 0) const;

	std::string log() const { return proc_.output(); }
	const std::string &dir() const { return dir_.path(); }

private:
	std::string config() const;
	std::string kamcmd(const std::vector<std::string> &args, bool *ok);

	std::vector<SipUser> users_;
	testutil::TempDir dir_{"corvena-kamailio"};
	PortBlock ports_;
	ChildProcess proc_;
	int kamcmd_runs_ = 0;
};

}  // namespace peers
