// The Windows Corvena.clap in the cross-built host under wine, driven
// from Linux on 127.0.0.1: load, init and destroy, run after run, with
// the configuration folder in the roaming application-data folder (also
// one whose path holds a non-ASCII user name) and the page opened through
// the shell; the page and 300 of its websockets; a call with a Debian
// baresip peer carrying each side's tone; a stop with the page open that
// leaves no connection behind; and the stored files after the host is
// killed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "calls_rig.h"
#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_registrar.h"
#include "web_client.h"
#include "web_rig.h"
#include "wine_rig.h"

namespace {

using callstest::Json;
using winetest::WineRig;
using namespace std::chrono_literals;

class WineClap : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		if (!winetest::available(&why))
			GTEST_SKIP() << why;
	}
};

bool page_answers(uint16_t port)
{
	webtest::HttpResponse r;
	return webtest::http_get(port, "/", &r) && r.status == 200 &&
	       r.body.find("<html") != std::string::npos;
}

// The share of a stretch's power at freq, over the stretches with sound
double tone_share(const peers::Wav &w, double freq)
{
	double sum = 0;
	int n = 0;
	for (const auto &s : peers::tone_spans(w, 0.25, 1.0))
		if (s.rms > 50) {
			sum += s.share(freq);
			++n;
		}
	return n ? sum / n : 0;
}

TEST_F(WineClap, LoadInitDestroyRunAfterRunInTheRoamingFolder)
{
	WineRig rig;
	uint16_t first_port = 0;
	for (int run = 1; run <= 3; ++run) {
		ASSERT_TRUE(rig.start()) << "run " << run << "\n"
					 << rig.output();
		EXPECT_TRUE(page_answers(rig.http_port())) << run;
		if (run == 1)
			first_port = rig.http_port();
		// webapp.conf keeps the port the first run was given
		EXPECT_EQ(first_port, rig.http_port()) << run;

		const std::string log = rig.log();
		EXPECT_NE(std::string::npos, log.find("x86_64/Windows")) << log;
		EXPECT_NE(std::string::npos, log.find(".corvena-plugin"))
			<< log;
		EXPECT_EQ(0, rig.stop()) << rig.output();
	}

	// the folder holds what the plug-in keeps, in the roaming folder
	for (const char *name : {"config", "webapp.conf", "uuid",
				 "logs/corvena.0.log", "logs/corvena.2.log"})
		EXPECT_TRUE(testutil::exists(rig.file(name))) << name;
	EXPECT_EQ(36u, rig.read("uuid").size()) << rig.read("uuid");
	// webapp.conf names the port the first run was given, its four
	// lines ending as Windows' text files do
	const std::string conf = rig.read("webapp.conf");
	EXPECT_NE(std::string::npos,
		  conf.find("cor_port\t" + std::to_string(first_port) + "\r\n"))
		<< conf;
	EXPECT_EQ(4, testutil::count_of(conf, "\r\n")) << conf;
	EXPECT_EQ(4, testutil::count_of(conf, "\n")) << conf;
}

// A host that loads the file (the entry's init) on a loader thread and
// runs its instance on its main thread: no thread rule is broken
TEST_F(WineClap, LoadedOnALoaderThreadTheInstanceRuns)
{
	winetest::expect_runs_loaded_on_a_loader_thread("--plugin",
							winetest::clap_file());
}

TEST_F(WineClap, AUserNameWithANonAsciiLetter)
{
	WineRig rig({.appdata = "users/zo\xc3\xab/AppData/Roaming"});
	ASSERT_TRUE(rig.start()) << rig.output() << rig.log();
	EXPECT_TRUE(page_answers(rig.http_port()));

	auto contacts = rig.page("/ws_contacts");
	ASSERT_TRUE(contacts && contacts->ok());
	ASSERT_TRUE(
		contacts->send("{\"command\":\"addcontact\",\"name\":"
			       "\"Zo\xc3\xab\",\"sip\":\"zoe@127.0.0.1\"}"));
	EXPECT_TRUE(webtest::eventually([&] {
		return rig.read("contacts.json").find("Zo\xc3\xab") !=
		       std::string::npos;
	})) << rig.log();
	EXPECT_NE(std::string::npos, rig.log().find("users\\zo\xc3\xab\\"))
		<< rig.log();
	EXPECT_EQ(36u, rig.read("uuid").size());
	// the shell was asked to open the page (wine hands it to xdg-open)
	const std::string url =
		"http://127.0.0.1:" + std::to_string(rig.http_port()) + "/";
	EXPECT_TRUE(webtest::eventually(
		[&] { return rig.opened().find(url) != std::string::npos; },
		60))
		<< rig.opened();
	EXPECT_EQ(0, rig.stop()) << rig.output();
}

