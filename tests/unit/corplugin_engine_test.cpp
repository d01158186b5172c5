// The shared engine thread, run in the test process: reference-counted
// start and stop, the stop through the user agents' exit, a restart, a
// configuration folder that cannot be written, and the sample-rate
// report with its module event.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "corplugin.h"
#include "engine_compat.h"
#include "proc_threads.h"
#include "testutil.h"

namespace {

using testutil::count_threads_named;
using testutil::exists;
using testutil::threads_named;

std::mutex g_mu;
std::vector<std::string> g_log;      // every engine log line
std::vector<std::string> g_events;   // texts of "corplugin" module events
std::vector<bool> g_event_has_ua;    // whether they carried a user agent or call

void log_handler(uint32_t, const char* msg) {
  std::lock_guard<std::mutex> l(g_mu);
  g_log.push_back(msg ? msg : "");
}

void event_handler(struct ua* ua, enum ua_event ev, struct call* call, const char* prm, void*) {
  if (ev != UA_EVENT_MODULE || !prm || std::string(prm).rfind("corplugin,", 0) != 0) return;
  std::lock_guard<std::mutex> l(g_mu);
  g_events.push_back(prm);
  g_event_has_ua.push_back(ua != nullptr || call != nullptr);
}

class CorpluginEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::set_home(home_.path());
    logger_.h = log_handler;
    // registered while no engine runs: the engine's handler lists take
    // no lock of their own
    log_register_handler(&logger_);
    log_enable_debug(true);
    ASSERT_EQ(uag_event_register(event_handler, nullptr), 0);
  }
  void TearDown() override {
    while (corplugin_engine_refs() > 0) corplugin_engine_stop();
    uag_event_unregister(event_handler);
    log_unregister_handler(&logger_);
  }
  static size_t count_log(const std::string& line) {
    std::lock_guard<std::mutex> l(g_mu);
    size_t n = 0;
    for (const auto& s : g_log) n += s == line;
    return n;
  }
  static size_t count_log_prefix(const std::string& prefix) {
    std::lock_guard<std::mutex> l(g_mu);
    size_t n = 0;
    for (const auto& s : g_log) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  static std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<std::string> e;
    e.swap(g_events);
    g_event_has_ua.clear();
    return e;
  }
  // debug lines on from here (a module may have changed the level at its
  // start); taken inside the engine's lock as the engine reads it
  static void debug_on() {
    re_thread_enter();
    log_enable_debug(true);
    re_thread_leave();
  }
  std::string config() const { return home_ / ".corvena-plugin/config"; }

  testutil::TempDir home_{"corplugin-engine"};
  struct log logger_ {};
};

const char kReady[] = "corplugin: corvena is ready.\n";
const char kExited[] = "corplugin: ua exited -- stopping main runloop\n";
const char kTimeout[] = "corplugin: ua stop timeout -- stopping main runloop\n";

TEST_F(CorpluginEngine, InstancesShareOneThread) {
  ASSERT_EQ(corplugin_engine_start(), 0);
  EXPECT_EQ(corplugin_engine_refs(), 1);
  EXPECT_EQ(count_threads_named("corvena"), 1u);
  EXPECT_EQ(count_log(kReady), 1u);
  EXPECT_TRUE(exists(config()));

  ASSERT_EQ(corplugin_engine_start(), 0);
  EXPECT_EQ(corplugin_engine_refs(), 2);
  EXPECT_EQ(count_threads_named("corvena"), 1u);
  EXPECT_EQ(count_log(kReady), 1u);

  debug_on();
  corplugin_engine_stop();
  EXPECT_EQ(corplugin_engine_refs(), 1);
  EXPECT_EQ(count_threads_named("corvena"), 1u);
  EXPECT_EQ(count_log(kExited), 0u);

  // the last stop ends the loop through the user agents' exit, then
  // joins the thread
  corplugin_engine_stop();
  EXPECT_EQ(corplugin_engine_refs(), 0);
  EXPECT_EQ(count_threads_named("corvena"), 0u);
  EXPECT_EQ(count_log(kExited), 1u);
  EXPECT_EQ(count_log(kTimeout), 0u);
  EXPECT_EQ(count_log("ua: stop all (forced=1)\n"), 0u);
}

