/**
 * @file effect.c  The audio bridge's module: the engine's audio source and
 * player "effect" and the ten track sessions they attach to.
 *
 * The engine thread (or the host's main thread inside the engine's thread
 * lock) allocates and frees the players and sources; the host's audio
 * thread reaches them through the session only after it has seen the
 * track's attached word at 1 while holding the track's busy word.
 */
#include <stdatomic.h>
#include <string.h>
#include "engine_compat.h"
#include "effect_int.h"


/* Shared with the audio thread: single aligned words, accessed atomically */
#define ATOMIC32(p) ((_Atomic int32_t *)(p))

static struct ausrc *effect_ausrc;
static struct auplay *effect_auplay;
static struct list effect_sessionl;

/* static storage for the whole life of the loaded file, zeroed at init */
struct effect_audio effect_audiov[EFFECT_SESSIONS];


/* -------------------------------------------------------- sessions */

static void effect_session_destructor(void *arg)
{
	struct effect_session *sess = arg;

	list_unlink(&sess->le);
	info("effect: destruct session\n");
}


struct effect_session *effect_session_alloc(void)
{
	struct effect_session *found = NULL;
	struct le *le;
	int pos = 0;

	re_thread_enter();

	for (le = list_head(&effect_sessionl); le; le = le->next, ++pos) {

		struct effect_session *sess = le->data;

		if (effect_ch_load(sess) == -1) {
			effect_ch_store(sess, (int8_t)(2 * pos));
			found = sess;
			break;
		}
	}

	re_thread_leave();

	if (!found)
		warning("effect: max. sessions (%d) reached\n",
			EFFECT_SESSIONS);

	return found;
}


int effect_session_stop(struct effect_session *sess)
{
	char track[16];
	struct le *le;
	int count = 0;

	if (!sess)
		return EFFECT_SESSIONS;

	re_thread_enter();

	/* free for the next instance at once; the other tracks' source
	 * steps stop reading this track's ring */
	effect_ch_store(sess, -1);

	LIST_FOREACH(&effect_sessionl, le) {
		const struct effect_session *s = le->data;

		if (effect_ch_load(s) != -1)
			++count;
	}

	(void)re_snprintf(track, sizeof(track), "%u", sess->track);

	/* HANG-UP: end the call bound to this track, if any:
	 *     webapp_session_hangup(track, NULL);
	 * Its player and source destructors then run here, on this thread,
	 * inside the thread lock. The web control module provides the call
	 * once track binding lands; until then the track is released
	 * without a hang-up. */
	(void)track;

	re_thread_leave();

	info("effect: debug session_stop count: %d\n", count);

	return count;
}


struct list *effect_session_list(void)
{
	return &effect_sessionl;
}


void effect_set_bypass(bool on)
{
	struct le *le;

	LIST_FOREACH(&effect_sessionl, le) {
		struct effect_session *sess = le->data;

		effect_bypass_store(sess, on);
	}
}


/* -------------------------------------------------- device matching */

/* The device name as a track number: true for one or more decimal digits
 * and nothing else. libre's expressions have no anchors, so the match
 * found must span the whole name. A number beyond 32 bits reads as the
 * largest 32-bit value, which names no track. */
static bool device_number(const char *device, uint32_t *n)
{
	struct pl pl;
	uint64_t v = 0;
	size_t len, i;

	if (!device)
		return false;

	len = strlen(device);
	if (!len || re_regex(device, len, "[0-9]+", &pl))
		return false;

	if (pl.p != device || pl.l != len)
		return false;

	for (i = 0; i < pl.l; i++) {
		v = v * 10 + (uint64_t)(pl.p[i] - '0');
		if (v > UINT32_MAX) {
			*n = UINT32_MAX;
			return true;
		}
	}

	*n = (uint32_t)v;

	return true;
}


static bool session_usable(const struct effect_session *sess, bool play)
{
	if (effect_ch_load(sess) == -1 || !sess->call)
		return false;

	return play ? !sess->play_active : !sess->src_active;
}


struct effect_session *effect_session_find(bool play, const char *device)
{
	struct le *le;
	uint32_t n = 0;

	if (device_number(device, &n) && n != 0) {

		LIST_FOREACH(&effect_sessionl, le) {
			struct effect_session *sess = le->data;

			if (sess->track != n)
				continue;

			if (session_usable(sess, play))
				return sess;

			break;
		}

		warning("effect: no session for track %u (%s)\n",
			n, play ? "play" : "src");
		return NULL;
	}

	LIST_FOREACH(&effect_sessionl, le) {
		struct effect_session *sess = le->data;

		if (session_usable(sess, play))
			return sess;
	}

	return NULL;
}


/* ------------------------------------------------ detach handshake */

/* After the attached word went to 0 no audio step starts to use the
 * record; wait for a step that is already inside to leave. */
static void wait_audio_idle(struct effect_audio *a)
{
	uint64_t waited = 0;
	bool warned = false;

	while (atomic_load_explicit(ATOMIC32(&a->busy),
				    memory_order_seq_cst) != 0) {

		sys_usleep(100);
		waited += 100;

		if (!warned && waited >= 1000000) {
			warning("effect: audio thread still busy after 1s\n");
			warned = true;
		}
	}
}


