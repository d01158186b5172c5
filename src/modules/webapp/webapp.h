/**
 * @file webapp.h  The web control application: the parts the audio bridge
 * calls (call playback and the level-meter feed on the host's audio
 * thread, the hang-up of a track's call when its instance goes away).
 * The module's own files share the narrower webapp_*.h headers.
 */
#ifndef CORVENA_WEBAPP_H
#define CORVENA_WEBAPP_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/constants.h"
#include "core/base/engine_compat.h"

struct effect_session;

/* ------------------------------------------------------ call playback */

/**
 * Pull one block of a track's call audio through the player's write
 * handler into sampv (sampc interleaved stereo S16LE samples at 48000 Hz,
 * zeroed by the caller), then apply the track's volume and channel mix in
 * place. No lock, no allocation, no log line. [audio-thread]
 */
void webapp_session_playback(effect_session *sess, int16_t *sampv,
			     auplay_write_h *wh, size_t sampc,
			     void *arg) noexcept;

/* ------------------------------------------------------- track hang-up */

/**
 * Hang up the call of a track (by track text), or release the track that
 * holds a call (by call; no engine request). [engine-thread, or under the
 * engine lock when an instance is destroyed]
 *
 * @return 0, or EINVAL when both arguments are missing
 */
int webapp_session_hangup(const char *track, struct call *call) noexcept;

/* -------------------------------------------------------- level meter */

/* Meter slots (corvena::kMeterSlots): track t has slot 2*(t-1) for its
 * DAW input and the next one for its call audio; slots 20 to 31 exist but
 * are never fed. */

/** Peak accumulators: the largest absolute sample per slot and channel
 * (0 left, 1 right) since they were last cleared. Shared between the
 * audio threads and the engine thread: each value is only ever loaded or
 * stored whole, relaxed (webapp_meter_peak_get/_set), never changed by a
 * read-modify-write. [audio-thread, engine-thread] */
extern std::atomic<float> webapp_meter_peaks[corvena::kMeterSlots][2];

static_assert(std::atomic<float>::is_always_lock_free &&
		      sizeof(std::atomic<float>) == 4,
	      "meter peaks are lock-free 32-bit words");

/** Raise the peaks of a slot from a block of float samples; right may be
 * NULL (then the left samples feed both channels). Slots outside 0 to 31
 * and a NULL left buffer are ignored. [audio-thread] */
void webapp_meter_feed(unsigned slot, const float *left, const float *right,
		       unsigned frames) noexcept;

/** Raise the peaks of a slot to the block peaks left and right (the
 * largest absolute samples of a block, as webapp_meter_feed takes them),
 * for a caller that found them as it went through the block. Slots
 * outside 0 to 31 are ignored. [audio-thread] */
void webapp_meter_raise(unsigned slot, float left, float right) noexcept;

/** Atomic access to one accumulator; out-of-range indices read 0 and
 * write nothing */
float webapp_meter_peak_get(unsigned slot, unsigned chan) noexcept;
void webapp_meter_peak_set(unsigned slot, unsigned chan, float v) noexcept;

#endif
