/**
 * @file effect_int.h  Internals shared by the audio bridge's files: the
 * player and source state records and the per-track audio blocks.
 */
#ifndef CORVENA_EFFECT_INT_H
#define CORVENA_EFFECT_INT_H

#include "effect.h"

#ifdef __cplusplus
extern "C" {
#endif

struct auplay_st {
	struct auplay *ap;           /* registration it came from     */
	auplay_write_h *wh;          /* engine's write handler        */
	void *arg;                   /* argument of wh                */
	struct auplay_prm prm;       /* copy of the parameters        */
	struct effect_session *sess; /* session it is attached to     */
};

struct ausrc_st {
	struct ausrc *as;            /* registration it came from     */
	ausrc_read_h *rh;            /* engine's read handler         */
	void *arg;                   /* argument of rh                */
	struct ausrc_prm prm;        /* copy of the parameters        */
	struct effect_session *sess; /* session it is attached to     */
	uint64_t nframes;            /* frames handed to rh so far    */
};

/* per-track audio blocks, index track - 1; zeroed at module init */
extern struct effect_audio effect_audiov[EFFECT_SESSIONS];

struct effect_session *effect_session_find(bool play, const char *device);

/* the audio block of a session's track */
static inline struct effect_audio *effect_session_audio(
	const struct effect_session *sess)
{
	return &effect_audiov[sess->track - 1];
}

#ifdef __cplusplus
}
#endif

#endif