static bool format_ok(int fmt, uint32_t srate, uint8_t ch)
{
	return fmt == AUFMT_S16LE && ch == 2 && srate != 0;
}


/* ----------------------------------------------------------- player */

static void effect_play_destructor(void *arg)
{
	struct auplay_st *st = arg;
	struct effect_session *sess = st->sess;
	struct effect_audio *a = effect_session_audio(sess);

	(void)atomic_exchange_explicit(ATOMIC32(&a->play_attached), 0,
				       memory_order_seq_cst);

	wait_audio_idle(a);

	sess->play = NULL;
	sess->play_active = false;
}


static int effect_play_alloc(struct auplay_st **stp, const struct auplay *ap,
			     struct auplay_prm *prm, const char *device,
			     auplay_write_h *wh, void *arg)
{
	struct effect_session *sess;
	struct auplay_st *st;

	if (!stp || !ap || !prm)
		return EINVAL;

	if (!format_ok(prm->fmt, prm->srate, prm->ch)) {
		warning("effect: unsupported player format %s/%u/%u\n",
			aufmt_name(prm->fmt), prm->srate, prm->ch);
		return ENOTSUP;
	}

	sess = effect_session_find(true, device);
	if (!sess)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), effect_play_destructor);
	if (!st)
		return ENOMEM;

	st->ap   = (struct auplay *)ap;
	st->wh   = wh;
	st->arg  = arg;
	st->prm  = *prm;
	st->sess = sess;

	/* pointer first, attached word last */
	sess->play = st;
	sess->play_active = true;
	(void)atomic_exchange_explicit(
		ATOMIC32(&effect_session_audio(sess)->play_attached), 1,
		memory_order_seq_cst);

	*stp = st;

	return 0;
}


/* ----------------------------------------------------------- source */

static void effect_src_destructor(void *arg)
{
	struct ausrc_st *st = arg;
	struct effect_session *sess = st->sess;
	struct effect_audio *a = effect_session_audio(sess);

	(void)atomic_exchange_explicit(ATOMIC32(&a->src_attached), 0,
				       memory_order_seq_cst);

	wait_audio_idle(a);

	sess->src = NULL;
	sess->src_active = false;
}


/* The source never reports errors, so the error handler is not kept;
 * this engine's media context is not used either. */
static int effect_src_alloc(COMPAT_AUSRC_ALLOC_ARGS)
{
	struct effect_session *sess;
	struct ausrc_st *st;

	(void)ctx;
	(void)errh;

	if (!stp || !as || !prm)
		return EINVAL;

	if (!format_ok(prm->fmt, prm->srate, prm->ch)) {
		warning("effect: unsupported source format %s/%u/%u\n",
			aufmt_name(prm->fmt), prm->srate, prm->ch);
		return ENOTSUP;
	}

	sess = effect_session_find(false, device);
	if (!sess)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), effect_src_destructor);
	if (!st)
		return ENOMEM;

	st->as      = (struct ausrc *)as;
	st->rh      = rh;
	st->arg     = arg;
	st->prm     = *prm;
	st->sess    = sess;
	st->nframes = 0;

	sess->src = st;
	sess->src_active = true;
	(void)atomic_exchange_explicit(
		ATOMIC32(&effect_session_audio(sess)->src_attached), 1,
		memory_order_seq_cst);

	*stp = st;

	return 0;
}


/* ----------------------------------------------------------- module */

static int effect_init(void)
{
	uint32_t track;
	int err_src, err_play;

	err_src  = ausrc_register(&effect_ausrc, baresip_ausrcl(), "effect",
				  effect_src_alloc);
	err_play = auplay_register(&effect_auplay, baresip_auplayl(),
				   "effect", effect_play_alloc);
	if (err_src || err_play)
		return err_src | err_play;

	memset(effect_audiov, 0, sizeof(effect_audiov));

	for (track = 1; track <= EFFECT_SESSIONS; track++) {

		struct effect_session *sess;

		sess = mem_zalloc(sizeof(*sess), effect_session_destructor);
		if (!sess)
			return ENOMEM;

		sess->ch          = -1;
		sess->src_active  = false;
		sess->play_active = false;
		sess->call        = NULL;
		sess->bypass      = false;
		sess->volume      = 1.0;
		sess->track       = track;

		list_append(&effect_sessionl, &sess->le, sess);
	}

	return 0;
}


static int effect_close(void)
{
	struct le *le;

	effect_ausrc  = mem_deref(effect_ausrc);
	effect_auplay = mem_deref(effect_auplay);

	le = list_head(&effect_sessionl);
	while (le) {
		struct effect_session *sess = le->data;

		le = le->next;
		mem_deref(sess);
	}

	return 0;
}


/* Listed in the engine's static module table; not exported from the
 * plug-in file. */
__attribute__((visibility("hidden")))
const struct mod_export exports_effect = {
	"effect",
	"sound",
	effect_init,
	effect_close,
};
