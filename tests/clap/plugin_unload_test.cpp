// The plug-in file loaded and unloaded again and again in one host
// process, as a DAW does when it rescans or reloads its plug-ins: each
// load runs an instance (so the engine starts and stops), each unload
// takes the file out of the process, and nothing of the process's
// limited resources is used up by the cycles. The host's signal
// dispositions are the same while the engine runs and after the unload
// as before the load, so a SIGPIPE after the unload goes where the host
// meant it to (the default, ignored, or the host's handler).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "corhost/corhost.h"
#include "proc_threads.h"
#include "signal_dispositions.h"
#include "testutil.h"

namespace {

using testutil::settled_threads_named;

// Thread-local keys the process can still create (the C library has a
// fixed number of them, PTHREAD_KEYS_MAX): made until refused, then all
// deleted again.
size_t free_thread_keys()
{
	std::vector<pthread_key_t> keys;
	pthread_key_t key;
	while (pthread_key_create(&key, nullptr) == 0)
		keys.push_back(key);
	for (pthread_key_t k : keys)
		pthread_key_delete(k);
	return keys.size();
}

// True while the plug-in file is part of the process.
bool loaded()
{
	void *h = dlopen(CORVENA_CLAP_PATH, RTLD_NOW | RTLD_NOLOAD);
	if (h)
		dlclose(h);
	return h != nullptr;
}

// One load: the file, an instance whose init starts the engine, its
// destroy, the file's unload.
void cycle()
{
	std::string err;
	auto plugin = corhost::Plugin::load(CORVENA_CLAP_PATH, &err);
	ASSERT_TRUE(plugin) << err;
	auto inst = corhost::Instance::create(*plugin, &err);
	ASSERT_TRUE(inst) << err;
	ASSERT_TRUE(inst->init(&err)) << err;
	inst.reset();
	plugin.reset();
	ASSERT_FALSE(loaded()) << "the plug-in file stays in the process";
}

TEST(PluginUnload, LoadUnloadCyclesUseNoThreadKeysUp)
{
	testutil::TempDir home{"plugin-unload"};
	testutil::set_home(home.path());
	testutil::keep_provisioning_local(home.path());

	// the first cycle makes what a process makes once (the C library's
	// and the TLS library's own keys)
	cycle();
	ASSERT_FALSE(HasFatalFailure());
	const size_t free_before = free_thread_keys();

	constexpr int kCycles = 25;
	for (int i = 0; i < kCycles; ++i) {
		cycle();
		ASSERT_FALSE(HasFatalFailure()) << "cycle " << i;
	}

	EXPECT_EQ(free_thread_keys(), free_before);
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
}

using sigtest::Disposition;

class PluginUnloadSignals : public ::testing::TestWithParam<Disposition> {};

TEST_P(PluginUnloadSignals, TheHostsDispositionsStayAndASigpipeLandsThere)
{
	testutil::TempDir home{"plugin-unload-signals"};
	testutil::set_home(home.path());
	testutil::keep_provisioning_local(home.path());

	std::unique_ptr<corhost::Plugin> plugin;
	std::unique_ptr<corhost::Instance> inst;
	sigtest::expect_dispositions_kept(
		GetParam(),
		[&](std::string *err) {
			plugin = corhost::Plugin::load(CORVENA_CLAP_PATH, err);
			if (plugin)
				inst = corhost::Instance::create(*plugin, err);
			return inst && inst->init(err);
		},
		[&] {
			inst.reset();
			plugin.reset();
			return !loaded();
		});
}

INSTANTIATE_TEST_SUITE_P(HostDispositions, PluginUnloadSignals,
			 sigtest::all_dispositions(), sigtest::case_name);

}  // namespace