TEST_F(CorpluginEngine, StopWithoutEngineDoesNothing) {
  corplugin_engine_stop();
  corplugin_engine_stop();
  EXPECT_EQ(corplugin_engine_refs(), 0);
  EXPECT_EQ(count_threads_named("corvena"), 0u);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(CorpluginEngine, RestartRunsTheWholeBringUp) {
  ASSERT_EQ(corplugin_engine_start(), 0);
  const std::vector<long> first = threads_named("corvena");
  ASSERT_EQ(first.size(), 1u);
  debug_on();
  corplugin_engine_stop();
  ASSERT_EQ(count_threads_named("corvena"), 0u);

  // the configuration is checked (here: written) again
  ASSERT_EQ(unlink(config().c_str()), 0);
  ASSERT_EQ(corplugin_engine_start(), 0);
  EXPECT_TRUE(exists(config()));
  const std::vector<long> second = threads_named("corvena");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(count_log(kReady), 2u);

  // a new queue serves the stop of the second run
  debug_on();
  corplugin_engine_stop();
  EXPECT_EQ(count_threads_named("corvena"), 0u);
  EXPECT_EQ(count_log(kExited), 2u);
  EXPECT_EQ(count_log(kTimeout), 0u);

  // and a third run still works
  ASSERT_EQ(corplugin_engine_start(), 0);
  EXPECT_EQ(count_threads_named("corvena"), 1u);
  corplugin_engine_stop();
  EXPECT_EQ(count_threads_named("corvena"), 0u);
}

TEST_F(CorpluginEngine, UnwritableFolderFailsTheStartUntilFixed) {
  // the configuration folder's name is taken by a file
  const std::string folder = home_ / ".corvena-plugin";
  ASSERT_TRUE(testutil::write_file(folder, "in the way"));

  EXPECT_EQ(corplugin_engine_start(), ENOTDIR);
  EXPECT_EQ(corplugin_engine_refs(), 0);
  EXPECT_EQ(count_threads_named("corvena"), 0u);
  EXPECT_EQ(count_log_prefix("corconf: could not write "), 1u);
  EXPECT_EQ(count_log(std::string("corplugin: configure failed: ") + strerror(ENOTDIR) + "\n"),
            1u);
  EXPECT_EQ(count_log(kReady), 0u);

  // a later start tries again from the beginning
  EXPECT_EQ(corplugin_engine_start(), ENOTDIR);
  EXPECT_EQ(count_log_prefix("corconf: could not write "), 2u);

  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(corplugin_engine_start(), 0);
  EXPECT_EQ(corplugin_engine_refs(), 1);
  EXPECT_EQ(count_threads_named("corvena"), 1u);
  EXPECT_TRUE(exists(config()));
  corplugin_engine_stop();
  EXPECT_EQ(count_threads_named("corvena"), 0u);
}

// An instance whose engine did not start holds nothing and passes its
// input through; a later instance starts the engine once it can.
TEST_F(CorpluginEngine, FailedInitPassesInputThrough) {
  const std::string folder = home_ / ".corvena-plugin";
  ASSERT_TRUE(testutil::write_file(folder, "in the way"));

  clap_host_t host{};
  host.clap_version = {1, 2, 0};
  const clap_plugin_t* p =
      corplugin_factory.create_plugin(&corplugin_factory, &host, "com.helvane.corvena");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->init(p));
  auto* cp = static_cast<struct corplugin*>(p->plugin_data);
  EXPECT_FALSE(cp->started);
  EXPECT_EQ(cp->session, nullptr);
  EXPECT_TRUE(p->activate(p, 48000.0, 1, 512));
  EXPECT_TRUE(take_events().empty());

  std::vector<float> inL(512), inR(512), outL(512, 9.f), outR(512, 9.f);
  for (int i = 0; i < 512; ++i) inL[i] = float(i), inR[i] = -float(i);
  float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  clap_audio_buffer_t ib{}, ob{};
  ib.data32 = ins;
  ib.channel_count = 2;
  ob.data32 = outs;
  ob.channel_count = 2;
  clap_process_t proc{};
  proc.frames_count = 512;
  proc.audio_inputs = &ib;
  proc.audio_outputs = &ob;
  proc.audio_inputs_count = proc.audio_outputs_count = 1;
  EXPECT_EQ(p->process(p, &proc), CLAP_PROCESS_CONTINUE);
  EXPECT_EQ(outL, inL);
  EXPECT_EQ(outR, inR);
  p->destroy(p);
  EXPECT_EQ(corplugin_engine_refs(), 0);

  ASSERT_EQ(unlink(folder.c_str()), 0);
  const clap_plugin_t* q =
      corplugin_factory.create_plugin(&corplugin_factory, &host, "com.helvane.corvena");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->init(q));
  EXPECT_TRUE(static_cast<struct corplugin*>(q->plugin_data)->started);
  EXPECT_EQ(corplugin_engine_refs(), 1);
  EXPECT_TRUE(q->activate(q, 48000.0, 1, 512));
  EXPECT_EQ(take_events(), std::vector<std::string>{"corplugin,samplerate,48000"});
  q->destroy(q);
  EXPECT_EQ(corplugin_engine_refs(), 0);
  EXPECT_EQ(count_threads_named("corvena"), 0u);
}

