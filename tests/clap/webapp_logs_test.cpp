// Two engines on one configuration folder, each in a host process of its
// own: the second one's lines are kept in a log file of its own (the next
// free number while the first writes corvena.0.log), and each page's
// /logs.txt ends with its own engine's current file.
#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"
#include "web_rig_fixture.h"

namespace {

using webtest::HttpResponse;

class TwoEngineLogs : public webtest::WebRigTest {
protected:
	peers::ChildProcess b_host;

	static std::string logs(uint16_t p)
	{
		HttpResponse r;
		std::string err;
		EXPECT_TRUE(webtest::http_get(p, "/logs.txt", &r, &err)) << err;
		EXPECT_EQ(200, r.status);
		return r.body;
	}

	// The last section of a download: its header line and its text
	static std::string last_section(const std::string &body)
	{
		const size_t at = body.rfind("===== corvena.");
		return at == std::string::npos ? "" : body.substr(at);
	}
};

TEST_F(TwoEngineLogs, EachEngineKeepsItsLinesAndServesItsOwnFile)
{
	ASSERT_TRUE(rig.sip_on_any_port());
	start();
	ASSERT_TRUE(b_host.start(rig.second_host(300))) << b_host.error();
	const uint16_t b_port = rig.other_opened_port(port);
	ASSERT_NE(0, b_port);
	const std::string a_line =
		"http listening on ip: 127.0.0.1 port: " + std::to_string(port);
	const std::string b_line = "http listening on ip: 127.0.0.1 port: " +
				   std::to_string(b_port);

	// A writes corvena.0.log, B the next number; each file holds one
	// engine's run
	const std::string log0 = rig.read("logs/corvena.0.log");
	const std::string log1 = rig.read("logs/corvena.1.log");
	EXPECT_NE(std::string::npos, log0.find(a_line)) << log0;
	EXPECT_EQ(std::string::npos, log0.find(b_line));
	EXPECT_NE(std::string::npos, log1.find(b_line)) << log1;
	EXPECT_EQ(std::string::npos, log1.find(a_line));
	EXPECT_EQ(1, testutil::count_of(log1, " corlogging: started ("));

	// each page's download ends with its own engine's file
	const std::string a_last = last_section(logs(port));
	EXPECT_EQ(0u, a_last.find("===== corvena.0.log =====\n")) << a_last;
	EXPECT_NE(std::string::npos, a_last.find(a_line));
	const std::string b_body = logs(b_port);
	const std::string b_last = last_section(b_body);
	EXPECT_EQ(0u, b_last.find("===== corvena.1.log =====\n")) << b_last;
	EXPECT_NE(std::string::npos, b_last.find(b_line));
	EXPECT_EQ(std::string::npos, b_last.find(a_line));

	EXPECT_EQ(0, b_host.stop(peers::Millis(30000)));
	rig.stop();

	// the next start moves both up by one
	start();
	EXPECT_NE(std::string::npos,
		  rig.read("logs/corvena.1.log").find(a_line));
	EXPECT_NE(std::string::npos,
		  rig.read("logs/corvena.2.log").find(b_line));
}

}  // namespace
