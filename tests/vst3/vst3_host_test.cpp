// The real Corvena.vst3 in the project's host, through the VST 3 SDK's
// hosting code, installed as a user installs it (the bundle copied into
// ~/.vst3): the class the factory offers is the CLAP descriptor's; several
// instances share one engine whose page answers on 127.0.0.1; a scan
// (create, initialise, terminate) leaves nothing running and unloads,
// with the host's signal dispositions as they were before the load;
// Corvena.clap decoys in ~/.clap and beside the bundle are never loaded; a
// real call to a Debian baresip peer carries audio both ways; and a CLAP
// and a VST3 instance in one process each run their own engine with their
// own page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "calls_rig.h"
#include "corhost/vst3/vst3_host.h"
#include "peer_audio.h"
#include "peer_baresip.h"
#include "peer_process.h"
#include "peer_registrar.h"
#include "proc_threads.h"
#include "signal_dispositions.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"

namespace {

namespace fs = std::filesystem;
using callstest::Json;
using testutil::settled_threads_named;

constexpr double kRate = 48000.0;
constexpr double kPeerTone = 440.0;
constexpr double kTrackInput = 1000.0;
// what the wrapper kit makes of the CLAP id: it must never change, or
// every saved DAW session loses its instances
constexpr char kClassId[] = "5565BAD020B152D69C21A67116A17D27";
// the page is opened this long after an engine start
constexpr auto kBrowserDelay = std::chrono::milliseconds(800);

bool mapped(const std::string &path_part)
{
	return testutil::read_file("/proc/self/maps").find(path_part) !=
	       std::string::npos;
}

size_t thread_count()
{
	size_t n = 0;
	for ([[maybe_unused]] const auto &e :
	     fs::directory_iterator("/proc/self/task"))
		++n;
	return n;
}

// The bundle as a user installs it: copied into ~/.vst3, with a real
// CLAP plug-in of another maker as Corvena.clap beside it and in ~/.clap
// (where the wrapper kit would look for a CLAP file by its own name).
struct Installed {
	std::string bundle;
	std::string decoy_clap, decoy_beside;

	explicit Installed(const std::string &home)
	{
		const fs::path h(home);
		fs::create_directories(h / ".vst3");
		fs::create_directories(h / ".clap");
		fs::copy(CORVENA_VST3_BUNDLE, h / ".vst3" / "Corvena.vst3",
			 fs::copy_options::recursive);
		bundle = (h / ".vst3" / "Corvena.vst3").string();
		decoy_clap = (h / ".clap" / "Corvena.clap").string();
		decoy_beside = (h / ".vst3" / "Corvena.clap").string();
		fs::copy_file("/usr/lib/clap/ZamAutoSat.clap", decoy_clap);
		fs::copy_file("/usr/lib/clap/ZamAutoSat.clap", decoy_beside);
	}
	std::string library() const
	{
		return bundle + "/Contents/x86_64-linux/Corvena.so";
	}
};

class Vst3Host : public ::testing::Test {
protected:
	webtest::WebRig rig;  // HOME, a loopback `config`, a recording opener
	std::unique_ptr<Installed> inst;

	void SetUp() override
	{
		inst = std::make_unique<Installed>(
			fs::path(rig.folder()).parent_path().string());
	}

