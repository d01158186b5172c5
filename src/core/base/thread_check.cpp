/**
 * @file thread_check.cpp  The checks of thread_check.h.
 *
 * The identities are kept in relaxed atomic words: each is written once
 * by its own thread before any check that compares with it can matter
 * (the main thread's before it starts the engine; the engine thread's at
 * the top of its body, before it runs anything that calls the others).
 */
#include "core/base/thread_check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <re.h>

#include "core/base/platform.h"

namespace {

std::atomic<uintptr_t> main_id{0};
std::atomic<uintptr_t> engine_id{0};

[[noreturn]] void broken(const char *func, const char *rule) noexcept
{
	std::fprintf(stderr, "thread rule broken: %s runs on %s only\n",
		     func ? func : "?", rule);
	std::abort();
}

}  // namespace

namespace corvena {

void thread_note_main() noexcept
{
	uintptr_t none = 0;
	(void)main_id.compare_exchange_strong(none, corplat_thread_id(),
					      std::memory_order_relaxed);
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
		broken(func, "the engine thread (or inside its thread lock)");
}

void thread_check_main(const char *func) noexcept
{
	thread_note_main();
	if (main_id.load(std::memory_order_relaxed) != corplat_thread_id())
		broken(func, "the host's main thread");
}

void thread_check_audio(const char *func) noexcept
{
	if (engine_id.load(std::memory_order_relaxed) == corplat_thread_id())
		broken(func, "a host thread, never the engine thread");
}

}  // namespace corvena
