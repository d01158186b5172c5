/**
 * @file thread_check.h  The thread rules written at the declarations
 * ([engine-thread], [main-thread], [audio-thread]) checked where the
 * code runs, in every build. What a broken rule does is chosen when a
 * file is linked: in the test programs and the test-only plug-in files
 * (thread_check_fatal.cpp linked in) it stops the process with a line
 * naming the function and the rule, so that a test fails where the code
 * would race; in the files users install it is logged once and the
 * plug-in goes on, for a host may break a rule the plug-in cannot blame
 * it for (a DAW must never end because of a plug-in's check).
 *
 *   engine thread  the engine's own thread, or a host thread inside the
 *                  engine's thread lock (re_thread_enter), as libre
 *                  itself checks it (re_thread_check); judged while an
 *                  engine thread runs (a unit test that drives the
 *                  modules from its own threads has none)
 *   main thread    the host's main thread: what the host says it is
 *                  (CLAP's thread-check extension, asked by the plug-in's
 *                  instance callbacks, which then name it here), else
 *                  the thread of the first instance's init, which CLAP
 *                  puts on the main thread (the entry's init may run on
 *                  any thread): instance init and destroy, the
 *                  sample-rate report
 *   audio thread   any host thread but the engine's own (a host may also
 *                  process on its main thread, for an offline render);
 *                  the check makes no system call and takes no lock
 */
#pragma once

namespace corvena {

/* [main-thread] an instance's init: this thread is the host's main
 * thread unless one is already known (the first call wins) */
void thread_note_main() noexcept;
/* [main-thread] the host says this thread is its main thread */
void thread_set_main() noexcept;
/* [engine-thread] from the top of the engine thread's body */
void thread_note_engine() noexcept;
/* [engine-thread] when the engine thread ends */
void thread_forget_engine() noexcept;

/* Each judges its rule for the calling thread; a broken one goes to
 * thread_rule_broken */
void thread_check_engine(const char *func) noexcept;
void thread_check_main(const char *func) noexcept;
void thread_check_audio(const char *func) noexcept;

/* A broken rule: func runs on `rule` only. Stops the process where the
 * rules are fatal, else logs the first broken rule of the file once. */
void thread_rule_broken(const char *func, const char *rule) noexcept;

/* Makes every broken rule stop the process: called once, before any
 * check, by thread_check_fatal.cpp, which only test programs and
 * test-only plug-in files link */
void thread_rules_make_fatal() noexcept;
/* Whether they do */
bool thread_rules_fatal() noexcept;

/* The rule of the host's main thread, as the three checks name it */
inline constexpr const char kMainThreadRule[] = "the host's main thread";

}  // namespace corvena

#define CORVENA_ENGINE_THREAD() ::corvena::thread_check_engine(__func__)
#define CORVENA_MAIN_THREAD()   ::corvena::thread_check_main(__func__)
#define CORVENA_AUDIO_THREAD()  ::corvena::thread_check_audio(__func__)
