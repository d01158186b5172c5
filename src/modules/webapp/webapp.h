/**
 * @file webapp.h  The web control application: the parts the audio bridge
 * calls on the host's audio thread (call playback and the level-meter
 * feed).
 */
#ifndef CORVENA_WEBAPP_H
#define CORVENA_WEBAPP_H

#include <stddef.h>
#include <stdint.h>
#include "engine_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

struct effect_session;


/* ------------------------------------------------------ call playback */

/**
 * Pull one block of a track's call audio through the player's write
 * handler into sampv (sampc interleaved stereo S16LE samples at 48000 Hz,
 * zeroed by the caller), then apply the track's volume and channel mix in
 * place. Host audio thread; no lock, no allocation, no log line.
 */
void webapp_session_playback(struct effect_session *sess, int16_t *sampv,
			     auplay_write_h *wh, size_t sampc, void *arg);


/* -------------------------------------------------------- level meter */

/** Meter slots: track t has slot 2*(t-1) for its DAW input and the next
 * one for its call audio; slots 20 to 31 exist but are never fed. */
enum { WEBAPP_METER_SLOTS = 32 };

/** Peak accumulators: the largest absolute sample per slot and channel
 * (0 left, 1 right) since they were last cleared. Shared between the
 * audio threads and the engine thread: access each value only whole, with
 * relaxed atomic loads and stores (webapp_meter_peak_get/_set). */
extern float webapp_meter_peaks[WEBAPP_METER_SLOTS][2];

/** Raise the peaks of a slot from a block of float samples; right may be
 * NULL (then the left samples feed both channels). Slots outside 0 to 31
 * and a NULL left buffer are ignored. Host audio thread. */
void webapp_meter_feed(unsigned slot, const float *left, const float *right,
		       unsigned frames);

/** Atomic access to one accumulator; out-of-range indices read 0 and
 * write nothing */
float webapp_meter_peak_get(unsigned slot, unsigned chan);
void  webapp_meter_peak_set(unsigned slot, unsigned chan, float v);

#ifdef __cplusplus
}
#endif

#endif
