// webapp.conf and the listener of the real Corvena.clap in the project's
// host: the defaults, the preferred port and its fallback when a second
// engine (another process) holds it, the port's low 16 bits, addresses
// that cannot be listened on, and a failed start that changes no file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"

namespace {

using testutil::count_of;

const std::string kDefaultHost = "provisioning.helvane.com";

std::string conf_text(const std::string &listen, uint16_t port, int auto_answer,
		      const std::string &host)
{
	return "cor_listen\t" + listen + "\ncor_port\t" + std::to_string(port) +
	       "\ncor_auto_answer\t" + std::to_string(auto_answer) +
	       "\ncor_provisioning_host\t" + host + "\n";
}

class WebappConf : public ::testing::Test {
protected:
	webtest::WebRig rig;
	// the test's own, beside the rig's: a second engine's SIP on the
	// first (TLS on the second), a listener's port the third
	peers::PortBlock ports;

	void start()
	{
		std::string err;
		ASSERT_TRUE(rig.start(&err)) << err;
	}

	bool serves(uint16_t port)
	{
		webtest::HttpResponse r;
		return webtest::http_get(port, "/version", &r) &&
		       r.body == "v26.11.1-stable";
	}
};

TEST_F(WebappConf, MissingFileListensOnAFreePortAndWritesIt)
{
	start();
	const uint16_t port = rig.port();
	ASSERT_NE(0, port);
	EXPECT_TRUE(serves(port));
	EXPECT_EQ(conf_text("127.0.0.1", port, 0, kDefaultHost),
		  rig.read("webapp.conf"));
	ASSERT_TRUE(rig.wait_opened(1));
	EXPECT_EQ("1|http://127.0.0.1:" + std::to_string(port) + "/|0",
		  rig.opened()[0]);
	EXPECT_EQ(1, count_of(rig.log(), "webapp.conf/provisioning_host: " +
						 kDefaultHost + "\n"));
	EXPECT_EQ(1,
		  count_of(rig.log(), "http listening on ip: 127.0.0.1 port: " +
					      std::to_string(port) + "\n"));
}

TEST_F(WebappConf, AFreePortIsTakenAndTheFileRewrittenInFourLines)
{
	const uint16_t port = uint16_t(ports[2]);
	rig.write("webapp.conf", "# my settings\n  cor_port\t" +
					 std::to_string(port) +
					 "   # fixed\n\tcor_auto_answer "
					 "yes\nother_key\tvalue\n");
	start();
	EXPECT_EQ(port, rig.port());
	EXPECT_TRUE(serves(port));
	EXPECT_EQ(conf_text("127.0.0.1", port, 1, kDefaultHost),
		  rig.read("webapp.conf"));
}

TEST_F(WebappConf, APortHeldByAnotherEngineFallsBackAndKeepsTheFile)
{
	const uint16_t port = uint16_t(ports[2]);
	// the other engine: the project's host in a process of its own, with a
	// home of its own whose webapp.conf names the same port
	testutil::TempDir other("web-other");
	const std::string ofolder = other / ".corvena-plugin";
	ASSERT_EQ(0, mkdir(ofolder.c_str(), 0700));
	testutil::write_file(ofolder + "/config",
			     webtest::loopback_config(uint16_t(ports[0]),
						      uint16_t(ports[10])));
	testutil::write_file(ofolder + "/webapp.conf",
			     "cor_port\t" + std::to_string(port) + "\n");
	peers::ChildProcess engine;
	ASSERT_TRUE(engine.start(
		{.argv = {std::string(CORVENA_BINARY_DIR) +
				  "/tools/corvena-host",
			  "--plugin", CORVENA_CLAP_PATH, "--seconds", "120"},
		 .dir = other.path(),
		 // its own home; no opener on PATH, so no page opened for it
		 .env = {"HOME=" + other.path(), "PATH=/nonexistent"}}))
		<< engine.error();
	ASSERT_TRUE(webtest::eventually([&] { return serves(port); }, 30.0));

	const std::string before = "cor_listen\t127.0.0.1\ncor_port\t" +
				   std::to_string(port) + "\n# mine\n";
	rig.write("webapp.conf", before);
	start();
	const uint16_t got = rig.port();
	ASSERT_NE(0, got);
	EXPECT_NE(port, got);
	EXPECT_TRUE(serves(got));
	EXPECT_EQ(1,
		  count_of(rig.log(),
			   "webapp: port " + std::to_string(port) +
				   " is in use (Address already in use [98]), "
				   "maybe "
				   "another Corvena process "
				   "(DAW plugin sandbox?) -- using a new port"))
		<< rig.log();
	EXPECT_EQ(before, rig.read("webapp.conf"));
	ASSERT_TRUE(rig.wait_opened(1));
	EXPECT_EQ("1|http://127.0.0.1:" + std::to_string(got) + "/|0",
		  rig.opened()[0]);
}

TEST_F(WebappConf, OnlyThePortsLow16BitsCount)
{
	rig.write("webapp.conf", "cor_port\t70000\n");
	start();
	const uint16_t got = rig.port();
	ASSERT_NE(0, got);
	if (got == 4464) {
		EXPECT_EQ(conf_text("127.0.0.1", 4464, 0, kDefaultHost),
			  rig.read("webapp.conf"));
	} else {
		// 4464 was taken on this machine: the warning names the whole
		// value
		EXPECT_EQ(1,
			  count_of(rig.log(), "webapp: port 70000 is in use"));
		EXPECT_EQ("cor_port\t70000\n", rig.read("webapp.conf"));
	}
}

TEST_F(WebappConf, AnyAddressStillOpensTheLoopbackAddress)
{
	rig.write("webapp.conf", "cor_listen\t0.0.0.0\n");
	start();
	const uint16_t port = rig.port();
	ASSERT_NE(0, port);
	EXPECT_TRUE(serves(port));
	EXPECT_EQ(conf_text("0.0.0.0", port, 0, kDefaultHost),
		  rig.read("webapp.conf"));
	ASSERT_TRUE(rig.wait_opened(1));
	EXPECT_EQ("1|http://127.0.0.1:" + std::to_string(port) + "/|0",
		  rig.opened()[0]);
}

TEST_F(WebappConf, ALongProvisioningHostIsCutTo99Characters)
{
	std::string host;
	for (int i = 0; host.size() < 150; ++i)
		host += char('a' + i % 26);
	rig.write("webapp.conf", "cor_provisioning_host\t" + host + "\n");
	start();
	EXPECT_EQ(conf_text("127.0.0.1", rig.port(), 0, host.substr(0, 99)),
		  rig.read("webapp.conf"));
	EXPECT_EQ(1, count_of(rig.log(), "webapp.conf/provisioning_host: " +
						 host.substr(0, 99) + "\n"));
}

// The listener cannot start: the module's start fails, the engine runs on
// without it, and its close writes none of the module's files.
TEST_F(WebappConf, AFailedListenerChangesNoFile)
{
	struct Case {
		const char *name;
		std::string conf;
	} cases[] = {
		{"host name", "cor_listen\tlocalhost\ncor_port\t0\n"},
		{"address of no interface", "cor_listen\t192.0.2.77\n"},
		{"not an address", "cor_listen\t999.1.1.1\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rig.write("contacts.json", "not json");
		rig.write("webapp.conf", c.conf);
		start();
		EXPECT_EQ(0, rig.port());
		EXPECT_EQ(0, count_of(rig.log(), "is in use")) << "no fallback";
		rig.stop();
		EXPECT_EQ(c.conf, rig.read("webapp.conf"));
		EXPECT_EQ("not json", rig.read("contacts.json"));
		EXPECT_FALSE(
			testutil::exists(rig.file("contacts.json.broken")));
		EXPECT_FALSE(testutil::exists(rig.file("options.json")));
		EXPECT_TRUE(rig.opened().empty());
	}
}

TEST_F(WebappConf, StoreFilesThatDoNotParseAreKeptAsBroken)
{
	rig.write("contacts.json",
		  "{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}} trailing");
	rig.write("contacts.json.broken", "older");
	rig.write("options.json", "garbage");
	start();
	// options are saved at once at the start
	EXPECT_EQ("garbage", rig.read("options.json.broken"));
	EXPECT_EQ("{\"verbose\":\"\"}", rig.read("options.json"));
	EXPECT_EQ(1, count_of(rig.log(), "webapp/option: invalid " +
						 rig.file("options.json")));
	// contacts only when first written; an earlier copy is kept, the new
	// one takes the next number
	EXPECT_EQ("older", rig.read("contacts.json.broken"));
	rig.stop();
	EXPECT_EQ("older", rig.read("contacts.json.broken"));
	EXPECT_EQ("{\"0\":{\"name\":\"Ann\",\"sip\":\"631\"}} trailing",
		  rig.read("contacts.json.broken.1"));
	EXPECT_EQ("{}", rig.read("contacts.json"));

	// a third file that does not load: a third copy, none replaced
	rig.write("contacts.json", "third");
	rig.write("options.json", "garbage 2");
	start();
	EXPECT_EQ(1, count_of(rig.log(),
			      "webapp: " + rig.file("options.json") +
				      " did not load; kept as " +
				      rig.file("options.json.broken.1")));
	rig.stop();
	EXPECT_EQ("older", rig.read("contacts.json.broken"));
	EXPECT_EQ("third", rig.read("contacts.json.broken.2"));
	EXPECT_EQ("garbage", rig.read("options.json.broken"));
	EXPECT_EQ("garbage 2", rig.read("options.json.broken.1"));
}

}  // namespace

namespace {

// ./scripts/run runs the project's host, which prints the page address
// once the listener is up
TEST(ProjectHost, PrintsThePageAddress)
{
	webtest::WebRig
		rig;  // HOME, config and a quiet opener for the child too
	const std::string cmd = std::string(CORVENA_BINARY_DIR) +
				"/tools/corvena-host --plugin " +
				CORVENA_CLAP_PATH +
				" --seconds 0.2 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(nullptr, p);
	std::string out;
	char buf[512];
	while (fgets(buf, sizeof buf, p))
		out += buf;
	EXPECT_EQ(0, pclose(p)) << out;
	const std::string conf = rig.read("webapp.conf");
	const size_t at = conf.find("cor_port\t");
	ASSERT_NE(std::string::npos, at) << conf;
	const std::string port =
		conf.substr(at + 9, conf.find('\n', at) - at - 9);
	EXPECT_EQ(1,
		  count_of(out,
			   "corvena-host: web control page: http://127.0.0.1:" +
				   port + "/\n"))
		<< out;
}

}  // namespace
