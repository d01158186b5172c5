/**
 * @file corplugin_engine.cpp  The engine thread: the reference-counted
 * start and stop of the call engine that all instances of this plug-in
 * file share, its bring-up, event loop and teardown, and the host
 * sample-rate report.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/thread_check.h"
#include "core/config/corcacert.h"
#include "core/config/corconf.h"
#include "core/plugin/corplugin.h"
#include "core/base/engine_compat.h"
#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/corlogging/corlogging.h"

#define DEBUG_MODULE "corplugin"
#define DEBUG_LEVEL  5
#include <re_dbg.h>

namespace {

constexpr uint16_t kAsyncWorkers = 4;
constexpr uint32_t kStopTimeoutMs = 5000;

/** Message ids of the engine's message queue */
enum class EngineMsg : int {
	Stop = 0,
};

/**
 * Where the one engine of this plug-in file is in its life. A start finds
 * it Stopped (and starts it) or Running (and takes a reference); while it
 * is Starting or Stopping, starts wait for the outcome, so there is never
 * more than one engine thread and its handle is never overwritten.
 */
enum class EngineState {
	Stopped,   // no thread
	Starting,  // thread made, bring-up under way
	Running,   // bring-up done, refs > 0
	Stopping,  // being joined (after the last stop or a failed start)
};

struct Engine {
	mtx_t lock;  // guards everything below but stop_tmr
	cnd_t cond;  // state or ready changed
	EngineState state = EngineState::Stopped;
	int refs = 0;                 // started instances not yet stopped
	int waiting = 0;              // starts waiting for another's outcome
	bool ready = false;           // the thread reported its bring-up
	int start_err = 0;            // the reported outcome
	thrd_t thread{};              // the engine thread (Starting..Stopping)
	struct mqueue *mq = nullptr;  // published while the loop may serve it
	struct tmr stop_tmr {};       // stop timeout [engine-thread]
	struct tmr ready_tmr {};      // the ready report [engine-thread]
};

Engine engine;
once_flag engine_once = ONCE_FLAG_INIT;

void engine_init_once() noexcept
{
	(void)mtx_init(&engine.lock, mtx_plain);
	(void)cnd_init(&engine.cond);
}

