/**
 * @file webapp_tracks.h  The binding of calls to tracks in the web
 * control application: which track holds which call, the state each
 * track shows, hang-up and release of a track's call, and the track's
 * channel mix and volume. The audio side of a track (its playback) and
 * the hang-up the audio bridge asks for are in webapp.h.
 *
 * [engine-thread] everything, unless a declaration says otherwise.
 */
#pragma once

#include <cstdint>

#include "core/base/engine_compat.h"

/** A track's text, the key of its entry in the calls object ("1" to
 * "10"); empty when it does not fit */
struct TrackText {
	char text[8];
	explicit TrackText(uint32_t track) noexcept
	{
		if (re_snprintf(text, sizeof(text), "%u", track) < 0)
			text[0] = '\0';
	}
};

/** The call states a track shows ("state" of its entry). The page
 * compares them as they are: its question to accept a call stays open
 * while the state is "Incoming", and "Established" marks a call active. */
inline constexpr char kCallIncoming[] = "Incoming";
inline constexpr char kCallOutgoing[] = "Outgoing";
inline constexpr char kCallEstablished[] = "Established";

/** Some track is free: owned by an instance and without a call */
bool webapp_sessions_available() noexcept;

/** Track t is free; 0 asks whether any track is */
bool webapp_session_track_free(uint32_t track) noexcept;

/** The call bound to the track whose track text is exactly text */
struct call *webapp_session_call(const char *track) noexcept;

/**
 * Give a call a state: the track that holds it takes the state; a call
 * that no track holds is bound to the requested track when it is free
 * (0: the first free track), with its audio devices named after it.
 * Publishes the entry and pushes the calls object.
 *
 * @return the track holding the call, 0 when none does
 */
uint32_t webapp_session_update(struct call *call, const char *state,
			       uint32_t track) noexcept;

/** webapp_session_update with track 0 */
uint32_t webapp_session_state(struct call *call, const char *state) noexcept;

/** True while a hang-up by track text is in progress */
bool webapp_sessions_hangup_active() noexcept;

/** Release every track whose call belongs to ua, without an engine
 * request (the engine frees those calls without a call-closed event);
 * pushes the calls object when one was released */
void webapp_sessions_release_ua(const struct ua *ua) noexcept;

/** Release every track whose call no user agent of the engine lists any
 * longer (ended by a path that raised no event), with a warning each;
 * pushes the calls object when one was released. True when one was. */
bool webapp_sessions_prune() noexcept;

/** Next channel mix of a track's call: Stereo, Mono L, Mono R */
void webapp_session_chmix_next(const char *track) noexcept;

/** Volume factor of a track from a decimal text; a text that reads as an
 * infinite or not-a-number factor is refused and the volume stays */
void webapp_session_volume_set(const char *track, const char *value) noexcept;