// 300 websockets at once (the engine's socket table holds them all), and
// a stop with all of them open: each sees its connection end, the host
// exits cleanly, and the port takes no connection any more
TEST_F(WineClap, ThreeHundredWebsocketsThenAStopWithThePageOpen)
{
	WineRig rig;
	ASSERT_TRUE(rig.start()) << rig.output() << rig.log();
	const uint16_t port = rig.http_port();

	std::vector<std::unique_ptr<webtest::WsClient>> open;
	for (int i = 0; i < 300; ++i) {
		std::string err;
		auto ws = webtest::WsClient::open(port, "/ws_calls", &err);
		ASSERT_TRUE(ws) << i << ": " << err << rig.log();
		open.push_back(std::move(ws));
	}
	// each got the calls object
	for (auto &ws : open) {
		webtest::WsFrame f;
		ASSERT_TRUE(ws->recv(&f));
		EXPECT_TRUE(Json::parse(f.payload)) << f.payload;
	}
	EXPECT_TRUE(page_answers(port));

	EXPECT_EQ(0, rig.stop()) << rig.output();
	for (auto &ws : open)
		EXPECT_TRUE(ws->wait_eof());
	EXPECT_FALSE(peers::tcp_port_accepts(port));
}

TEST_F(WineClap, ACallWithBaresipCarriesBothTones)
{
	constexpr double kHostTone = 1000, kPeerTone = 440;
	peers::Registrar reg{{"1001", "pw-1001"}, {"1002", "pw-1002"}};
	ASSERT_TRUE(reg.start()) << reg.log();
	auto peer = callstest::registered_peer(reg, "1002", kPeerTone);
	ASSERT_TRUE(peer->start()) << peer->log();
	// the caller's phone, on a machine of its own
	EXPECT_EQ(0, winetest::beside_the_load(peer->pid()));
	ASSERT_EQ(peers::RegState::kRegistered, peer->wait_registration());

	WineRig rig({.input = "tone:1000:0.5", .capture = true});
	ASSERT_TRUE(rig.start()) << rig.output() << rig.log();
	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	ASSERT_TRUE(baresip->send(
		callstest::addsip("1001", "pw-1001", reg.domain())));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.get("0").get("status").boolean();
	})) << rig.log();

	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log();
	ASSERT_TRUE(peer->wait_event("CALL_ESTABLISHED")) << peer->log();

	// four seconds of the call's audio at the peer
	ASSERT_TRUE(webtest::eventually(
		[&] {
			return peers::wav_seconds_so_far(
				       peer->received_path()) >= 5.0;
		},
		60))
		<< peer->log();
	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
	ASSERT_TRUE(peer->wait_event("CALL_CLOSED"));
	EXPECT_EQ(0, rig.stop()) << rig.output();

	// the host's tone at the peer
	auto heard = peers::read_wav(peer->received_path());
	ASSERT_TRUE(heard);
	const double at_peer = tone_share(*heard, kHostTone);
	EXPECT_GE(at_peer, 0.9) << "host tone at the peer";

	// the peer's tone out of the instance
	corhost::AudioBuffer out;
	std::string err;
	ASSERT_TRUE(corhost::read_wav(rig.capture_path(), &out, &err)) << err;
	peers::Wav w;
	w.rate = out.sample_rate;
	w.channels = 1;
	for (float s : out.channels[0])
		w.mono.push_back(int16_t(s * 32767));
	const double at_host = tone_share(w, kPeerTone);
	EXPECT_GE(at_host, 0.9) << "peer tone out of the plug-in ("
				<< rig.audio_priority() << ")\n"
				<< rig.output();
	std::printf("tone power share: host tone at the peer %.3f, peer tone "
		    "at the host %.3f (%s)\n",
		    at_peer, at_host, rig.audio_priority().c_str());
}

// A host killed mid-run leaves the stored files whole, and the next start
// loads them and removes nothing it should keep
TEST_F(WineClap, StoredFilesAfterAKill)
{
	WineRig rig;
	ASSERT_TRUE(rig.start()) << rig.output() << rig.log();
	auto contacts = rig.page("/ws_contacts");
	ASSERT_TRUE(contacts && contacts->ok());
	for (int i = 0; i < 20; ++i)
		ASSERT_TRUE(contacts->send(
			"{\"command\":\"addcontact\",\"name\":\"c" +
			std::to_string(i) + "\",\"sip\":\"c" +
			std::to_string(i) + "@127.0.0.1\"}"));
	ASSERT_TRUE(webtest::eventually([&] {
		return rig.read("contacts.json").find("c19@") !=
		       std::string::npos;
	})) << rig.log();
	// a leftover of a writer killed before its rename
	ASSERT_TRUE(
		rig.write("contacts.json.corvena-partial.abc123", "{\"0\":"));
	rig.kill();

	const std::string saved = rig.read("contacts.json");
	EXPECT_TRUE(Json::parse(saved)) << saved;

	ASSERT_TRUE(rig.start()) << rig.output() << rig.log();
	auto again = rig.page("/ws_contacts");
	ASSERT_TRUE(again);
	auto first = again->wait_object();
	ASSERT_TRUE(first);
	EXPECT_EQ(20u, first->members().size()) << saved;
	EXPECT_FALSE(testutil::exists(
		rig.file("contacts.json.corvena-partial.abc123")));
	EXPECT_EQ(0, rig.stop()) << rig.output();
}

}  // namespace