TEST_F(CorpluginEngine, SampleRateReport) {
  const std::string warn_fmt = "corplugin: host sample rate is %u Hz, Corvena needs 48000 Hz -- "
                               "audio will drop out and play at the wrong pitch\n";
  struct Case {
    double rate;
    unsigned hz;
  } cases[] = {
      {48000.0, 48000},
      {47999.5, 48000},
      {48000.49, 48000},
      {44100.0, 44100},
      {96000.0, 96000},
      {0.0, 0},
      {-1.0, 0},
      {0.4, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), 0},
  };

  ASSERT_EQ(corplugin_engine_start(), 0);
  take_events();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate);
    char warn[256];
    snprintf(warn, sizeof(warn), warn_fmt.c_str(), c.hz);
    const size_t warned = count_log(warn);

    corplugin_samplerate(c.rate);

    // exactly one event, delivered before the call returns
    EXPECT_EQ(take_events(), std::vector<std::string>{"corplugin,samplerate," +
                                                      std::to_string(c.hz)});
    EXPECT_EQ(count_log(warn), warned + (c.hz == 48000 ? 0 : 1));
  }
  EXPECT_EQ(count_log_prefix("corplugin: host sample rate is 48000 Hz"), 0u);

  // once the last instance is gone nothing is logged or sent
  corplugin_engine_stop();
  const size_t lines = count_log_prefix("corplugin: host sample rate");
  corplugin_samplerate(44100.0);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(count_log_prefix("corplugin: host sample rate"), lines);
}

TEST_F(CorpluginEngine, SampleRateWithoutEngineSendsNothing) {
  corplugin_samplerate(44100.0);
  corplugin_samplerate(48000.0);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(g_log.empty());
}

// The event carries neither user agent nor call.
TEST_F(CorpluginEngine, SampleRateEventHasNoAgent) {
  ASSERT_EQ(corplugin_engine_start(), 0);
  corplugin_samplerate(48000.0);
  std::lock_guard<std::mutex> l(g_mu);
  ASSERT_EQ(g_event_has_ua.size(), 1u);
  EXPECT_FALSE(g_event_has_ua[0]);
}

}  // namespace
