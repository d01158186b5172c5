// The thread rules written at the declarations are checked where the code
// runs: in a test program (which links core/base/thread_check_fatal.cpp)
// a tagged function called from a thread its rule does not allow stops
// the process, naming the function and the rule, instead of racing;
// called as the rule says, it runs.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <re.h>

#include "core/base/thread_check.h"
#include "core/plugin/corplugin.h"
#include "modules/effect/effect.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// Runs f on a new host thread and waits for it
void on_other_thread(const std::function<void()> &f)
{
	std::thread t(f);
	t.join();
}

class ThreadCheck : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
	}
	void SetUp() override
	{
		// this thread is the engine's loop thread and the host's main
		ASSERT_EQ(libre_init(), 0);
		corvena::thread_note_engine();
		corvena::thread_note_main();
	}
	void TearDown() override
	{
		corvena::thread_forget_engine();
		libre_close();
	}
};

struct WrongThread {
	const char *name;
	std::function<void()> call;  // run on a new thread
	const char *message;
};

const WrongThread kWrongThreads[] = {
	{"EngineFunctionFromAHostThread",
	 [] { webapp_ws_send(WebappWs::kCalls, "{}"); },
	 "thread rule broken: webapp_ws_send runs on the engine thread"},
	{"MainThreadFunctionFromAnotherThread",
	 [] { corplugin_samplerate(48000); },
	 "thread rule broken: corplugin_samplerate runs on the host's main "
	 "thread only"},
	{"AudioStepOnTheEngineThread",
	 [] {
		 corvena::thread_note_engine();
		 float l[4] = {}, r[4] = {};
		 effect_play_step(nullptr, l, r, 4);
	 },
	 "thread rule broken: effect_play_step runs on a host thread, never "
	 "the engine thread"},
};

class ThreadCheckWrong : public ThreadCheck,
			 public ::testing::WithParamInterface<WrongThread> {};

TEST_P(ThreadCheckWrong, StopsTheProcessNamingTheFunctionAndTheRule)
{
	const WrongThread &c = GetParam();
	ASSERT_TRUE(corvena::thread_rules_fatal());
	EXPECT_DEATH(on_other_thread(c.call), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCheckWrong,
			 ::testing::ValuesIn(kWrongThreads),
			 [](const auto &info) { return info.param.name; });

// The engine's loop on a thread of its own, as in the plug-in; a message
// through its queue ends it
class EngineLoop {
public:
	EngineLoop()
	    : thread_([this] {
		      struct mqueue *mq = nullptr;
		      corvena::thread_note_engine();
		      if (libre_init() || mqueue_alloc(&mq, on_stop, nullptr)) {
			      running_.set_value(false);
			      return;
		      }
		      struct tmr t;
		      tmr_init(&t);
		      tmr_start(&t, 0, on_loop, this);
		      mq_ = mq;
		      (void)re_main(nullptr);
		      tmr_cancel(&t);
		      mem_deref(mq);
		      libre_close();
		      corvena::thread_forget_engine();
	      })
	{}
	~EngineLoop()
	{
		if (mq_)
			(void)mqueue_push(mq_, 0, nullptr);
		thread_.join();
	}
	bool wait_running() { return running_future_.get(); }
	bool sent_on_loop() const { return sent_on_loop_; }

private:
	static void on_loop(void *arg)
	{
		auto *self = static_cast<EngineLoop *>(arg);
		// the engine thread itself
		webapp_ws_send(WebappWs::kCalls, "{}");
		self->sent_on_loop_ = true;
		self->running_.set_value(true);
	}
	static void on_stop(int, void *, void *) { re_cancel(); }

	std::promise<bool> running_;
	std::future<bool> running_future_ = running_.get_future();
	bool sent_on_loop_ = false;
	struct mqueue *mq_ = nullptr;  // set before the loop runs
	std::thread thread_;
};

TEST(ThreadCheckRight, CalledAsTheRulesSayTheFunctionsRun)
{
	corvena::thread_note_main();
	{
		EngineLoop loop;
		ASSERT_TRUE(loop.wait_running());
		EXPECT_TRUE(loop.sent_on_loop());
		// a host thread inside the engine's thread lock
		re_thread_enter();
		webapp_ws_send(WebappWs::kCalls, "{}");
		re_thread_leave();
	}
	// the host's main thread
	corplugin_samplerate(48000);
	// an audio step on any host thread, the main one included
	float l[4] = {}, r[4] = {};
	effect_play_step(nullptr, l, r, 4);
	on_other_thread([&] { effect_play_step(nullptr, l, r, 4); });
}

}  // namespace
