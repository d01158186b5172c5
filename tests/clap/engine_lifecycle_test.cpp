// The shared engine through the real plug-in file: instances share one
// engine thread named "corvena"; the last destroy stops it through the
// user agents' exit and joins it; a later instance runs the whole
// bring-up again; a configuration folder that cannot be written fails
// init, leaves the instance passing its input through, and a later
// instance succeeds once the folder is usable.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "corhost/corhost.h"
#include "host_buffers.h"
#include "proc_threads.h"
#include "testutil.h"

namespace {

using testutil::settled_threads_named;

using testutil::count_of;

class EngineLifecycle : public ::testing::Test {
protected:
	testutil::TempDir home{"engine-lifecycle"};
	std::string folder = home / ".corvena-plugin";
	std::string config = folder + "/config";
	std::string log_path = folder + "/logs/corvena.0.log";
	std::unique_ptr<corhost::Plugin> plugin;

	void SetUp() override
	{
		testutil::set_home(home.path());
		testutil::keep_provisioning_local(home.path());
		std::string err;
		plugin = corhost::Plugin::load(CORVENA_CLAP_PATH, &err);
		ASSERT_TRUE(plugin) << err;
		ASSERT_EQ(settled_threads_named("corvena", 0u), 0u);
	}

	std::unique_ptr<corhost::Instance> create()
	{
		std::string err;
		auto inst = corhost::Instance::create(*plugin, &err);
		EXPECT_TRUE(inst) << err;
		return inst;
	}

	std::unique_ptr<corhost::Instance> make()
	{
		auto inst = create();
		std::string err;
		if (inst) {
			EXPECT_TRUE(inst->init(&err)) << err;
		}
		return inst;
	}

	std::string log() const { return testutil::read_file(log_path); }

	// The last stop went through the user agents' exit: the stop message
	// stopped them gracefully, and neither the 5000 ms stop timer nor a
	// forced stop ended the loop.
	void expect_stopped_through_exit(size_t runs)
	{
		const std::string text = log();
		EXPECT_EQ(count_of(text, "corplugin: corvena is ready."), runs)
			<< text;
		EXPECT_EQ(count_of(text, "ua: stop all (forced=0)"), 1) << text;
		EXPECT_EQ(count_of(text, "ua: stop all (forced=1)"), 0) << text;
		EXPECT_EQ(count_of(text, "ua stop timeout"), 0) << text;
	}
};

TEST_F(EngineLifecycle, InstancesShareOneEngine)
{
	auto a = make();
	ASSERT_EQ(settled_threads_named("corvena", 1u), 1u);
	auto b = make();
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_TRUE(testutil::exists(config));

	// activation reports the host rate; the engine runs on at 44.1 kHz
	std::string err;
	EXPECT_TRUE(b->activate(44100.0, 32, 512, &err)) << err;
	b->deactivate();

	a.reset();
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);

	b.reset();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	expect_stopped_through_exit(1);
	EXPECT_EQ(count_of(log(), "corplugin: host sample rate is 44100 Hz, "
				  "Corvena needs 48000 Hz"),
		  1u);
}

TEST_F(EngineLifecycle, ElevenInstancesOneEngine)
{
	std::vector<std::unique_ptr<corhost::Instance>> insts;
	for (int i = 0; i < 11; ++i)
		insts.push_back(make());
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	while (insts.size() > 1) {
		insts.erase(insts.begin());
		EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	}
	insts.back().reset();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	expect_stopped_through_exit(1);
}

TEST_F(EngineLifecycle, StartStopStartRunsBringUpAgain)
{
	auto a = make();
	// threads the engine thread starts carry its name until they
	// name themselves: wait until only the engine thread has it
	ASSERT_EQ(settled_threads_named("corvena", 1u), 1u);
	const std::vector<long> first = testutil::threads_named("corvena");
	ASSERT_EQ(first.size(), 1u);
	a.reset();
	ASSERT_EQ(settled_threads_named("corvena", 0u), 0u);

	ASSERT_EQ(unlink(config.c_str()), 0);
	auto b = make();
	ASSERT_EQ(settled_threads_named("corvena", 1u), 1u);
	const std::vector<long> second = testutil::threads_named("corvena");
	ASSERT_EQ(second.size(), 1u);
	EXPECT_NE(second[0], first[0]);
	EXPECT_TRUE(testutil::exists(config));
	EXPECT_EQ(count_of(testutil::read_file(config),
			   "cor_version\t\tv26.11.1-stable\n"),
		  1);

	b.reset();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	// the log of the second run only (the first run's is corvena.1.log)
	expect_stopped_through_exit(1);
}

// Process through the raw table: a host may still call it on an instance
// whose init failed.
void expect_passes_through(const clap_plugin_t *p)
{
	ASSERT_TRUE(p->activate(p, 48000.0, 1, 1000));
	testutil::HostBuffers b(2, 2, 1000);
	EXPECT_EQ(p->process(p, &b.proc), CLAP_PROCESS_CONTINUE);
	EXPECT_EQ(b.out[0], b.in[0]);
	EXPECT_EQ(b.out[1], b.in[1]);
	p->deactivate(p);
}

TEST_F(EngineLifecycle, UnwritableFolderFailsInitUntilFixed)
{
	// the configuration folder's name is taken by a file
	testutil::remove_all(folder);
	ASSERT_TRUE(testutil::write_file(folder, "in the way"));

	auto a = create();
	ASSERT_TRUE(a);
	std::string err;
	EXPECT_FALSE(a->init(&err));
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	expect_passes_through(a->plugin());

	// a second try fails the same way and leaves nothing running
	auto b = create();
	EXPECT_FALSE(b->init(&err));
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	a.reset();
	b.reset();
	EXPECT_EQ(testutil::read_file(folder), "in the way");

	// once the folder can be made, the next instance starts the engine
	ASSERT_EQ(unlink(folder.c_str()), 0);
	testutil::keep_provisioning_local(home.path());
	auto c = make();
	EXPECT_EQ(settled_threads_named("corvena", 1u), 1u);
	EXPECT_TRUE(testutil::exists(config));
	c.reset();
	EXPECT_EQ(settled_threads_named("corvena", 0u), 0u);
	expect_stopped_through_exit(1);
}

}  // namespace
