/**
 * @file corplugin_engine.c  The engine thread: the reference-counted
 * start and stop of the call engine that all instances of this plug-in
 * file share, its bring-up, event loop and teardown, and the host
 * sample-rate report.
 */
#include <errno.h>
#include "engine_compat.h"
#include "corconf.h"
#include "corcacert.h"
#include "corplugin.h"


enum {
	CORPLUGIN_ASYNC_WORKERS = 4,
	CORPLUGIN_STOP_TIMEOUT  = 5000,  /* ms */
};


struct corplugin_engine {
	once_flag once;         /* one-time set-up of lock and cond        */
	mtx_t lock;             /* plain mutex; guards refs .. mq          */
	cnd_t cond;             /* signalled when ready is set             */
	int refs;               /* started instances not yet stopped       */
	bool running;           /* thread created and not yet joined       */
	bool ready;             /* the thread reported its bring-up        */
	int start_err;          /* the reported outcome                    */
	thrd_t thread;          /* the engine thread                       */
	struct mqueue *mq;      /* published while the loop may serve it   */
	struct tmr stop_tmr;    /* stop timeout; engine thread only        */
};

static struct corplugin_engine corplugin_engine = {
	.once = ONCE_FLAG_INIT,
};


static void corplugin_lock_init(void)
{
	(void)mtx_init(&corplugin_engine.lock, mtx_plain);
	(void)cnd_init(&corplugin_engine.cond);
}


/* Report the outcome of the bring-up once; later reports change nothing */
static void corplugin_report(int err)
{
	struct corplugin_engine *e = &corplugin_engine;

	mtx_lock(&e->lock);
	if (!e->ready) {
		e->start_err = err;
		e->ready = true;
		cnd_signal(&e->cond);
	}
	mtx_unlock(&e->lock);
}


static void corplugin_stop_timeout(void *arg)
{
	(void)arg;

	warning("corplugin: ua stop timeout -- stopping main runloop\n");

	/* the loop ends here: drop what the SIP stack still waits for, so
	 * that no transaction, timer or socket outlives the teardown (a
	 * later start would run them in its own loop) */
	uag_set_exit_handler(NULL, NULL);
	ua_stop_all(true);
	re_cancel();
}


static void corplugin_ua_exit(void *arg)
{
	(void)arg;

	debug("corplugin: ua exited -- stopping main runloop\n");
	re_cancel();
}


static void corplugin_mqueue_handler(int id, void *data, void *arg)
{
	(void)data;
	(void)arg;

	switch (id) {

	case CORPLUGIN_MSG_STOP:
		tmr_start(&corplugin_engine.stop_tmr, CORPLUGIN_STOP_TIMEOUT,
			  corplugin_stop_timeout, NULL);
		ua_stop_all(false);
		break;

	default:
		break;
	}
}


/* Everything after the SIP stack has stopped, in dependency order */
static void corplugin_teardown(void)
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


