// The logging module under concurrent logging: several threads write
// while others write too and while the module closes. Every line that a
// thread finished before the close began is in the file, whole, and in
// that thread's order; no line is torn or mixed with another.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "core/base/engine_compat.h"
#include "modules/corlogging/corlogging.h"
#include "testutil.h"

extern "C" const struct mod_export *mod_table[];

namespace {

char g_conf_path[1024];  // the engine keeps the pointer

constexpr int kThreads = 6;
const std::string kPad(120, 'x');

class CorloggingThreads : public ::testing::Test {
protected:
	testutil::TempDir home{"corlogging-tsan"};
	std::string cfg = home / ".corvena-plugin";

	void SetUp() override
	{
		ASSERT_NE(nullptr, mod_table[0]);
		testutil::set_home(home.path());
		ASSERT_EQ(0, mkdir(cfg.c_str(), 0700));
		ASSERT_EQ(0, libre_init());
		log_enable_stdout(false);
		snprintf(g_conf_path, sizeof(g_conf_path), "%s", cfg.c_str());
		conf_path_set(g_conf_path);
	}

	void TearDown() override
	{
		exports_corlogging.close();
		conf_path_set(nullptr);
		libre_close();
	}
};

// Lines per thread and phase ("a": through the engine's log, "b": the
// handler racing close), in file order; false when a line is malformed.
bool parse(const std::string &log,
	   std::map<std::string, std::vector<long>> *seq, std::string *bad)
{
	static const std::regex line(
		R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  ([ab]\d+) n(\d+) (x*))");
	std::istringstream in(log);
	std::string l;
	bool banner = true;
	while (std::getline(in, l)) {
		std::smatch m;
		if (std::regex_match(l, m, line) && m[3].str() == kPad) {
			banner = false;
			(*seq)[m[1].str()].push_back(std::stol(m[2].str()));
			continue;
		}
		// only the banner (with the engine's network report) precedes
		// them
		if (banner)
			continue;
		*bad = l;
		return false;
	}
	return true;
}

TEST_F(CorloggingThreads, NoLineIsLostOrTornWhileThreadsLogAndTheModuleCloses)
{
	ASSERT_EQ(0, exports_corlogging.init());

	// phase a: all threads log through the engine's log at once
	constexpr long kLinesA = 300;
	{
		std::vector<std::thread> th;
		for (int t = 0; t < kThreads; t++)
			th.emplace_back([t] {
				for (long j = 0; j < kLinesA; j++)
					info("a%d n%ld %s\n", t, j,
					     kPad.c_str());
			});
		for (auto &x : th)
			x.join();
	}

	// phase b: the handler keeps being called while the module closes
	std::atomic<bool> closing{false};
	std::atomic<int> started{0};
	std::vector<long> done_before_close(kThreads, -1);
	std::vector<std::thread> th;
	for (int t = 0; t < kThreads; t++)
		th.emplace_back([&, t] {
			char msg[256];
			long after = 0;
			for (long j = 0; after < 200; j++) {
				snprintf(msg, sizeof(msg), "b%d n%ld %s\n", t,
					 j, kPad.c_str());
				corlogging_handler(LEVEL_INFO, msg);
				if (!closing.load())
					done_before_close[t] = j;
				else
					after++;
				if (j == 50)
					started++;
			}
		});
	while (started.load() < kThreads)
		std::this_thread::yield();
	closing.store(true);
	EXPECT_EQ(0, exports_corlogging.close());
	for (auto &x : th)
		x.join();

	std::map<std::string, std::vector<long>> seq;
	std::string bad;
	ASSERT_TRUE(parse(
		testutil::read_file(home.path() +
				    "/.corvena-plugin/logs/corvena.0.log"),
		&seq, &bad))
		<< "malformed line: " << bad;

	for (int t = 0; t < kThreads; t++) {
		const auto &a = seq["a" + std::to_string(t)];
		ASSERT_EQ((size_t)kLinesA, a.size()) << t;
		for (long j = 0; j < kLinesA; j++)
			ASSERT_EQ(j, a[j]) << t;

		// a gapless run from 0, reaching at least the last line
		// finished before the close began
		const auto &b = seq["b" + std::to_string(t)];
		ASSERT_GE((long)b.size(), done_before_close[t] + 1) << t;
		for (size_t j = 0; j < b.size(); j++)
			ASSERT_EQ((long)j, b[j]) << t;
	}
}

}  // namespace
