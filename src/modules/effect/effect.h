/**
 * @file effect.h  The audio bridge: the engine's audio source and player
 * "effect", the ten track sessions and the audio steps that the plug-in's
 * process callback runs for its track.
 */
#ifndef CORVENA_EFFECT_H
#define CORVENA_EFFECT_H

#include <stdbool.h>
#include <stdint.h>
#include "engine_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
	EFFECT_SESSIONS     = 10,     /* tracks 1 to 10                   */
	EFFECT_BLOCK_FRAMES = 4096,   /* most frames one audio step takes */
	EFFECT_RING_SAMPLES = 65536,  /* per-track ring, 16-bit samples   */
};

struct effect_session {
	struct le le;             /* element in the session list          */
	struct ausrc_st *src;     /* attached source, NULL when none      */
	struct auplay_st *play;   /* attached player, NULL when none      */
	int8_t ch;                /* meter slot 2*(track-1), -1 when free */
	bool src_active;          /* a source is attached                 */
	bool play_active;         /* a player is attached                 */
	struct call *call;        /* call bound to the track (no ref)     */
	uint32_t track;           /* 1 to 10                              */
	int chmix;                /* 0 stereo, 1 left, 2 right            */
	const char *state;        /* bound call's state text              */
	double volume;            /* gain on the call's audio             */
	bool bypass;              /* pass the input when no call audio    */
};

struct effect_audio {
	/* The track's ring: written by its play step, read by the other
	 * tracks' source steps on other threads. Those share it only through
	 * ring_frames, one relaxed __atomic load or store per 32-bit word: a
	 * stereo frame, its left and right samples as they lie in ring[].
	 * ring is the same storage by sample, for code that has it alone. */
	union {
		int16_t ring[EFFECT_RING_SAMPLES];
		uint32_t ring_frames[EFFECT_RING_SAMPLES / 2];
	};
	uint32_t wpos;
	uint32_t last;
	int16_t play_buf[EFFECT_BLOCK_FRAMES * 2];
	int16_t send_buf[EFFECT_BLOCK_FRAMES * 2];
	int32_t mix_acc[EFFECT_BLOCK_FRAMES * 2];
	uint32_t mix_rpos[EFFECT_SESSIONS];
	uint8_t mix_synced[EFFECT_SESSIONS];
	uint8_t play_ready;
	int32_t play_attached;
	int32_t src_attached;
	int32_t busy;
};

extern const struct mod_export exports_effect;

/*
 * Session fields that the host's audio threads read while other threads
 * write them, each one aligned value accessed atomically (relaxed order:
 * a reader takes whatever value is current at its block).
 */
static inline int8_t effect_ch_load(const struct effect_session *sess)
{
	return __atomic_load_n(&sess->ch, __ATOMIC_RELAXED);
}

static inline void effect_ch_store(struct effect_session *sess, int8_t ch)
{
	__atomic_store_n(&sess->ch, ch, __ATOMIC_RELAXED);
}

static inline bool effect_bypass_load(const struct effect_session *sess)
{
	return __atomic_load_n(&sess->bypass, __ATOMIC_RELAXED);
}

static inline void effect_bypass_store(struct effect_session *sess, bool on)
{
	__atomic_store_n(&sess->bypass, on, __ATOMIC_RELAXED);
}

static inline int effect_chmix_load(const struct effect_session *sess)
{
	return __atomic_load_n(&sess->chmix, __ATOMIC_RELAXED);
}

static inline void effect_chmix_store(struct effect_session *sess, int chmix)
{
	__atomic_store_n(&sess->chmix, chmix, __ATOMIC_RELAXED);
}

static inline double effect_volume_load(const struct effect_session *sess)
{
	double v;

	__atomic_load(&sess->volume, &v, __ATOMIC_RELAXED);
	return v;
}

static inline void effect_volume_store(struct effect_session *sess, double v)
{
	__atomic_store(&sess->volume, &v, __ATOMIC_RELAXED);
}

/* sessions (engine thread, and the host's main thread for take/release) */
struct effect_session *effect_session_alloc(void);
int effect_session_stop(struct effect_session *sess);
struct list *effect_session_list(void);
void effect_set_bypass(bool on);

/* audio steps (host audio thread); sess may be NULL, buffers may alias */
void effect_play_step(struct effect_session *sess, float *outL, float *outR,
		      uint32_t n);
void effect_src_step(struct effect_session *sess, const float *inL,
		     const float *inR, uint32_t n);
void effect_output_step(struct effect_session *sess, float *outL,
			float *outR, const float *inL, const float *inR,
			uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
