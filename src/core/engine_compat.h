/**
 * @file engine_compat.h  The one adaptation layer between Corvena and the
 * call engine version it is built with (baresip 1.1.0, libre 2.0.1,
 * librem 1.0.0).
 *
 * Everything this engine version lacks or spells differently is filled
 * here, under the names Corvena's code uses, so that moving to another
 * engine version changes only engine_compat.* and engine_compat_calls.*.
 */
#ifndef CORVENA_ENGINE_COMPAT_H
#define CORVENA_ENGINE_COMPAT_H

#include <cstdint>

#include <pthread.h>

#include <re.h>
#include <rem.h>
#include <baresip.h>

/* ------------------------------------------------------------ threads
 * libre 2.0.1 has no C11-style thread wrappers. These are thin ones over
 * POSIX threads under the C11 names (the C library's own <threads.h> is
 * not used: its calls bypass the entry points that ThreadSanitizer
 * watches, so an instrumented build would not see the threads). Results
 * follow C11: thrd_success or thrd_error. */

using thrd_t = pthread_t;
using thrd_start_t = int (*)(void *);

enum { thrd_success = 0, thrd_error = 2 };

/** Create a thread and give it a name; returns 0 or an errno value */
int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func,
		       void *arg) noexcept;

/** Wait for a thread made by thread_create_name to end (C11 thrd_join);
 *  its result goes to res when not NULL */
int thrd_join(thrd_t thr, int *res) noexcept;

/* ------------------------------------------------- asynchronous jobs
 * This engine submits no asynchronous jobs (DNS runs on the loop), so
 * the worker pool is a no-op that always succeeds. */
int re_thread_async_init(uint16_t workers) noexcept;
void re_thread_async_close() noexcept;

/* --------------------------------------------------------- files */

/** True when path names an existing regular file */
bool fs_isfile(const char *path) noexcept;

/* ---------------------------------------------------------- audio */

/** The audio source alloc handler: this engine passes a media context
 * and has no duration in the parameters */
#define COMPAT_AUSRC_ALLOC_ARGS                                                \
	struct ausrc_st **stp, const struct ausrc *as, struct media_ctx **ctx, \
		struct ausrc_prm *prm, const char *device, ausrc_read_h *rh,   \
		ausrc_error_h *errh, void *arg

/** Fill an audio frame; this engine's frame has no rate or channels */
inline void compat_auframe_init(struct auframe *af, int fmt, void *sampv,
				size_t sampc, uint32_t srate,
				uint8_t ch) noexcept
{
	(void)srate;
	(void)ch;
	auframe_init(af, fmt, sampv, sampc);
}

/* ---------------------------------------------------- configuration */

/** Put the engine's process-wide configuration back to its built-in
 *  defaults before a start reads the file: this engine keeps it in one
 *  static record that a new read only overwrites key by key, so a key
 *  removed from the file, and the growing DNS fallback list, would
 *  otherwise outlive the run that read them. [engine-thread, starts
 *  serialised] */
void compat_config_reset() noexcept;

/* -------------------------------------------------- module teardown */

/** Close the application modules in load order: the logging module and
 * network roaming first, then the rest (this engine unloads them in
 * reverse order) [engine-thread] */
void compat_module_app_unload() noexcept;

/* ------------------------------------------------ configuration keys
 * Lines this engine needs beyond the built-in template for the same
 * behaviour; appended to the template when the file is written. */
extern const char compat_config_extra[];

#endif