/* The engine lock, held for one scope */
class Locked {
public:
	Locked() noexcept
	{
		call_once(&engine_once, engine_init_once);
		(void)mtx_lock(&engine.lock);
	}
	~Locked() { (void)mtx_unlock(&engine.lock); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;

	/* wait on the engine's condition until done() holds */
	template <class Pred> void wait(Pred done) noexcept
	{
		while (!done())
			(void)cnd_wait(&engine.cond, &engine.lock);
	}
	void unlock() noexcept { (void)mtx_unlock(&engine.lock); }
	void lock() noexcept { (void)mtx_lock(&engine.lock); }
};

/* The real-time library's own debug output (its warnings) goes to the
 * engine's log like every other engine message, never to the host's
 * standard error stream [any thread] */
void dbg_to_log(int level, const char *p, size_t len, void *arg) noexcept
{
	(void)arg;

	if (!p || !len)
		return;

	const int n = len > 4000 ? 4000 : static_cast<int>(len);
	if (level <= DBG_WARNING)
		warning("%b", p, static_cast<size_t>(n));
	else if (level >= DBG_DEBUG)
		debug("%b", p, static_cast<size_t>(n));
	else
		info("%b", p, static_cast<size_t>(n));
}

/*
 * The warnings of a bring-up, kept from its start until it is over: a
 * bring-up that fails before the logging module has its file open (the
 * SIP port taken, the engine core refused) writes them into the log
 * folder itself, so that the user finds why the plug-in did not start.
 * Messages may come from any thread while the handler is listed; the
 * record is static, so a late call after the handler left the list
 * still finds it.
 */
struct EarlyLog {
	mtx_t lock;
	char text[2048];
	size_t len = 0;
};

EarlyLog early;
once_flag early_once = ONCE_FLAG_INIT;

void early_init_once() noexcept
{
	(void)mtx_init(&early.lock, mtx_plain);
}

/* [any thread] */
void early_handler(uint32_t level, const char *msg) noexcept
{
	if (!msg || level < LEVEL_WARN)
		return;

	(void)mtx_lock(&early.lock);
	const size_t n = std::min(strlen(msg), sizeof(early.text) - early.len);
	memcpy(early.text + early.len, msg, n);
	early.len += n;
	(void)mtx_unlock(&early.lock);
}

struct log early_log = {
	.le = LE_INIT,
	.h = early_handler,
};

/* [engine-thread] */
void early_begin() noexcept
{
	call_once(&early_once, early_init_once);
	(void)mtx_lock(&early.lock);
	early.len = 0;
	(void)mtx_unlock(&early.lock);
	log_register_handler(&early_log);
}

/* [engine-thread] */
void early_end() noexcept
{
	log_unregister_handler(&early_log);
}

/* A bring-up failed with err: its reason goes straight into the log file
 * (not through the engine's log, which has said what it says): the
 * logging module's current one, or else a new run's file of its own with
 * the bring-up's warnings first (none when even the log folder cannot be
 * made). Before the teardown, while the configuration folder is known.
 * [engine-thread] */
void log_start_failure(int err) noexcept
{
	char text[sizeof(early.text) + 1];
	char line[128];

	early_end();
	(void)re_snprintf(line, sizeof(line),
			  "corplugin: corvena could not start (%m)\n", err);
	if (corlogging_writing()) {
		corlogging_handler(LEVEL_ERROR, line);
		return;
	}

	(void)mtx_lock(&early.lock);
	memcpy(text, early.text, early.len);
	text[early.len] = '\0';
	(void)mtx_unlock(&early.lock);

	if (corlogging_open_alone())
		return;
	for (char *at = text; *at;) {
		char *next = strchr(at, '\n');
		if (next)
			*next++ = '\0';
		if (*at)
			corlogging_handler(LEVEL_WARN, at);
		at = next ? next : at + strlen(at);
	}
	corlogging_handler(LEVEL_ERROR, line);
	(void)corlogging_close();
}

/* Report the outcome of the bring-up once; later reports change nothing
 * [engine-thread] */
void report(int err) noexcept
{
	Locked lk;

	if (!engine.ready) {
		engine.start_err = err;
		engine.ready = true;
		(void)cnd_broadcast(&engine.cond);
	}
}

/* The ready report, from the loop's first turn: a start returns only
 * once the loop polls, so that the host's calls inside the engine's
 * thread lock (re_thread_enter, which does nothing while no loop polls)
 * never meet the engine thread still on its way into the loop
 * [engine-thread] */
void ready_handler(void *arg) noexcept
{
	(void)arg;

	info("corplugin: corvena is ready.\n");
	report(0);
}

/* [engine-thread] */
void stop_timeout(void *arg) noexcept
{
	(void)arg;

	warning("corplugin: ua stop timeout -- stopping main runloop\n");

	/* the loop ends here: drop what the SIP stack still waits for, so
	 * that no transaction, timer or socket outlives the teardown (a
	 * later start would run them in its own loop) */
	uag_set_exit_handler(nullptr, nullptr);
	ua_stop_all(true);
	re_cancel();
}

/* [engine-thread] */
void ua_exit(void *arg) noexcept
{
	(void)arg;

	debug("corplugin: ua exited -- stopping main runloop\n");
	re_cancel();
}

/* [engine-thread] */
void mqueue_handler(int id, void *data, void *arg) noexcept
{
	(void)data;
	(void)arg;

	switch (static_cast<EngineMsg>(id)) {
	case EngineMsg::Stop:
		tmr_start(&engine.stop_tmr, kStopTimeoutMs, stop_timeout,
			  nullptr);
		ua_stop_all(false);
		break;
	}
}

/* Everything after the SIP stack has stopped, in dependency order
 * [engine-thread] */
void teardown() noexcept
{
	ua_close();
	compat_module_app_unload();
	conf_close();
	baresip_close();
	mod_close();
	re_thread_async_close();
	tmr_debug();
	libre_close();
	mem_debug();
}

/* The bring-up up to the loop; 0 or the failed step's error. mq holds
 * the message queue once it is made. [engine-thread] */
int bring_up(Ref<struct mqueue> &mq) noexcept
{
	early_begin();

	int err = corconf_configure();
	if (err) {
		warning("corplugin: configure failed: %m\n", err);
		return err;
	}

	err = re_thread_async_init(kAsyncWorkers);
	if (err)
		return err;

	err = baresip_init(conf_config());
	if (err) {
		warning("corplugin: baresip init failed (%m)\n", err);
		return err;
	}

	err = ua_init(corconf_software(), true, true, true);
	if (err)
		return err;

	uag_set_exit_handler(ua_exit, nullptr);

	if (struct tls *tls = uag_tls())
		(void)corcacert_tls_add(tls);

	err = conf_modules();
	if (err)
		return err;

	return mqueue_alloc(mq.out(), mqueue_handler, nullptr);
}

/* What corplat_media_thread gave the engine thread, asked for before
 * the log was up [engine-thread] */
void log_priority(int err) noexcept
{
	if (err)
		info("corplugin: engine thread at normal priority (%m)\n", err);
	else
		info("corplugin: engine thread above normal priority\n");
}

/* The engine thread's body [engine-thread] */
int engine_thread(void *arg) noexcept
{
	(void)arg;
	// the audio steps' check knows this thread while it runs
	struct EngineMark {
		EngineMark() { corvena::thread_note_engine(); }
		~EngineMark() { corvena::thread_forget_engine(); }
	} mark;

	/* first of all: it decodes the calls' audio for the DAW's audio
	 * thread (said in the log once the log is up) */
	const int priority_err = corplat_media_thread("corvena");

	/* log lines go to the registered handlers only, never to the
	 * host's standard output or error */
	log_enable_stdout(false);
	dbg_handler_set(dbg_to_log, nullptr);

	int err = libre_init();
	if (err) {
		report(err);
		return err;
	}

	/* a host may hold many files already: the loop's descriptor table
	 * is as large as the process may open, on the polling method that
	 * scales with it */
	(void)fd_setsize(-1);
	(void)poll_method_set(METHOD_EPOLL);

	tmr_init(&engine.stop_tmr);
	tmr_init(&engine.ready_tmr);

	// the queue is bring_up's last step: a failed one made none
	Ref<struct mqueue> mq;
	err = bring_up(mq);
	if (err)
		log_start_failure(err);
	else
		early_end();
	if (!err) {
		log_priority(priority_err);
		{
			Locked lk;
			engine.mq = mq.get();
		}

		tmr_start(&engine.ready_tmr, 0, ready_handler, nullptr);

		err = re_main(nullptr);
		tmr_cancel(&engine.ready_tmr);

		Locked lk;
		engine.mq = nullptr;
	}

	// the end of every run, a failed bring-up's too
	tmr_cancel(&engine.stop_tmr);
	mq.reset();

	if (err)
		ua_stop_all(true);

	teardown();

	report(err);
	return err;
}

/* Stops the thread (after the last stop, or after it reported a failed
 * bring-up) and joins it; lk is held on entry and on return, released
 * across the join. [main-thread] */
void join(Locked &lk) noexcept
{
	engine.state = EngineState::Stopping;

	if (engine.mq)
		(void)mqueue_push(engine.mq, static_cast<int>(EngineMsg::Stop),
				  nullptr);

	const thrd_t thread = engine.thread;
	lk.unlock();
	(void)thrd_join(thread, nullptr);
	lk.lock();

	engine.state = EngineState::Stopped;
	engine.ready = false;
	(void)cnd_broadcast(&engine.cond);
}

}  // namespace

