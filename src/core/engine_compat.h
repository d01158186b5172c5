/**
 * @file engine_compat.h  The one adaptation layer between Corvena and the
 * call engine version it is built with (baresip 1.1.0, libre 2.0.1,
 * librem 1.0.0).
 *
 * Everything this engine version lacks or spells differently is filled
 * here, under the names Corvena's code uses, so that moving to another
 * engine version changes only this header and engine_compat.cpp.
 */
#ifndef CORVENA_ENGINE_COMPAT_H
#define CORVENA_ENGINE_COMPAT_H

#include <cstdint>
#include <cstdio>

#include <pthread.h>

#include <re.h>
#include <rem.h>
#include <baresip.h>

/* ------------------------------------------------------------ threads
 * libre 2.0.1 has no C11-style thread wrappers. These are thin ones over
 * POSIX threads under the C11 names (the C library's own <threads.h> is
 * not used: its calls bypass the entry points that ThreadSanitizer
 * watches, so an instrumented build would see neither the locks nor the
 * threads). Results follow C11: thrd_success or thrd_error. */

using once_flag = pthread_once_t;
#define ONCE_FLAG_INIT PTHREAD_ONCE_INIT
using mtx_t = pthread_mutex_t;
using cnd_t = pthread_cond_t;
using thrd_t = pthread_t;
using thrd_start_t = int (*)(void *);

enum { mtx_plain = 0 };
enum { thrd_success = 0, thrd_error = 2, thrd_nomem = 3 };

inline void call_once(once_flag *flag, void (*func)()) noexcept
{
	(void)pthread_once(flag, func);
}

inline int mtx_init(mtx_t *mtx, int type) noexcept
{
	(void)type;
	return pthread_mutex_init(mtx, nullptr) ? thrd_error : thrd_success;
}

inline int mtx_lock(mtx_t *mtx) noexcept
{
	return pthread_mutex_lock(mtx) ? thrd_error : thrd_success;
}

inline int mtx_unlock(mtx_t *mtx) noexcept
{
	return pthread_mutex_unlock(mtx) ? thrd_error : thrd_success;
}

inline void mtx_destroy(mtx_t *mtx) noexcept
{
	(void)pthread_mutex_destroy(mtx);
}

inline int cnd_init(cnd_t *cnd) noexcept
{
	return pthread_cond_init(cnd, nullptr) ? thrd_error : thrd_success;
}

inline int cnd_wait(cnd_t *cnd, mtx_t *mtx) noexcept
{
	return pthread_cond_wait(cnd, mtx) ? thrd_error : thrd_success;
}

inline int cnd_signal(cnd_t *cnd) noexcept
{
	return pthread_cond_signal(cnd) ? thrd_error : thrd_success;
}

inline void cnd_destroy(cnd_t *cnd) noexcept
{
	(void)pthread_cond_destroy(cnd);
}

/** Create a thread and give it a name; returns 0 or an errno value */
int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func,
		       void *arg) noexcept;

/** Wait for a thread made by thread_create_name to end (C11 thrd_join);
 *  its result goes to res when not NULL */
int thrd_join(thrd_t thr, int *res) noexcept;

/** A mutex in a reference-counted block (plain mutex); 0 or errno */
int mutex_alloc(mtx_t **mtx) noexcept;

/* ------------------------------------------------- asynchronous jobs
 * This engine submits no asynchronous jobs (DNS runs on the loop), so
 * the worker pool is a no-op that always succeeds. */
int re_thread_async_init(uint16_t workers) noexcept;
void re_thread_async_close() noexcept;

/* --------------------------------------------------------- files */

/** True when path names an existing regular file */
bool fs_isfile(const char *path) noexcept;

/** Open a file as a C stream (text mode); 0 or errno */
int fs_fopen(FILE **fp, const char *path, const char *mode) noexcept;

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