	void expect_no_decoy_loaded()
	{
		EXPECT_FALSE(mapped(inst->decoy_clap));
		EXPECT_FALSE(mapped(inst->decoy_beside));
		EXPECT_FALSE(mapped("Corvena.clap"));
	}
};

TEST_F(Vst3Host, TheClapDescriptorsClassAndTracksOnOneEngine)
{
	std::string err;
	auto module = corhost::Vst3Module::load(inst->bundle, &err);
	ASSERT_TRUE(module) << err;
	EXPECT_EQ("Helvane", module->factory_vendor());
	const auto classes = module->classes();
	ASSERT_EQ(1u, classes.size());
	const auto &c = classes[0];
	EXPECT_EQ(kClassId, c.cid);
	EXPECT_EQ("Audio Module Class", c.category);
	EXPECT_EQ("Corvena", c.name);
	EXPECT_EQ("Helvane", c.vendor);
	EXPECT_EQ("26.11.0", c.version);
	EXPECT_EQ("Fx|Tools", c.sub_categories);
	EXPECT_EQ("VST 3.8.0", c.sdk_version);

	std::vector<std::unique_ptr<corhost::Vst3Instance>> tracks;
	for (int i = 0; i < 3; ++i) {
		auto t = corhost::Vst3Instance::create(module, &err);
		ASSERT_TRUE(t) << err;
		ASSERT_TRUE(t->init(&err)) << err << rig.log();
		tracks.push_back(std::move(t));
	}
	EXPECT_EQ(1u, settled_threads_named("corvena", 1u));
	EXPECT_EQ(1, testutil::count_of(rig.log(),
					"corplugin: corvena is ready."));
	EXPECT_EQ(std::make_pair(1, 1), tracks[0]->audio_bus_counts());
	EXPECT_EQ("Input", tracks[0]->bus_name(true, 0));
	EXPECT_EQ("Output", tracks[0]->bus_name(false, 0));

	// the page answers on the loopback address
	ASSERT_NE(0, rig.port()) << rig.log();
	webtest::HttpResponse r;
	ASSERT_TRUE(webtest::http_get(rig.port(), "/version", &r, &err)) << err;
	EXPECT_EQ(200, r.status);
	EXPECT_NE(std::string::npos, r.body.find("v26.11.1-stable"));
	expect_no_decoy_loaded();

	tracks.clear();
	EXPECT_EQ(0u, settled_threads_named("corvena", 0u));
	module.reset();
	EXPECT_FALSE(mapped(inst->library()));
	expect_no_decoy_loaded();
}

// A host that asks for the factory on a loader thread (so the kit calls
// the CLAP entry's init there) and initialises, activates, processes and
// terminates on its main thread: the instance runs and no thread rule is
// broken
TEST_F(Vst3Host, FactoryOnALoaderThreadInstanceOnTheMainThread)
{
	std::string err;
	std::shared_ptr<corhost::Vst3Module> module;
	std::thread([&] {
		module = corhost::Vst3Module::load(inst->bundle, &err);
	}).join();
	ASSERT_TRUE(module) << err;
	auto t = corhost::Vst3Instance::create(module, &err);
	ASSERT_TRUE(t) << err;
	ASSERT_TRUE(t->init(&err)) << err << rig.log();
	ASSERT_TRUE(t->activate(kRate, 1, 256, &err)) << err;
	corhost::AudioThreadConfig cfg;
	cfg.realtime = false;
	cfg.max_blocks = 64;
	{
		corhost::AudioThread audio(cfg);
		audio.add(t.get());
		ASSERT_TRUE(audio.start(&err)) << err;
		EXPECT_TRUE(audio.wait_finished(30));
		audio.stop();
		EXPECT_EQ(0u, audio.errors(0));
	}
	ASSERT_NE(0, rig.port()) << rig.log();
	t->deactivate();
	t->terminate();
	t.reset();
	std::thread([&] { module.reset(); }).join();

	EXPECT_EQ(0u, settled_threads_named("corvena", 0u));
	const std::string log = rig.log();
	EXPECT_EQ(1, testutil::count_of(log, "corplugin: corvena is ready."))
		<< log;
	EXPECT_EQ(0, testutil::count_of(log, "thread rule broken")) << log;
}

// With the engine unable to start (its SIP port taken) initialize fails;
// a host that goes on calling the component anyway gets an answer from
// every entry point, and the reason is in the log folder
TEST_F(Vst3Host, AfterAFailedInitializeEveryEntryPointAnswers)
{
	peers::HeldPort udp(SOCK_DGRAM, rig.sip_port()),
		tcp(SOCK_STREAM, rig.sip_port());
	ASSERT_TRUE(udp.ok() && tcp.ok());
	std::string err;
	auto module = corhost::Vst3Module::load(inst->bundle, &err);
	ASSERT_TRUE(module) << err;
	auto t = corhost::Vst3Instance::create(module, &err);
	ASSERT_TRUE(t) << err;
	ASSERT_FALSE(t->init(&err));

	std::map<std::string, std::string> got;
	std::map<std::string, int32_t> counts;
	for (const auto &[name, result] : t->call_every_entry_point()) {
		got[name] = corhost::vst3_result_name(result);
		counts[name] = result;
	}
	// what needs the instance says it has none
	for (const char *name :
	     {"setBusArrangements", "setupProcessing", "setActive(true)",
	      "setProcessing(true)", "process", "getState", "setState"})
		EXPECT_EQ("kNotInitialized", got.at(name)) << name;
	// what reports on it reports nothing
	EXPECT_EQ(0, counts.at("getBusCount"));
	EXPECT_EQ(0, counts.at("getLatencySamples"));
	EXPECT_EQ("kInvalidArgument", got.at("getBusInfo"));
	EXPECT_EQ("kInvalidArgument", got.at("getParamStringByValue"));
	EXPECT_EQ("kResultFalse", got.at("createView"));
	EXPECT_EQ("kResultOk", got.at("terminate"));
	t.reset();
	module.reset();

	const std::string log = rig.read("logs/corvena.0.log");
	EXPECT_NE(std::string::npos,
		  log.find("corplugin: corvena could not start (Address "
			   "already in use"))
		<< log;
	// with the engine's own warnings of the bring-up before it
	EXPECT_LT(log.find("ua: init failed (Address already in use"),
		  log.find("corplugin: corvena could not start"))
		<< log;
}

TEST_F(Vst3Host, AScanLeavesNothingRunning)
{
	const size_t before = thread_count();
	std::string err;
	auto module = corhost::Vst3Module::load(inst->bundle, &err);
	ASSERT_TRUE(module) << err;
	auto t = corhost::Vst3Instance::create(module, &err);
	ASSERT_TRUE(t) << err;
	// what a DAW's scan does with each class: initialise, ask, terminate
	const auto start = std::chrono::steady_clock::now();
	ASSERT_TRUE(t->init(&err)) << err;
	EXPECT_EQ(std::make_pair(1, 1), t->audio_bus_counts());
	t.reset();
	const auto took = std::chrono::steady_clock::now() - start;
	module.reset();

	EXPECT_EQ(0u, settled_threads_named("corvena", 0u));
	EXPECT_TRUE(webtest::eventually([&] {
		return thread_count() == before;
	})) << thread_count()
	    << " threads, " << before << " before";
	EXPECT_FALSE(mapped(inst->library()));
	// an engine stopped before its page was due never opens it (a scan
	// slower than the delay may have opened it: then nothing is shown)
	if (took < kBrowserDelay) {
		EXPECT_EQ(0u, rig.opened().size());
	}
	expect_no_decoy_loaded();
}

using sigtest::Disposition;

class Vst3HostSignals : public ::testing::TestWithParam<Disposition> {
protected:
	webtest::WebRig rig;
};

// A scan as above under each of the host's own SIGPIPE dispositions: the
// dispositions are the host's while the engine runs and after the
// unload, and a SIGPIPE after the unload lands where the host meant
TEST_P(Vst3HostSignals, TheHostsDispositionsStayAndASigpipeLandsThere)
{
	Installed inst(fs::path(rig.folder()).parent_path().string());
	std::shared_ptr<corhost::Vst3Module> module;
	std::unique_ptr<corhost::Vst3Instance> t;
	sigtest::expect_dispositions_kept(
		GetParam(),
		[&](std::string *err) {
			module = corhost::Vst3Module::load(inst.bundle, err);
			if (module)
				t = corhost::Vst3Instance::create(module, err);
			return t && t->init(err);
		},
		[&] {
			t.reset();
			module.reset();
			return !mapped(inst.library());
		});
}

INSTANTIATE_TEST_SUITE_P(HostDispositions, Vst3HostSignals,
			 sigtest::all_dispositions(), sigtest::case_name);

// The last `seconds` of a capture, left channel
std::vector<float> tail(const corhost::AudioBuffer &b, double seconds)
{
	if (b.channels.empty())
		return {};
	const auto &l = b.channels[0];
	const size_t n = std::min(l.size(), size_t(seconds * kRate));
	return std::vector<float>(l.end() - long(n), l.end());
}

TEST(Vst3HostCall, ARealCallCarriesAudioBothWays)
{
	peers::Registrar reg{std::vector<peers::SipUser>{{"1001", "pw-one"},
							 {"1002", "pw-two"}}};
	ASSERT_TRUE(reg.start()) << reg.log();
	auto peer =
		callstest::registered_peer(reg, "1002", kPeerTone, "pw-two");
	ASSERT_TRUE(peer->start()) << peer->log();
	ASSERT_EQ(peers::RegState::kRegistered, peer->wait_registration())
		<< peer->log();

	callstest::CallsRig rig;
	std::string err;
	auto module = corhost::Vst3Module::load(CORVENA_VST3_BUNDLE, &err);
	ASSERT_TRUE(module) << err;
	auto track = corhost::Vst3Instance::create(module, &err);
	ASSERT_TRUE(track && track->init(&err)) << err << rig.log();
	rig.add_processor(std::move(track));

	auto calls = rig.page("/ws_calls");
	auto baresip = rig.page("/ws_baresip");
	ASSERT_TRUE(calls && baresip);
	ASSERT_TRUE(baresip->send(
		callstest::addsip("1001", "pw-one", reg.domain())));
	ASSERT_TRUE(baresip->wait_object([](const Json &j) {
		return j.get("0").get("status").boolean();
	})) << rig.log();

	ASSERT_TRUE(rig.start_audio(
		{corhost::InputSource::tone(kTrackInput, 0.5)}));
	ASSERT_TRUE(baresip->send(
		"{\"command\":\"call\",\"dial\":\"1002\",\"track\":1}"));
	ASSERT_TRUE(calls->wait_object([](const Json &j) {
		return j.get("1").get("state").str() == "Established";
	})) << rig.log();

	// the peer's tone comes out of the VST3 instance
	double out_rms = 0, out_hz = 0;
	EXPECT_TRUE(webtest::eventually(
		[&] {
			const auto t = tail(rig.captured(0), 1.0);
			out_rms = corhost::rms(t);
			out_hz = corhost::dominant_frequency(t, kRate);
			return out_rms > 0.01 &&
			       std::fabs(out_hz - kPeerTone) <= 5;
		},
		30))
		<< out_rms << " rms at " << out_hz << " Hz\n"
		<< rig.log();

	// the track's input reaches the peer
	ASSERT_TRUE(peer->wait_received_audio(3.0)) << peer->log();
	auto heard = peers::read_wav(peer->received_path());
	ASSERT_TRUE(heard);
	EXPECT_GE(peers::spans_with_tone(*heard, kTrackInput), 4u);
	double peer_rms = 0;
	for (const auto &s : peers::tone_spans(*heard))
		peer_rms = std::max(peer_rms, s.rms);
	std::cout << "levels: track output " << out_rms << " rms (" << out_hz
		  << " Hz, full scale 1); peer received up to " << peer_rms
		  << " rms (16-bit units)\n";

	ASSERT_TRUE(calls->send("{\"command\":\"hangup\",\"key\":\"1\"}"));
	ASSERT_TRUE(peer->wait_event("CALL_CLOSED")) << peer->log();
	rig.stop_audio();
	rig.remove_all();
	EXPECT_EQ(0u, settled_threads_named("corvena", 0u));
}

}  // namespace