int corplugin_engine_start() noexcept
{
	Engine &e = engine;
	Locked lk;

	/* another start's bring-up, or the join after the last stop, is
	 * under way: its outcome decides what this start does */
	if (e.state == EngineState::Starting ||
	    e.state == EngineState::Stopping) {
		++e.waiting;
		lk.wait([&e] {
			return e.state == EngineState::Stopped ||
			       e.state == EngineState::Running;
		});
		--e.waiting;
	}

	if (e.state == EngineState::Running) {
		++e.refs;
		return 0;
	}

	e.state = EngineState::Starting;
	e.ready = false;
	e.start_err = 0;

	int err = thread_create_name(&e.thread, "corvena", engine_thread,
				     nullptr);
	if (err) {
		e.state = EngineState::Stopped;
		(void)cnd_broadcast(&e.cond);
		return err;
	}

	lk.wait([&e] { return e.ready; });

	if (e.start_err == 0) {
		e.state = EngineState::Running;
		e.refs = 1;
		(void)cnd_broadcast(&e.cond);
		return 0;
	}

	/* the thread reports a failure only after its teardown */
	err = e.start_err;
	join(lk);

	return err;
}

void corplugin_engine_stop() noexcept
{
	Engine &e = engine;
	Locked lk;

	if (e.state != EngineState::Running || e.refs == 0)
		return;

	if (--e.refs == 0)
		join(lk);
}

int corplugin_engine_refs() noexcept
{
	Locked lk;
	return engine.refs;
}

int corplugin_engine_waiting() noexcept
{
	Locked lk;
	return engine.waiting;
}

void corplugin_samplerate(double rate) noexcept
{
	CORVENA_MAIN_THREAD();
	uint32_t hz = 0;

	if (corplugin_engine_refs() == 0)
		return;

	/* nearest integer, halves upward; no rate (0, negative, NaN) and
	 * rates beyond any integer (infinity) give 0 */
	if (rate > 0.0 && rate + 0.5 < 9223372036854775807.0)
		hz = static_cast<uint32_t>(static_cast<int64_t>(rate + 0.5));

	re_thread_enter();

	if (hz != corvena::kSampleRate) {
		warning("corplugin: host sample rate is %u Hz, Corvena needs"
			" %u Hz -- audio will drop out and play at the wrong"
			" pitch\n",
			hz, corvena::kSampleRate);
	}

	module_event("corplugin", "samplerate", nullptr, nullptr, "%u", hz);

	re_thread_leave();
}
