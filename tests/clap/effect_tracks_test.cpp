// Track sessions through the real plug-in: every instance takes one of the
// ten tracks when it is initialised; an eleventh runs without one, outputs
// silence and is the only one to cause the max.-sessions warning; a track
// freed by a destroyed instance goes to the next instance.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corhost/corhost.h"
#include "testutil.h"

namespace {

using testutil::count_of;

class EffectTracks : public ::testing::Test {
protected:
	testutil::TempDir home{"effect-tracks"};
	std::string log_path = home / ".corvena-plugin/logs/corvena.0.log";
	std::unique_ptr<corhost::Plugin> plugin;

	void SetUp() override
	{
		testutil::set_home(home.path());
		testutil::keep_provisioning_local(home.path());
		std::string err;
		plugin = corhost::Plugin::load(CORVENA_CLAP_PATH, &err);
		ASSERT_TRUE(plugin) << err;
	}

	std::unique_ptr<corhost::Instance> make()
	{
		std::string err;
		auto inst = corhost::Instance::create(*plugin, &err);
		EXPECT_TRUE(inst) << err;
		if (inst) {
			EXPECT_TRUE(inst->init(&err)) << err;
		}
		return inst;
	}

	std::string log() const { return testutil::read_file(log_path); }
	int max_sessions_warnings() const
	{
		return count_of(log(),
				"WARN  effect: max. sessions (10) reached\n");
	}
};

// Runs the instances for a while with a loud tone on every input and
// returns the largest output sample of each.
std::vector<double> run_with_tone(const std::vector<corhost::Instance *> &insts)
{
	corhost::AudioThreadConfig cfg;
	cfg.realtime = false;
	cfg.block_frames = 256;
	cfg.max_blocks = 40;
	cfg.capture_frames = 40 * 256;
	corhost::AudioThread at(cfg);
	for (auto *i : insts)
		at.add(i, corhost::InputSource::tone(440.0, 0.5));
	std::string err;
	EXPECT_TRUE(at.start(&err)) << err;
	EXPECT_TRUE(at.wait_finished(120));
	at.stop();
	std::vector<double> peaks;
	for (size_t i = 0; i < insts.size(); ++i) {
		EXPECT_EQ(0u, at.errors(i));
		corhost::AudioBuffer out = at.captured(i);
		double p = 0;
		EXPECT_EQ(2u, out.channel_count());
		EXPECT_EQ(cfg.capture_frames, out.frames());
		for (auto &ch : out.channels)
			p = std::max(p, corhost::peak(ch));
		peaks.push_back(p);
	}
	return peaks;
}

TEST_F(EffectTracks, TenTracksThenSilenceAndOneWarningAndAFreedTrackIsReused)
{
	std::vector<std::unique_ptr<corhost::Instance>> insts;
	for (int i = 0; i < 11; ++i) {
		insts.push_back(make());
		ASSERT_TRUE(insts.back()) << "instance " << i + 1;
	}
	ASSERT_TRUE(testutil::exists(log_path))
		<< "no log file at " << log_path;
	EXPECT_EQ(1, max_sessions_warnings()) << log();

	// No calls: every instance outputs silence, with or without a track
	std::vector<corhost::Instance *> raw;
	for (auto &i : insts)
		raw.push_back(i.get());
	std::vector<double> peaks = run_with_tone(raw);
	for (size_t i = 0; i < peaks.size(); ++i)
		EXPECT_EQ(0.0, peaks[i]) << "instance " << i + 1;

	// The eleventh has no track: its destroy releases nothing
	insts.pop_back();
	EXPECT_EQ(0, count_of(log(), "effect: debug session_stop count:"));

	// Destroying the fourth frees track 4; ten instances own tracks again
	// once the next one is initialised, so it causes no warning
	insts.erase(insts.begin() + 3);
	EXPECT_EQ(1, count_of(log(),
			      "INFO  effect: debug session_stop count: 9\n"))
		<< log();
	insts.push_back(make());
	ASSERT_TRUE(insts.back());
	EXPECT_EQ(1, max_sessions_warnings());

	// now all ten are owned again
	insts.push_back(make());
	ASSERT_TRUE(insts.back());
	EXPECT_EQ(2, max_sessions_warnings()) << log();

	raw.clear();
	for (auto &i : insts)
		raw.push_back(i.get());
	peaks = run_with_tone(raw);
	for (size_t i = 0; i < peaks.size(); ++i)
		EXPECT_EQ(0.0, peaks[i]) << "instance " << i + 1;

	// releasing the rest counts down to the last owner
	insts.pop_back();  // the one without a track
	while (insts.size() > 1)
		insts.pop_back();
	const std::string l = log();
	for (int c = 8; c >= 1; --c)
		EXPECT_EQ(1, count_of(l, "effect: debug session_stop count: " +
						 std::to_string(c) + "\n"))
			<< c;
	insts.clear();
}

}  // namespace
