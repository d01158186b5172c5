/**
 * @file thread_check.h  The thread rules written at the declarations
 * ([engine-thread], [main-thread], [audio-thread]) checked where the
 * code runs, in every build but Release: a call from a thread the rule
 * does not allow stops the process with a line naming the function and
 * the rule, so that a test fails where a release build would race.
 *
 *   engine thread  the engine's own thread, or a host thread inside the
 *                  engine's thread lock (re_thread_enter), as libre
 *                  itself checks it (re_thread_check); judged while an
 *                  engine thread runs (a unit test that drives the
 *                  modules from its own threads has none)
 *   main thread    the host thread that loaded the plug-in (its entry's
 *                  init, or the first instance's init where a test calls
 *                  it without one): instance init and destroy, the
 *                  sample-rate report
 *   audio thread   any host thread but the engine's own (a host may also
 *                  process on its main thread, for an offline render);
 *                  the check makes no system call and takes no lock
 */
#pragma once

#ifndef CORVENA_THREAD_CHECKS
#define CORVENA_THREAD_CHECKS 0
#endif

namespace corvena {

/* [main-thread] the thread of the entry's init; the first call wins */
void thread_note_main() noexcept;
/* [engine-thread] from the top of the engine thread's body */
void thread_note_engine() noexcept;
/* [engine-thread] when the engine thread ends */
void thread_forget_engine() noexcept;

/* Each stops the process when the rule does not hold (only where
 * CORVENA_THREAD_CHECKS is set; the macros below cost nothing else) */
void thread_check_engine(const char *func) noexcept;
void thread_check_main(const char *func) noexcept;
void thread_check_audio(const char *func) noexcept;

}  // namespace corvena

#if CORVENA_THREAD_CHECKS
#define CORVENA_ENGINE_THREAD() ::corvena::thread_check_engine(__func__)
#define CORVENA_MAIN_THREAD()   ::corvena::thread_check_main(__func__)
#define CORVENA_AUDIO_THREAD()  ::corvena::thread_check_audio(__func__)
#else
#define CORVENA_ENGINE_THREAD() ((void)0)
#define CORVENA_MAIN_THREAD()   ((void)0)
#define CORVENA_AUDIO_THREAD()  ((void)0)
#endif
