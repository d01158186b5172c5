// SIPp (`sipp` from Debian's sip-tester, 3.6.1) running one scenario in a
// scratch folder of its own, on 127.0.0.1 with its own ports.
//
//   peers::SippOptions o;
//   o.scenario = "uac_max_calls.xml";          // from tests/fixtures/sipp/
//   o.remote = "127.0.0.1:" + std::to_string(port);
//   o.service = "bob";                          // Request-URI user
//   peers::Sipp sipp(o);
//   EXPECT_EQ(0, sipp.run()) << sipp.logs();    // start, then wait for its end
//
//   // in the background, e.g. while the test acts on the call:
//   ASSERT_TRUE(sipp.start());  ...  auto code = sipp.wait(30s);
//
// Exit codes are sipp's: 0 every call went as the scenario says, 1 at
// least one call failed, 97 stopped by an internal command, 99 ended with
// no call processed, 255/254 a fatal or port-binding error; -1 here when
// it could not be started or did not end in time.
//
// Scenarios in tests/fixtures/sipp/:
//   uac_max_calls.xml    INVITE that must be refused with "486 Max Calls"
//                        (any other answer or reason fails the call)
//   uac_caller.xml       INVITE from an injected identity: [field0] is the
//                        From URI's user part, [field1] the display name
//                        between its quotes (put in as is: escape quotes
//                        and backslashes yourself where the message must
//                        stay valid); answered (200, by the callee or its
//                        user), acknowledged, held for `hold`, then BYE
//   uac_caller_until_bye.xml  as uac_caller.xml, but holds the call until
//                        the callee sends BYE
//   uac_moves_media.xml  INVITE whose offer names 127.0.0.1:[field0] for
//                        RTP (nothing of sipp's own sends there); answered,
//                        acknowledged, after `hold` a re-INVITE naming
//                        127.0.0.1:[field1], then held until the callee
//                        sends BYE
//   uas_refuse.xml       answers an INVITE with "486 [reason]" (-key reason)
//
// `inject` rows become the scenario's injection file (-inf): one row per
// call, fields without ';' or line breaks. The scratch folder keeps the
// message trace (-trace_msg), unexpected messages (-trace_err) and the
// scenario's <log> lines (-trace_logs); logs() returns them all.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer_process.h"
#include "testutil.h"

namespace peers {

// The folder of the project's own scenarios.
std::string sipp_scenario_dir();

struct SippOptions {
	std::string scenario;  // file name in sipp_scenario_dir(), or a path
	std::string remote;    // "127.0.0.1:PORT"; empty for a UAS scenario
	std::string service = "service";  // -s: the Request-URI's user part
	int calls = 1;                    // -m
	std::vector<std::pair<std::string, std::string>>
		keys;                                  // -key NAME VALUE
	std::vector<std::vector<std::string>> inject;  // -inf rows
	Millis hold = 1000ms;  // -d: how long a <pause/> holds the call
	Millis timeout =
		30s;  // sipp's own global limit (-timeout, fails the run)
	bool rtp_echo = false;  // -rtp_echo: send received RTP back
	std::vector<std::string> extra_args;
};

class Sipp {
public:
	explicit Sipp(SippOptions options);
	~Sipp();

	bool start();
	// Its exit code once it ends, -1 when it does not end within `timeout`.
	int wait(Millis timeout);
	int run();  // start() and wait() past sipp's own timeout

	int sip_port() const
	{
		return ports_[0];
	}  // where a UAS scenario listens
	// Waits until it has bound its SIP port (a UAS is then ready for
	// calls).
	bool wait_listening(Millis timeout = kStartTimeout);

	std::string messages() const;  // every SIP message sent and received
	std::string errors() const;    // unexpected messages, failed checks
	std::string logs() const;      // all of its output, for failure reports
	const std::string &dir() const { return dir_.path(); }

private:
	SippOptions options_;
	testutil::TempDir dir_{"corvena-sipp"};
	PortBlock ports_;
	ChildProcess proc_;
};

}  // namespace peers
