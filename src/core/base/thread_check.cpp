/**
 * @file thread_check.cpp  The checks of thread_check.h.
 *
 * The identities are kept in relaxed atomic words: each is written by its
 * own thread before any check that compares with it can matter (the main
 * thread's by an instance's init before it starts the engine; the engine
 * thread's at the top of its body, before it runs anything that calls
 * the others).
 */
#include "core/base/thread_check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <re.h>
#include <baresip.h>

#include "core/base/platform.h"

namespace {

std::atomic<uintptr_t> main_id{0};
std::atomic<uintptr_t> engine_id{0};
// set by thread_check_fatal.cpp's initialiser, before any check runs
std::atomic<bool> fatal{false};
// the one line of a file that goes on past broken rules
std::atomic<bool> logged{false};

}  // namespace

namespace corvena {

void thread_note_main() noexcept
{
	uintptr_t none = 0;
	(void)main_id.compare_exchange_strong(none, corplat_thread_id(),
					      std::memory_order_relaxed);
}

void thread_set_main() noexcept
{
	main_id.store(corplat_thread_id(), std::memory_order_relaxed);
}

void thread_note_engine() noexcept
{
	engine_id.store(corplat_thread_id(), std::memory_order_relaxed);
}

void thread_forget_engine() noexcept
{
	engine_id.store(0, std::memory_order_relaxed);
}

void thread_check_engine(const char *func) noexcept
{
	// a test that drives the modules without the engine's thread (its
	// loop never polls, so re_thread_enter marks nothing) is not judged
	if (engine_id.load(std::memory_order_relaxed) == 0)
		return;
	if (re_thread_check(false) != 0)
		thread_rule_broken(func,
				   "the engine thread (or inside its thread "
				   "lock)");
}

void thread_check_main(const char *func) noexcept
{
	thread_note_main();
	if (main_id.load(std::memory_order_relaxed) != corplat_thread_id())
		thread_rule_broken(func, kMainThreadRule);
}

void thread_check_audio(const char *func) noexcept
{
	if (engine_id.load(std::memory_order_relaxed) == corplat_thread_id())
		thread_rule_broken(func, "a host thread, never the engine "
					 "thread");
}

void thread_rule_broken(const char *func, const char *rule) noexcept
{
	if (!func)
		func = "?";
	if (fatal.load(std::memory_order_relaxed)) {
		std::fprintf(stderr, "thread rule broken: %s runs on %s only\n",
			     func, rule);
		std::abort();
	}
	// a host thread that broke the main thread's rule, or the engine
	// thread in an audio step: never the audio thread itself, so the
	// one line may be written here
	if (!logged.exchange(true, std::memory_order_relaxed))
		warning("corplugin: thread rule broken: %s runs on %s only "
			"(logged once; going on)\n",
			func, rule);
}

void thread_rules_make_fatal() noexcept
{
	fatal.store(true, std::memory_order_relaxed);
}

bool thread_rules_fatal() noexcept
{
	return fatal.load(std::memory_order_relaxed);
}

}  // namespace corvena
