/**
 * @file effect.h  The audio bridge: the engine's audio source and player
 * "effect", the ten track sessions and the audio steps that the plug-in's
 * process callback runs for its track.
 */
#ifndef CORVENA_EFFECT_H
#define CORVENA_EFFECT_H

#include <atomic>
#include <cstdint>

#include "core/base/constants.h"
#include "core/base/engine_compat.h"
#include "modules/effect/feed_ring.h"

/* Sessions: tracks 1 to corvena::kTracks; most frames one audio step
 * takes: corvena::kBlockFrames */

/** How a track's call audio lies on its two channels */
enum class ChannelMix : int {
	kStereo = 0,       // as received
	kLeftOnBoth = 1,   // the left channel on both sides
	kRightOnBoth = 2,  // the right channel on both sides
};

/** The mix the channel-mix command turns to: stereo, left, right, stereo */
constexpr ChannelMix effect_chmix_next(ChannelMix mix) noexcept
{
	switch (mix) {
	case ChannelMix::kStereo:
		return ChannelMix::kLeftOnBoth;
	case ChannelMix::kLeftOnBoth:
		return ChannelMix::kRightOnBoth;
	default:
		return ChannelMix::kStereo;
	}
}

/** The mix as the page names it; NULL for a value that is none */
constexpr const char *effect_chmix_text(ChannelMix mix) noexcept
{
	switch (mix) {
	case ChannelMix::kStereo:
		return "Stereo";
	case ChannelMix::kLeftOnBoth:
		return "Mono L";
	case ChannelMix::kRightOnBoth:
		return "Mono R";
	default:
		return nullptr;
	}
}

/*
 * A track's session. The engine thread (or the host's main thread inside
 * the engine's thread lock) changes it; the host's audio threads read the
 * atomic fields at any time (relaxed: a reader takes whatever value is
 * current at its block), and src/play only while the track's attached
 * word says so (see effect_audio).
 */
struct effect_session {
	struct le le;                   // element in the session list
	struct ausrc_st *src;           // attached source, NULL when none
	struct auplay_st *play;         // attached player, NULL when none
	std::atomic<int8_t> ch;         // meter slot 2*(track-1), -1 when free
	bool src_active;                // a source is attached
	bool play_active;               // a player is attached
	struct call *call;              // call bound to the track (no ref)
	uint32_t track;                 // 1 to 10
	std::atomic<ChannelMix> chmix;  // channel mix of the call's audio
	const char *state;              // bound call's state text
	std::atomic<double> volume;     // gain on the call's audio
	std::atomic<bool> bypass;       // pass the input when no call audio
};

/*
 * A track's audio: its cross-feed ring (the FeedRing it is: written by its
 * play step, read by the other tracks' source steps), the handshake words
 * with the engine thread, and the buffers of the audio thread that
 * processes the track. The words every block touches lie together right
 * after the ring's own.
 */
struct effect_audio : FeedRing {
	/* the detach handshake: set and cleared by exchange (seq_cst) on the
	 * engine side; busy set by exchange and cleared by a release store
	 * on the audio side, the attached words then loaded seq_cst */
	std::atomic<int32_t> play_attached;
	std::atomic<int32_t> src_attached;
	std::atomic<int32_t> busy;
	/* [audio-thread of this track] its read positions on the other
	 * tracks' rings (FeedRing::take), index track - 1 */
	uint32_t mix_rpos[corvena::kTracks];
	uint8_t mix_synced[corvena::kTracks];
	uint8_t play_ready;
	int16_t play_buf[corvena::kBlockFrames * 2];
	int16_t send_buf[corvena::kBlockFrames * 2];
};

/* The audio bridge relies on these words being single lock-free
 * instructions of these sizes: no lock may ever hide behind them */
static_assert(std::atomic<int8_t>::is_always_lock_free &&
	      sizeof(std::atomic<int8_t>) == 1);
static_assert(std::atomic<ChannelMix>::is_always_lock_free &&
	      sizeof(std::atomic<ChannelMix>) == 4);
static_assert(std::atomic<double>::is_always_lock_free &&
	      sizeof(std::atomic<double>) == 8);
static_assert(std::atomic<bool>::is_always_lock_free &&
	      sizeof(std::atomic<bool>) == 1);
static_assert(std::atomic<int32_t>::is_always_lock_free &&
	      sizeof(std::atomic<int32_t>) == 4);

/** Module record "effect"; in the static module table only */
extern "C" const struct mod_export exports_effect;

/*
 * Session fields that the host's audio threads read while other threads
 * write them (relaxed order: a reader takes whatever value is current at
 * its block).
 */
inline int8_t effect_ch_load(const effect_session *sess) noexcept
{
	return sess->ch.load(std::memory_order_relaxed);
}

inline void effect_ch_store(effect_session *sess, int8_t ch) noexcept
{
	sess->ch.store(ch, std::memory_order_relaxed);
}

inline bool effect_bypass_load(const effect_session *sess) noexcept
{
	return sess->bypass.load(std::memory_order_relaxed);
}

inline void effect_bypass_store(effect_session *sess, bool on) noexcept
{
	sess->bypass.store(on, std::memory_order_relaxed);
}

inline ChannelMix effect_chmix_load(const effect_session *sess) noexcept
{
	return sess->chmix.load(std::memory_order_relaxed);
}

inline void effect_chmix_store(effect_session *sess, ChannelMix chmix) noexcept
{
	sess->chmix.store(chmix, std::memory_order_relaxed);
}

inline double effect_volume_load(const effect_session *sess) noexcept
{
	return sess->volume.load(std::memory_order_relaxed);
}

inline void effect_volume_store(effect_session *sess, double v) noexcept
{
	sess->volume.store(v, std::memory_order_relaxed);
}

/* sessions [engine-thread, or main-thread for take/release] */
effect_session *effect_session_alloc() noexcept;
int effect_session_stop(effect_session *sess) noexcept;
void effect_set_bypass(bool on) noexcept;

/* The ten sessions, in track order. [any thread, the audio thread too:
 * the source step walks it every block] The list and its elements stay
 * put from effect_init to effect_close (no session is linked or unlinked
 * in between, a take or release changes only a session's fields), and no
 * audio step runs outside that time; so it is read without a lock and
 * carries no thread check, which would fail every block. */
struct list *effect_session_list() noexcept;

/* audio steps [audio-thread]; sess may be NULL, buffers may alias */
void effect_play_step(effect_session *sess, float *outL, float *outR,
		      uint32_t n) noexcept;
void effect_src_step(effect_session *sess, const float *inL, const float *inR,
		     uint32_t n) noexcept;
void effect_output_step(effect_session *sess, float *outL, float *outR,
			const float *inL, const float *inR,
			uint32_t n) noexcept;

#endif
