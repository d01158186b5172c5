// The threads a CLAP host uses. CLAP lets a host call the entry's init on
// any thread (a loader or scanner thread) and puts an instance's init,
// activate and destroy on its main thread, which a host may also name
// through its thread-check extension. Such a host breaks no thread rule:
// the instance starts the engine and processes, in the file users install
// and in the test-only file whose broken rules stop the process. A host
// that does break a rule (activate and destroy from a thread of its own)
// does not end with the file users install: the first broken rule is
// logged once and the instance goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "corhost/corhost.h"
#include "proc_threads.h"
#include "testutil.h"
#include "web_client.h"
#include "web_rig.h"

namespace {

constexpr char kBroken[] = "thread rule broken";

// Runs f on a thread of its own (the host's loader thread, or a worker)
// and waits for it
template <class F> void on_other_thread(F f)
{
	std::thread t(f);
	t.join();
}

// Runs some blocks of the instance on an audio thread; the number of
// blocks that reported an error
uint64_t process_some(corhost::Instance &inst)
{
	corhost::AudioThreadConfig cfg;
	cfg.realtime = false;
	cfg.max_blocks = 64;
	corhost::AudioThread audio(cfg);
	audio.add(&inst);
	std::string err;
	EXPECT_TRUE(audio.start(&err)) << err;
	EXPECT_TRUE(audio.wait_finished(30));
	audio.stop();
	return audio.errors(0);
}

struct LegalHost {
	const char *name;
	const char *file;
	bool tells_main_thread;  // offers the thread-check extension
};

void PrintTo(const LegalHost &h, std::ostream *os)
{
	*os << h.name;
}

class HostThreads : public ::testing::TestWithParam<LegalHost> {
protected:
	webtest::WebRig rig;  // HOME, a loopback `config`
};

TEST_P(HostThreads, EntryOnALoaderThreadInstanceOnTheMainThread)
{
	const LegalHost &h = GetParam();
	std::unique_ptr<corhost::Plugin> plugin;
	std::string err;
	on_other_thread([&] { plugin = corhost::Plugin::load(h.file, &err); });
	ASSERT_TRUE(plugin) << err;

	auto inst = corhost::Instance::create(*plugin, &err);
	ASSERT_TRUE(inst) << err;
	if (h.tells_main_thread)
		inst->offer_thread_check(std::this_thread::get_id());
	ASSERT_TRUE(inst->init(&err)) << err << rig.log();
	ASSERT_TRUE(inst->activate(48000, 1, 256, &err)) << err;
	EXPECT_EQ(0u, process_some(*inst));

	// the engine serves its page
	webtest::HttpResponse r;
	ASSERT_NE(0, rig.port()) << rig.log();
	EXPECT_TRUE(webtest::http_get(rig.port(), "/version", &r, &err)) << err;
	EXPECT_EQ(200, r.status);

	inst->deactivate();
	inst.reset();
	on_other_thread([&] { plugin.reset(); });

	const std::string log = rig.log();
	EXPECT_EQ(1, testutil::count_of(log, "corplugin: corvena is ready."))
		<< log;
	EXPECT_EQ(0, testutil::count_of(log, kBroken)) << log;
}

INSTANTIATE_TEST_SUITE_P(
	Hosts, HostThreads,
	::testing::Values(LegalHost{"InstalledFile", CORVENA_SHIPPED_CLAP_PATH,
				    false},
			  LegalHost{"InstalledFileHostTellsItsMainThread",
				    CORVENA_SHIPPED_CLAP_PATH, true},
			  LegalHost{"CheckedFile", CORVENA_CLAP_PATH, false},
			  LegalHost{"CheckedFileHostTellsItsMainThread",
				    CORVENA_CLAP_PATH, true}),
	[](const auto &info) { return std::string(info.param.name); });

class BrokenRule : public ::testing::TestWithParam<bool> {
protected:
	webtest::WebRig rig;
};

// activate, deactivate and destroy from a worker thread, where CLAP wants
// the main thread (which the host may also name)
TEST_P(BrokenRule, TheInstalledFileLogsItOnceAndGoesOn)
{
	std::string err;
	auto plugin = corhost::Plugin::load(CORVENA_SHIPPED_CLAP_PATH, &err);
	ASSERT_TRUE(plugin) << err;
	auto inst = corhost::Instance::create(*plugin, &err);
	ASSERT_TRUE(inst) << err;
	if (GetParam())
		inst->offer_thread_check(std::this_thread::get_id());
	ASSERT_TRUE(inst->init(&err)) << err << rig.log();

	bool activated = false;
	on_other_thread(
		[&] { activated = inst->activate(48000, 1, 256, &err); });
	ASSERT_TRUE(activated) << err;
	EXPECT_EQ(0u, process_some(*inst));
	ASSERT_TRUE(rig.wait_log(kBroken)) << rig.log();
	on_other_thread([&] {
		inst->deactivate();
		inst.reset();
	});
	plugin.reset();

	const std::string log = rig.log();
	EXPECT_EQ(1, testutil::count_of(log, kBroken)) << log;
	EXPECT_EQ(1, testutil::count_of(
			     log, "corplugin: thread rule broken: "
				  "corplugin_activate runs on the host's main "
				  "thread only"))
		<< log;
	// the destroy from the worker stopped the engine as usual
	EXPECT_EQ(0u, testutil::settled_threads_named("corvena", 0u));
}

INSTANTIATE_TEST_SUITE_P(Hosts, BrokenRule, ::testing::Bool(),
			 [](const auto &info) {
				 return std::string(
					 info.param ? "HostTellsItsMainThread" :
						      "NoThreadCheck");
			 });

}  // namespace
