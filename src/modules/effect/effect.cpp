/**
 * @file effect.cpp  The audio bridge's module: the engine's audio source
 * and player "effect" and the ten track sessions they attach to.
 *
 * The engine thread (or the host's main thread inside the engine's thread
 * lock) allocates and frees the players and sources; the host's audio
 * thread reaches them through the session only after it has seen the
 * track's attached word at 1 while holding the track's busy word.
 */
#include <new>
#include <string_view>

#include "core/base/thread_check.h"
#include "modules/effect/effect_int.h"
#include "core/base/engine_compat.h"
#include "core/base/mem_ref.h"
#include "modules/webapp/webapp.h"

/* static storage for the whole life of the loaded file, zeroed at init */
effect_audio effect_audiov[corvena::kTracks];

namespace {

/* [engine-thread] */
struct ausrc *effect_ausrc;
struct auplay *effect_auplay;
struct list effect_sessionl;

/* ------------------------------------------------------------ sessions */

void session_destructor(effect_session *sess) noexcept
{
	list_unlink(&sess->le);
	info("effect: destruct session\n");
}

/* ----------------------------------------------------- device matching */

/* The device name as a track number: true for one or more decimal digits
 * and nothing else. libre's expressions have no anchors, so the match
 * found must span the whole name. A number beyond 32 bits reads as the
 * largest 32-bit value, which names no track. */
bool device_number(const char *device, uint32_t *n) noexcept
{
	if (!device)
		return false;

	const std::string_view name(device);
	struct pl pl;
	if (name.empty() || re_regex(device, name.size(), "[0-9]+", &pl))
		return false;

	if (pl.p != device || pl.l != name.size())
		return false;

	uint64_t v = 0;
	for (const char c : name) {
		v = v * 10 + static_cast<uint64_t>(c - '0');
		if (v > UINT32_MAX) {
			*n = UINT32_MAX;
			return true;
		}
	}

	*n = static_cast<uint32_t>(v);

	return true;
}

bool session_usable(const effect_session *sess, bool play) noexcept
{
	if (effect_ch_load(sess) == -1 || !sess->call)
		return false;

	return play ? !sess->play_active : !sess->src_active;
}

/* ---------------------------------------------------- detach handshake */

/* After the attached word went to 0 no audio step starts to use the
 * record; wait for a step that is already inside to leave. */
void wait_audio_idle(effect_audio *a) noexcept
{
	uint64_t waited = 0;
	bool warned = false;

	while (a->busy.load(std::memory_order_seq_cst) != 0) {
		sys_usleep(100);
		waited += 100;

		if (!warned && waited >= 1000000) {
			warning("effect: audio thread still busy after 1s\n");
			warned = true;
		}
	}
}

bool format_ok(int fmt, uint32_t srate, uint8_t ch) noexcept
{
	return fmt == AUFMT_S16LE && ch == corvena::kChannels && srate != 0;
}

/* -------------------------------------------------------------- player */

void play_destructor(auplay_st *st) noexcept
{
	effect_session *sess = st->sess;
	effect_audio *a = effect_session_audio(sess);

	(void)a->play_attached.exchange(0, std::memory_order_seq_cst);

	wait_audio_idle(a);

	sess->play = nullptr;
	sess->play_active = false;
}

int play_alloc(struct auplay_st **stp, const struct auplay *ap,
	       struct auplay_prm *prm, const char *device, auplay_write_h *wh,
	       void *arg) noexcept
{
	if (!stp || !ap || !prm)
		return EINVAL;

	if (!format_ok(prm->fmt, prm->srate, prm->ch)) {
		warning("effect: unsupported player format %s/%u/%u\n",
			aufmt_name(static_cast<enum aufmt>(prm->fmt)),
			prm->srate, prm->ch);
		return ENOTSUP;
	}

	effect_session *sess = effect_session_find(true, device);
	if (!sess)
		return EINVAL;

	Ref<auplay_st> held = make_ref<auplay_st, play_destructor>(auplay_st{
		.ap = const_cast<struct auplay *>(ap),
		.wh = wh,
		.arg = arg,
		.prm = *prm,
		.sess = sess,
	});
	if (!held)
		return ENOMEM;

	auplay_st *st = held.release();

	/* pointer first, attached word last */
	sess->play = st;
	sess->play_active = true;
	(void)effect_session_audio(sess)->play_attached.exchange(
		1, std::memory_order_seq_cst);

	*stp = st;

	return 0;
}

/* -------------------------------------------------------------- source */

void src_destructor(ausrc_st *st) noexcept
{
	effect_session *sess = st->sess;
	effect_audio *a = effect_session_audio(sess);

	(void)a->src_attached.exchange(0, std::memory_order_seq_cst);

	wait_audio_idle(a);

	sess->src = nullptr;
	sess->src_active = false;
}

/* The source never reports errors, so the error handler is not kept */
int src_alloc(struct ausrc_st **stp, const struct ausrc *as,
	      struct ausrc_prm *prm, const char *device, ausrc_read_h *rh,
	      ausrc_error_h *errh, void *arg) noexcept
{
	(void)errh;

	if (!stp || !as || !prm)
		return EINVAL;

	if (!format_ok(prm->fmt, prm->srate, prm->ch)) {
		warning("effect: unsupported source format %s/%u/%u\n",
			aufmt_name(static_cast<enum aufmt>(prm->fmt)),
			prm->srate, prm->ch);
		return ENOTSUP;
	}

	effect_session *sess = effect_session_find(false, device);
	if (!sess)
		return EINVAL;

	Ref<ausrc_st> held = make_ref<ausrc_st, src_destructor>(ausrc_st{
		.as = const_cast<struct ausrc *>(as),
		.rh = rh,
		.arg = arg,
		.prm = *prm,
		.sess = sess,
		.nframes = 0,
	});
	if (!held)
		return ENOMEM;

	ausrc_st *st = held.release();

	sess->src = st;
	sess->src_active = true;
	(void)effect_session_audio(sess)->src_attached.exchange(
		1, std::memory_order_seq_cst);

	*stp = st;

	return 0;
}

/* -------------------------------------------------------------- module */

/* [engine-thread] */
int effect_init() noexcept
{
	CORVENA_ENGINE_THREAD();
	Ref<struct ausrc> src;
	Ref<struct auplay> play;

	const int err_src = ausrc_register(src.out(), baresip_ausrcl(),
					   "effect", src_alloc);
	const int err_play = auplay_register(play.out(), baresip_auplayl(),
					     "effect", play_alloc);
	/* meant: the engine only tests the result for non-zero, so either
	 * failure fails the module, whichever number the two make */
	if (err_src || err_play)
		return err_src | err_play;

	/* no audio step runs before the module is up: each block is made
	 * anew, all zero (its atomic words included) */
	for (effect_audio &a : effect_audiov)
		new (&a) effect_audio();

	for (uint32_t track = 1; track <= corvena::kTracks; track++) {
		effect_session *sess =
			make_ref<effect_session, session_destructor>()
				.release();
		if (!sess) {
			list_flush(&effect_sessionl);
			return ENOMEM;
		}

		sess->ch = -1;
		sess->volume = 1.0;
		sess->track = track;

		list_append(&effect_sessionl, &sess->le, sess);
	}

	effect_ausrc = src.release();
	effect_auplay = play.release();

	return 0;
}

/* [engine-thread] */
int effect_close() noexcept
{
	CORVENA_ENGINE_THREAD();
	effect_ausrc = static_cast<struct ausrc *>(mem_deref(effect_ausrc));
	effect_auplay = static_cast<struct auplay *>(mem_deref(effect_auplay));

	list_flush(&effect_sessionl);

	return 0;
}

}  // namespace

