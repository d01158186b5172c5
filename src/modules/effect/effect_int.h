/**
 * @file effect_int.h  Internals shared by the audio bridge's files: the
 * player and source state records and the per-track audio blocks.
 */
#ifndef CORVENA_EFFECT_INT_H
#define CORVENA_EFFECT_INT_H

#include "modules/effect/effect.h"

/* Made and freed by the engine thread (or the main thread inside the
 * engine's thread lock); the track's audio thread uses them only while
 * the track's attached word is 1 and its busy word is held. */
struct auplay_st {
	struct auplay *ap;      // registration it came from
	auplay_write_h *wh;     // engine's write handler
	void *arg;              // argument of wh
	struct auplay_prm prm;  // copy of the parameters
	effect_session *sess;   // session it is attached to
};

struct ausrc_st {
	struct ausrc *as;      // registration it came from
	ausrc_read_h *rh;      // engine's read handler
	void *arg;             // argument of rh
	struct ausrc_prm prm;  // copy of the parameters
	effect_session *sess;  // session it is attached to
	uint64_t nframes;      // frames handed to rh so far
};

/* per-track audio blocks, index track - 1; zeroed at module init */
extern effect_audio effect_audiov[corvena::kTracks];

/* [engine-thread] */
effect_session *effect_session_find(bool play, const char *device) noexcept;

/* the audio block of a session's track */
inline effect_audio *effect_session_audio(const effect_session *sess) noexcept
{
	return &effect_audiov[sess->track - 1];
}

#endif