namespace {

// The port of an opening "<count>|<url>|<sockets>" of the rig's opener
uint16_t opened_port(const std::string &line)
{
	const std::string key = "http://127.0.0.1:";
	const size_t at = line.find(key);
	return at == std::string::npos ?
		       0 :
		       uint16_t(std::atoi(line.c_str() + at + key.size()));
}

bool answers(uint16_t port)
{
	webtest::HttpResponse r;
	return webtest::http_get(port, "/version", &r) && r.status == 200;
}

TEST_F(Vst3Host, ClapAndVst3InOneProcessEachRunTheirOwnEngine)
{
	// SIP on a port the system picks: two engines share this `config`
	std::string config = rig.read("config");
	const std::string key = "sip_listen\t\t127.0.0.1:";
	const size_t at = config.find(key);
	ASSERT_NE(std::string::npos, at);
	config.replace(at + key.size(), config.find('\n', at) - at - key.size(),
		       "0");
	ASSERT_TRUE(rig.write("config", config));
	const size_t before = thread_count();

	std::string err;
	auto clap = corhost::Plugin::load(CORVENA_CLAP_PATH, &err);
	ASSERT_TRUE(clap) << err;
	auto clap_track = corhost::Instance::create(*clap, &err);
	ASSERT_TRUE(clap_track && clap_track->init(&err)) << err;
	ASSERT_TRUE(rig.wait_opened(1));
	auto module = corhost::Vst3Module::load(inst->bundle, &err);
	ASSERT_TRUE(module) << err;
	auto track = corhost::Vst3Instance::create(module, &err);
	ASSERT_TRUE(track && track->init(&err)) << err;
	EXPECT_EQ(2u, settled_threads_named("corvena", 2u));

	// each engine opened its page on its own port: the second web
	// server took another one
	ASSERT_TRUE(rig.wait_opened(2));
	const auto opened = rig.opened();
	ASSERT_EQ(2u, opened.size());
	const uint16_t clap_port = opened_port(opened[0]);
	const uint16_t vst3_port = opened_port(opened[1]);
	EXPECT_EQ(rig.port(), clap_port);  // the first engine's log
	EXPECT_NE(0, vst3_port);
	EXPECT_NE(clap_port, vst3_port);
	EXPECT_TRUE(answers(clap_port));
	EXPECT_TRUE(answers(vst3_port));

	// the VST3 instance's engine stops with it; the other one runs on
	track.reset();
	EXPECT_EQ(1u, settled_threads_named("corvena", 1u));
	EXPECT_FALSE(answers(vst3_port));
	EXPECT_TRUE(answers(clap_port));

	module.reset();
	clap_track.reset();
	clap.reset();
	EXPECT_EQ(0u, settled_threads_named("corvena", 0u));
	EXPECT_FALSE(mapped(inst->library()));
	EXPECT_FALSE(mapped(CORVENA_CLAP_PATH));
	EXPECT_TRUE(webtest::eventually([&] {
		return thread_count() == before;
	})) << thread_count()
	    << " threads, " << before << " before";
}

}  // namespace
