/**
 * @file tracks.cpp  Which call belongs to which track: binding new and
 * incoming calls to a free track with their audio devices named after it,
 * the call's state text, hang-ups asked for by the page or by an
 * instance's destroy, the release when a call ends, and the channel-mix
 * and volume commands. The per-track record is the audio bridge's
 * effect_session; nothing is kept here but the hang-up flag.
 *
 * [engine-thread] all of it, except webapp_session_hangup by track text
 * when an instance is destroyed: [main-thread, engine lock held]. The
 * lock keeps the engine thread out, so nothing here needs one of its own.
 * volume and chmix are read by the audio thread: written with the
 * bridge's atomic accessors.
 */
#include <cmath>
#include <cstdlib>

#include "core/base/thread_check.h"
#include "modules/effect/effect.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_tracks.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// Volume factors from this size on are refused: the JSON encoder prints
// a double through a 64-bit integer part
constexpr double kVolumeLimit = 1e18;

// true only inside a hang-up by track text
bool hangup_active;

inline struct effect_session *session_of(struct le *le) noexcept
{
	return static_cast<struct effect_session *>(le->data);
}

bool session_free(const struct effect_session *sess) noexcept
{
	return effect_ch_load(sess) >= 0 && !sess->call;
}

// The first record whose track text is exactly text
struct effect_session *session_by_text(const char *text) noexcept
{
	if (!text)
		return nullptr;

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		struct effect_session *sess = session_of(le);
		if (0 == str_cmp(TrackText(sess->track).text, text))
			return sess;
	}

	return nullptr;
}

void push_calls() noexcept
{
	webapp_ws_send_json(WebappWs::kCalls, webapp_calls);
}

void unbind(struct effect_session *sess) noexcept
{
	sess->call = nullptr;
	if (webapp_calls)
		(void)odict_entry_del(webapp_calls,
				      TrackText(sess->track).text);
}

}  // namespace

bool webapp_sessions_available() noexcept
{
	return webapp_session_track_free(0);
}

bool webapp_session_track_free(uint32_t track) noexcept
{
	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		const struct effect_session *sess = session_of(le);

		if (track == 0 && session_free(sess))
			return true;
		if (track != 0 && sess->track == track)
			return session_free(sess);
	}

	return false;
}

struct call *webapp_session_call(const char *track) noexcept
{
	const struct effect_session *sess = session_by_text(track);

	return sess ? sess->call : nullptr;
}

uint32_t webapp_session_update(struct call *call, const char *state,
			       uint32_t track) noexcept
{
	CORVENA_ENGINE_THREAD();
	struct effect_session *found = nullptr;

	if (!call) {
		push_calls();
		return 0;
	}

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		struct effect_session *sess = session_of(le);

		if (sess->call != call)
			continue;

		debug("webapp: session update: %d\n", effect_ch_load(sess));
		if (!found)
			found = sess;
	}

	if (found) {
		found->state = state;
	} else {
		for (struct le *le = list_head(effect_session_list()); le;
		     le = le->next) {
			struct effect_session *sess = session_of(le);

			if (!session_free(sess))
				continue;
			if (track == 0 || sess->track == track) {
				found = sess;
				break;
			}
		}

		if (found) {
			const TrackText t(found->track);

			found->call = call;
			effect_chmix_store(found, ChannelMix::kStereo);
			if (audio_set_devicename(call_audio(call), t.text,
						 t.text))
				warning("webapp: could not set track device "
					"%s\n",
					t.text);
			found->state = state;
		}
	}

	if (!found) {
		push_calls();
		return 0;
	}

	webapp_session_publish(found);
	push_calls();

	return found->track;
}

uint32_t webapp_session_state(struct call *call, const char *state) noexcept
{
	return webapp_session_update(call, state, 0);
}

int webapp_session_hangup(const char *track, struct call *call) noexcept
{
	CORVENA_ENGINE_THREAD();
	if (!track && !call)
		return EINVAL;

	if (track) {
		struct effect_session *sess = session_by_text(track);
		if (!sess)
			return 0;

		struct call *bound = sess->call;

		// The engine reports the end from inside ua_hangup: the
		// call-closed handling sees the flag, sends no notice,
		// releases the record by call and pushes the calls object.
		hangup_active = true;
		if (bound)
			ua_hangup(call_get_ua(bound), bound, 0, nullptr);
		hangup_active = false;

		unbind(sess);
		return 0;
	}

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		struct effect_session *sess = session_of(le);

		if (sess->call == call) {
			unbind(sess);
			break;
		}
	}

	return 0;
}

bool webapp_sessions_hangup_active() noexcept
{
	return hangup_active;
}

void webapp_sessions_release_ua(const struct ua *ua) noexcept
{
	bool released = false;

	if (!ua)
		return;

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		struct effect_session *sess = session_of(le);

		if (sess->call && call_get_ua(sess->call) == ua) {
			unbind(sess);
			released = true;
		}
	}

	if (released)
		push_calls();
}

namespace {

// The engine still holds the call (some user agent lists it)
bool call_alive(const struct call *call) noexcept
{
	for (struct le *u = list_head(uag_list()); u; u = u->next) {
		const auto *ua = static_cast<const struct ua *>(u->data);
		for (struct le *c = list_head(ua_calls(ua)); c; c = c->next) {
			if (c->data == call)
				return true;
		}
	}
	return false;
}

}  // namespace

bool webapp_sessions_prune() noexcept
{
	bool released = false;

	for (struct le *le = list_head(effect_session_list()); le;
	     le = le->next) {
		struct effect_session *sess = session_of(le);

		if (sess->call && !call_alive(sess->call)) {
			warning("webapp: the call of track %u ended without "
				"an event; the track is free\n",
				sess->track);
			unbind(sess);
			released = true;
		}
	}

	if (released)
		push_calls();
	return released;
}

void webapp_session_chmix_next(const char *track) noexcept
{
	struct effect_session *sess = session_by_text(track);
	if (!sess)
		return;

	effect_chmix_store(sess, effect_chmix_next(effect_chmix_load(sess)));

	webapp_session_publish(sess);
	push_calls();
}

void webapp_session_volume_set(const char *track, const char *value) noexcept
{
	struct effect_session *sess = session_by_text(track);
	if (!sess || !value)
		return;

	// atof: blanks skipped, the longest number taken, 0.0 for none
	const double volume = atof(value);

	// An overflowing exponent, "inf" or "nan" would make the calls
	// object invalid JSON: the encoder writes such a factor as a bare
	// word, and a factor beyond the 64-bit integers as garbage digits.
	if (!std::isfinite(volume) || std::fabs(volume) >= kVolumeLimit) {
		warning("webapp: volume of track %s is not a finite number "
			"the page can be sent; it stays\n",
			track);
		return;
	}

	effect_volume_store(sess, volume);

	webapp_session_publish(sess);
	push_calls();
}
