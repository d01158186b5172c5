// The engine's start, stop and sample-rate report from the host's main
// thread while the engine thread brings itself up, runs and tears down;
// another host thread reads the reference count meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/plugin/corplugin.h"
#include "core/base/engine_compat.h"
#include "proc_threads.h"
#include "testutil.h"

namespace {

// Guards g_events: the handler may run on the engine thread while the test thread counts events at
// the end.
std::mutex g_mu;
std::vector<std::string> g_events;

// Keeps only module events that carry text; every other event is ignored.
void event_handler(enum bevent_ev ev, struct bevent *event, void *)
{
	const char *prm = bevent_get_text(event);
	if (ev != BEVENT_MODULE || !prm)
		return;
	std::lock_guard<std::mutex> l(g_mu);
	g_events.push_back(prm);
}

class CorpluginEngineThreads : public ::testing::Test {
protected:
	void SetUp() override
	{
		testutil::set_home(home.path());
		testutil::keep_provisioning_local(home.path());
		ASSERT_EQ(bevent_register(event_handler, nullptr), 0);
		// Polls the reference count for the whole test, so reads overlap the engine thread's
		// changes; with at most two starts, a value outside 0 to 2 marks a failure.
		reader = std::thread([this] {
			while (!done.load()) {
				const int refs = corplugin_engine_refs();
				if (refs < 0 || refs > 2)
					bad_refs.store(true);
			}
		});
	}
	void TearDown() override
	{
		// done must be set before the join, or the reader never leaves its loop.
		done.store(true);
		reader.join();
		EXPECT_FALSE(bad_refs.load());
		bevent_unregister(event_handler);
	}

	testutil::TempDir home{"corplugin-tsan"};
	std::thread reader;
	std::atomic<bool> done{false}, bad_refs{false};
};

TEST_F(CorpluginEngineThreads, StartReportStopCycles)
{
	for (int cycle = 0; cycle < 3; ++cycle) {
		ASSERT_EQ(corplugin_engine_start(), 0);
		ASSERT_EQ(corplugin_engine_start(), 0);
		corplugin_samplerate(44100.0);
		corplugin_samplerate(48000.0);
		corplugin_engine_stop();
		corplugin_samplerate(48000.0);
		corplugin_engine_stop();
		// Each cycle reports three times with refs above 0 (44100 and 48000 at 2, 48000 at 1), so
		// three cycles give the nine events checked below.
		corplugin_samplerate(48000.0);  // refs 0: nothing
		EXPECT_EQ(testutil::settled_threads_named("corvena", 0u), 0u);
	}
	std::lock_guard<std::mutex> l(g_mu);
	size_t n = 0;
	for (const auto &e : g_events)
		n += e.rfind("corplugin,samplerate,", 0) == 0;
	EXPECT_EQ(n, 9u);
}

TEST_F(CorpluginEngineThreads, FailedStartThenStart)
{
	const std::string folder = home / ".corvena-plugin";
	testutil::remove_all(folder);
	// A plain file where the folder belongs makes each start fail with ENOTDIR; the second failure
	// shows the first left no state behind.
	ASSERT_TRUE(testutil::write_file(folder, "in the way"));
	EXPECT_EQ(corplugin_engine_start(), ENOTDIR);
	EXPECT_EQ(corplugin_engine_start(), ENOTDIR);
	ASSERT_EQ(unlink(folder.c_str()), 0);
	testutil::keep_provisioning_local(home.path());
	ASSERT_EQ(corplugin_engine_start(), 0);
	corplugin_engine_stop();
	EXPECT_EQ(testutil::settled_threads_named("corvena", 0u), 0u);
}

}  // namespace
