/**
 * @file sessions.c  Calls on tracks: the playback of a track's call audio
 * with its volume and channel mix (host audio thread).
 */
#include <stdatomic.h>
#include "engine_compat.h"
#include "effect.h"
#include "webapp.h"


/* Written on the engine thread with no lock; read once per block */
static inline double volume_get(const struct effect_session *sess)
{
	return atomic_load_explicit((_Atomic double *)&sess->volume,
				    memory_order_relaxed);
}


static inline int chmix_get(const struct effect_session *sess)
{
	return atomic_load_explicit((_Atomic int *)&sess->chmix,
				    memory_order_relaxed);
}


/* sample * volume in double precision, truncated toward zero and clamped
 * to +-32767; a NaN product gives silence */
static inline int16_t scale_sample(int16_t s, double volume)
{
	const double p = (double)s * volume;

	if (p > 32767.0)
		return 32767;
	if (p < -32767.0)
		return -32767;
	if (p != p)
		return 0;

	return (int16_t)p;
}


void webapp_session_playback(struct effect_session *sess, int16_t *sampv,
			     auplay_write_h *wh, size_t sampc, void *arg)
{
	struct auframe af;
	double volume;
	size_t i;
	int chmix;

	if (!sess || !sampv)
		return;

	compat_auframe_init(&af, AUFMT_S16LE, sampv, sampc, 48000, 2);

	if (wh)
		wh(&af, arg);

	volume = volume_get(sess);
	if (volume != 1.0) {
		for (i = 0; i < sampc; i++)
			sampv[i] = scale_sample(sampv[i], volume);
	}

	chmix = chmix_get(sess);
	if (chmix == 1) {
		for (i = 0; i + 1 < sampc; i += 2)
			sampv[i + 1] = sampv[i];
	}
	else if (chmix == 2) {
		for (i = 0; i + 1 < sampc; i += 2)
			sampv[i] = sampv[i + 1];
	}
}