static int corplugin_thread(void *arg)
{
	struct corplugin_engine *e = &corplugin_engine;
	struct mqueue *mq = NULL;
	struct tls *tls;
	int err;
	(void)arg;

	/* log lines go to the registered handlers only, never to the
	 * host's standard output */
	log_enable_stdout(false);

	err = libre_init();
	if (err) {
		corplugin_report(err);
		return err;
	}

	tmr_init(&e->stop_tmr);

	err = corconf_configure();
	if (err) {
		warning("corplugin: configure failed: %m\n", err);
		goto fail;
	}

	err = re_thread_async_init(CORPLUGIN_ASYNC_WORKERS);
	if (err)
		goto fail;

	err = baresip_init(conf_config());
	if (err) {
		warning("corplugin: baresip init failed (%m)\n", err);
		goto fail;
	}

	err = ua_init(corconf_software(), true, true, true);
	if (err)
		goto fail;

	uag_set_exit_handler(corplugin_ua_exit, NULL);

	tls = uag_tls();
	if (tls)
		(void)corcacert_tls_add(tls);

	err = conf_modules();
	if (err)
		goto fail;

	err = mqueue_alloc(&mq, corplugin_mqueue_handler, NULL);
	if (err)
		goto fail;

	mtx_lock(&e->lock);
	e->mq = mq;
	mtx_unlock(&e->lock);

	info("corplugin: corvena is ready.\n");

	mtx_lock(&e->lock);
	e->ready = true;
	e->start_err = 0;
	cnd_signal(&e->cond);
	mtx_unlock(&e->lock);

	err = re_main(NULL);

	mtx_lock(&e->lock);
	e->mq = NULL;
	mtx_unlock(&e->lock);

	tmr_cancel(&e->stop_tmr);
	mq = mem_deref(mq);

	if (err)
		ua_stop_all(true);

	corplugin_teardown();

	corplugin_report(err);
	return err;

 fail:
	tmr_cancel(&e->stop_tmr);
	ua_stop_all(true);
	corplugin_teardown();

	corplugin_report(err);
	return err;
}


/* Called and left with the lock held; releases it across the join */
static void corplugin_join(struct corplugin_engine *e)
{
	if (e->mq)
		(void)mqueue_push(e->mq, CORPLUGIN_MSG_STOP, NULL);

	mtx_unlock(&e->lock);
	(void)thrd_join(e->thread, NULL);
	mtx_lock(&e->lock);

	e->running = false;
	e->ready = false;
}


int corplugin_engine_start(void)
{
	struct corplugin_engine *e = &corplugin_engine;
	int err;

	call_once(&e->once, corplugin_lock_init);
	mtx_lock(&e->lock);

	if (e->refs > 0) {
		++e->refs;
		mtx_unlock(&e->lock);
		return 0;
	}

	e->ready = false;
	e->start_err = 0;

	err = thread_create_name(&e->thread, "corvena", corplugin_thread,
				 NULL);
	if (err) {
		mtx_unlock(&e->lock);
		return err;
	}

	e->running = true;

	while (!e->ready)
		cnd_wait(&e->cond, &e->lock);

	if (e->start_err == 0) {
		e->refs = 1;
		mtx_unlock(&e->lock);
		return 0;
	}

	/* the thread reports a failure only after its teardown */
	err = e->start_err;
	corplugin_join(e);
	mtx_unlock(&e->lock);

	return err;
}


void corplugin_engine_stop(void)
{
	struct corplugin_engine *e = &corplugin_engine;

	call_once(&e->once, corplugin_lock_init);
	mtx_lock(&e->lock);

	if (e->refs == 0) {
		mtx_unlock(&e->lock);
		return;
	}

	if (--e->refs == 0)
		corplugin_join(e);

	mtx_unlock(&e->lock);
}


int corplugin_engine_refs(void)
{
	struct corplugin_engine *e = &corplugin_engine;
	int refs;

	call_once(&e->once, corplugin_lock_init);
	mtx_lock(&e->lock);
	refs = e->refs;
	mtx_unlock(&e->lock);

	return refs;
}


void corplugin_samplerate(double rate)
{
	uint32_t hz = 0;

	if (corplugin_engine_refs() == 0)
		return;

	/* nearest integer, halves upward; no rate (0, negative, NaN) and
	 * rates beyond any integer (infinity) give 0 */
	if (rate > 0.0 && rate + 0.5 < 9223372036854775807.0)
		hz = (uint32_t)(int64_t)(rate + 0.5);

	re_thread_enter();

	if (hz != CORPLUGIN_SRATE) {
		warning("corplugin: host sample rate is %u Hz, Corvena needs"
			" %u Hz -- audio will drop out and play at the wrong"
			" pitch\n", hz, CORPLUGIN_SRATE);
	}

	module_event("corplugin", "samplerate", NULL, NULL, "%u", hz);

	re_thread_leave();
}
