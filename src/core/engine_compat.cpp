/**
 * @file engine_compat.cpp  Fills for what this engine version lacks.
 */
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include <sys/stat.h>

#include "engine_compat.h"

namespace {

/*
 * The new thread names itself before it runs the caller's function, so
 * the name is in place from its first instruction on.
 */
struct ThreadStart {
	thrd_start_t func;
	void *arg;
	char name[16];  // the kernel keeps 15 characters
};

void *thread_trampoline(void *p) noexcept
{
	const std::unique_ptr<ThreadStart> ts(static_cast<ThreadStart *>(p));

	if (ts->name[0])
		(void)pthread_setname_np(pthread_self(), ts->name);

	return reinterpret_cast<void *>(
		static_cast<intptr_t>(ts->func(ts->arg)));
}

/* unload a module by name only when it is loaded (the engine logs an
 * error line for a name it does not know) */
void module_unload_loaded(const char *name) noexcept
{
	char file[64];

	if (re_snprintf(file, sizeof(file), "%s" MOD_EXT, name) < 0)
		return;

	if (mod_find(file))
		module_unload(name);
}

}  // namespace

int thread_create_name(thrd_t *thr, const char *name, thrd_start_t func,
		       void *arg) noexcept
{
	if (!thr || !func)
		return EINVAL;

	auto ts = std::unique_ptr<ThreadStart>(
		new (std::nothrow) ThreadStart{func, arg, {}});
	if (!ts)
		return ENOMEM;

	if (name)
		str_ncpy(ts->name, name, sizeof(ts->name));

	pthread_t tid;
	const int err =
		pthread_create(&tid, nullptr, thread_trampoline, ts.get());
	if (err)
		return err;

	(void)ts.release();  // the new thread owns it now
	*thr = tid;

	return 0;
}

int thrd_join(thrd_t thr, int *res) noexcept
{
	void *ret = nullptr;

	if (pthread_join(thr, &ret))
		return thrd_error;

	if (res)
		*res = static_cast<int>(reinterpret_cast<intptr_t>(ret));

	return thrd_success;
}

int re_thread_async_init(uint16_t workers) noexcept
{
	(void)workers;
	return 0;
}

void re_thread_async_close() noexcept {}

bool fs_isfile(const char *path) noexcept
{
	struct stat st;

	if (!path)
		return false;

	if (stat(path, &st) < 0)
		return false;

	return S_ISREG(st.st_mode);
}

void compat_config_reset() noexcept
{
	static struct config defaults;
	static bool saved;  // starts are serialised: no lock needed

	/* the first start in the process sees the built-in defaults */
	if (!saved) {
		defaults = *conf_config();
		saved = true;
		return;
	}

	*conf_config() = defaults;
}

void compat_module_app_unload() noexcept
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
