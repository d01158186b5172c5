/**
 * @file engine_compat.c  Fills for what this engine version lacks.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include "engine_compat.h"


/*
 * The new thread names itself before it runs the caller's function, so
 * the name is in place from its first instruction on.
 */
struct thread_start {
	thrd_start_t func;
	void *arg;
	char name[16];  /* the kernel keeps 15 characters */
};


static void *thread_trampoline(void *p)
{
	struct thread_start ts = *(struct thread_start *)p;

	free(p);

	if (ts.name[0])
		(void)pthread_setname_np(pthread_self(), ts.name);

	return (void *)(intptr_t)ts.func(ts.arg);
}


int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func,
		       void *arg)
{
	struct thread_start *ts;
	pthread_t tid;
	int err;

	if (!thr || !func)
		return EINVAL;

	ts = calloc(1, sizeof(*ts));
	if (!ts)
		return ENOMEM;

	ts->func = func;
	ts->arg  = arg;
	if (name)
		str_ncpy(ts->name, name, sizeof(ts->name));

	err = pthread_create(&tid, NULL, thread_trampoline, ts);
	if (err) {
		free(ts);
		return err;
	}

	*thr = tid;

	return 0;
}


int thrd_join(thrd_t thr, int *res)
{
	void *ret = NULL;

	if (pthread_join(thr, &ret))
		return thrd_error;

	if (res)
		*res = (int)(intptr_t)ret;

	return thrd_success;
}


static void mutex_destructor(void *arg)
{
	mtx_destroy(arg);
}


int mutex_alloc(mtx_t **mtx)
{
	mtx_t *m;

	if (!mtx)
		return EINVAL;

	/* libre 2.0.1 sets the destructor only at allocation; destroying
	 * the zero-filled mutex after a failed init is harmless */
	m = mem_zalloc(sizeof(*m), mutex_destructor);
	if (!m)
		return ENOMEM;

	if (mtx_init(m, mtx_plain) != thrd_success) {
		mem_deref(m);
		return ENOMEM;
	}

	*mtx = m;

	return 0;
}


int re_thread_async_init(uint16_t workers)
{
	(void)workers;
	return 0;
}


void re_thread_async_close(void)
{
}


bool fs_isfile(const char *path)
{
	struct stat st;

	if (!path)
		return false;

	if (stat(path, &st) < 0)
		return false;

	return S_ISREG(st.st_mode);
}


int fs_fopen(FILE **fp, const char *path, const char *mode)
{
	FILE *f;

	if (!fp || !path || !mode)
		return EINVAL;

	f = fopen(path, mode);
	if (!f)
		return errno ? errno : EIO;

	*fp = f;
	return 0;
}


void compat_config_reset(void)
{
	static struct config defaults;
	static bool saved;  /* starts are serialised: no lock needed */

	/* the first start in the process sees the built-in defaults */
	if (!saved) {
		defaults = *conf_config();
		saved = true;
		return;
	}

	*conf_config() = defaults;
}


/* unload a module by name only when it is loaded (the engine logs an
 * error line for a name it does not know) */
static void module_unload_loaded(const char *name)
{
	char file[64];

	if (re_snprintf(file, sizeof(file), "%s" MOD_EXT, name) < 0)
		return;

	if (mod_find(file))
		module_unload(name);
}


void compat_module_app_unload(void)
{
	module_unload_loaded("corlogging");
	module_unload_loaded("netroam");
	module_app_unload();
}


/*
 * Configuration lines appended after the built-in template (which stays
 * as it is). The engine takes the first line of a key, so only keys the
 * template does not have can be set here:
 *
 * - audio_txmode thread: each call's encoder and sender run on a
 *   transmit thread of the engine; the default (poll) would encode and
 *   send on the DAW's audio thread, which feeds the audio source.
 * - jitter_buffer_type fixed: this engine reads jitter_buffer_* rather
 *   than the template's audio_jitter_buffer_* keys. A fixed buffer keeps
 *   decoding on the engine thread (adaptive would move it to a thread or
 *   timer per call).
 * - jitter_buffer_delay 1-15: the template's 20-300 ms, in the engine's
 *   unit of 20 ms frames.
 * - sip_verify_server yes: without a CA file in the configuration this
 *   engine does not verify SIP TLS servers; the built-in certificate
 *   authorities added at start are then what servers are checked against.
 *
 * The template's audio_player/audio_source/audio_alert "effect" (without
 * a device after a comma) leaves the engine's module name empty, and the
 * engine then takes the first registered player and source: "effect", the
 * only audio driver built in. Nothing needs to be added for them.
 */
const char compat_config_extra[] =
	"# Engine settings (keys of this engine version for the lines above)\n"
	"audio_txmode\t\tthread\n"
	"jitter_buffer_type\tfixed\n"
	"jitter_buffer_delay\t1-15\t\t# frames of 20 ms: 20-300 ms\n"
	"sip_verify_server\tyes\n";