/* ------------------------------------------------------------ sessions */

effect_session *effect_session_alloc() noexcept
{
	effect_session *found = nullptr;
	int pos = 0;

	re_thread_enter();

	for (struct le *le = list_head(&effect_sessionl); le;
	     le = le->next, ++pos) {
		auto *sess = static_cast<effect_session *>(le->data);

		if (effect_ch_load(sess) == -1) {
			effect_ch_store(sess, static_cast<int8_t>(2 * pos));
			found = sess;
			break;
		}
	}

	re_thread_leave();

	if (!found)
		warning("effect: max. sessions (%u) reached\n",
			corvena::kTracks);

	return found;
}

int effect_session_stop(effect_session *sess) noexcept
{
	char track[16];
	struct le *le;
	int count = 0;

	if (!sess)
		return static_cast<int>(corvena::kTracks);

	re_thread_enter();

	/* free for the next instance at once; the other tracks' source
	 * steps stop reading this track's ring */
	effect_ch_store(sess, -1);

	LIST_FOREACH (&effect_sessionl, le) {
		const auto *s = static_cast<const effect_session *>(le->data);

		if (effect_ch_load(s) != -1)
			++count;
	}

	(void)re_snprintf(track, sizeof(track), "%u", sess->track);

	/* end the call bound to this track, if any; its player and source
	 * destructors then run here, on this thread, inside the thread lock
	 * (they wait for this instance's steps, which no longer run) */
	(void)webapp_session_hangup(track, nullptr);

	re_thread_leave();

	/* "effect: debug session_stop count: N" (the tracks still owned) is
	 * how a log sent to support shows which instance went when: keep the
	 * text, tests and support read it as it stands */
	info("effect: debug session_stop count: %d\n", count);

	return count;
}

struct list *effect_session_list() noexcept
{
	return &effect_sessionl;
}

void effect_set_bypass(bool on) noexcept
{
	struct le *le;

	LIST_FOREACH (&effect_sessionl, le) {
		effect_bypass_store(static_cast<effect_session *>(le->data),
				    on);
	}
}

effect_session *effect_session_find(bool play, const char *device) noexcept
{
	struct le *le;
	uint32_t n = 0;

	if (device_number(device, &n) && n != 0) {
		LIST_FOREACH (&effect_sessionl, le) {
			auto *sess = static_cast<effect_session *>(le->data);

			if (sess->track != n)
				continue;

			if (session_usable(sess, play))
				return sess;

			break;
		}

		warning("effect: no session for track %u (%s)\n", n,
			play ? "play" : "src");
		return nullptr;
	}

	LIST_FOREACH (&effect_sessionl, le) {
		auto *sess = static_cast<effect_session *>(le->data);

		if (session_usable(sess, play))
			return sess;
	}

	return nullptr;
}

/* Listed in the engine's static module table; not exported from the
 * plug-in file (the export lists, corvena.map and corvena.def, leave it
 * out) */
extern "C" const struct mod_export exports_effect = {
	.name = "effect",
	.type = "sound",
	.init = effect_init,
	.close = effect_close,
};
