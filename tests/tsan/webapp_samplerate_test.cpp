// The host's sample rate becomes the option "samplerate": an instance
// activated at 44100 Hz reports it on the host's main thread, inside the
// engine's lock, while the engine thread runs the web control application
// with pages connected (options pushed, call statistics and meter lines
// going out all the while).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/plugin/corplugin.h"
#include "core/base/engine_compat.h"
#include "peer_process.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"
#include "modules/webapp/webapp_options.h"

namespace {

using webtest::WsClient;
using webtest::WsFrame;

TEST(WebappSamplerate, ActivationAt44100SetsTheOptionWhileTheEngineRuns)
{
	testutil::TempDir home("webapp-samplerate");
	testutil::set_home(home.path());
	testutil::keep_provisioning_local(home.path());
	const std::string folder = home / ".corvena-plugin";
	// SIP on the first port (TLS takes the next), the page on the third
	const peers::PortBlock ports;
	const uint16_t http = uint16_t(ports[2]);
	ASSERT_TRUE(testutil::write_file(
		folder + "/config",
		webtest::loopback_config(uint16_t(ports[0]),
					 uint16_t(ports[10]))));
	ASSERT_TRUE(testutil::write_file(
		folder + "/webapp.conf",
		"cor_port\t" + std::to_string(http) +
			"\ncor_provisioning_host\t127.0.0.1:9\n"));

	clap_host_t host{};
	host.clap_version = CLAP_VERSION;
	const clap_plugin_t *p = corplugin_factory.create_plugin(
		&corplugin_factory, &host, "com.helvane.corvena");
	ASSERT_NE(nullptr, p);
	ASSERT_TRUE(p->init(p));

	std::string err;
	auto options = WsClient::open(http, "/ws_options", &err);
	ASSERT_TRUE(options) << err;
	auto calls = WsClient::open(http, "/ws_calls", &err);
	auto meter = WsClient::open(http, "/ws_meter", &err);
	ASSERT_TRUE(calls && meter) << err;

	// the engine thread keeps pushing to these meanwhile
	std::atomic<bool> done{false};
	std::atomic<int> stats{0};
	std::thread reader([&] {
		WsFrame f;
		while (!done.load()) {
			if (calls->recv(&f, 1.0) &&
			    f.payload.find("\"STATS\"") != std::string::npos)
				++stats;
			(void)meter->recv(&f, 0.2);
		}
	});

	// activations at changing rates, the last at 44100 Hz
	for (int i = 0; i < 20; ++i) {
		ASSERT_TRUE(p->activate(p, i % 2 ? 48000.0 : 44100.0, 1, 512));
		p->deactivate(p);
	}
	ASSERT_TRUE(p->activate(p, 44100.0, 1, 512));

	// every report was pushed, in order: the last push names 44100
	std::string last;
	size_t pushes = 0;
	ASSERT_TRUE(webtest::eventually([&] {
		WsFrame f;
		while (options->recv(&f, 0.2)) {
			if (f.payload.find("\"samplerate\"") ==
			    std::string::npos)
				continue;
			last = f.payload;
			++pushes;
		}
		return pushes >= 21;
	}));
	EXPECT_NE(std::string::npos, last.find("\"samplerate\":\"44100\""))
		<< last;

	// and the option itself, read where the engine keeps it
	re_thread_enter();
	const char *rate = odict_string(webapp_options_get(), "samplerate");
	const std::string stored = rate ? rate : "";
	re_thread_leave();
	EXPECT_EQ("44100", stored);

	ASSERT_TRUE(webtest::eventually([&] { return stats.load() >= 2; }));
	done.store(true);
	reader.join();

	p->deactivate(p);
	p->destroy(p);
}

}  // namespace
