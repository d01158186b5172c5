/**
 * @file call_commands.cpp  The page's commands on /ws_baresip (place a call,
 * add, delete and choose accounts) and /ws_calls (answer, hang up,
 * channel mix, volume, DTMF on a track). No command is answered on its
 * own socket: its effect reaches every socket of the endpoint concerned
 * as a push of the changed state, or as a notice.
 *
 * [engine-thread] all of it, one frame at a time.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "mem_ref.h"
#include "webapp_calls.h"
#include "webapp_int.h"

namespace {

constexpr double kTrackMax = 4294967295.0;

// The "track" field as a track number: an integer, or a fraction cut
// toward zero, from 0 to 4294967295; false for anything else
bool track_field(const struct odict *cmd, uint32_t *track) noexcept
{
	const struct odict_entry *e = odict_lookup(cmd, "track");
	double v;

	if (!e)
		return false;

	if (odict_entry_type(e) == ODICT_INT) {
		if (odict_entry_int(e) < 0 || odict_entry_int(e) > 4294967295LL)
			return false;
		*track = static_cast<uint32_t>(odict_entry_int(e));
		return true;
	}

	if (odict_entry_type(e) != ODICT_DOUBLE ||
	    !std::isfinite(odict_entry_dbl(e)))
		return false;

	v = std::trunc(odict_entry_dbl(e));
	if (v < 0.0 || v > kTrackMax)
		return false;

	*track = static_cast<uint32_t>(v);
	return true;
}

// A control character in a dial text: never part of an address, and a
// line break would start a header of our INVITE
bool has_control(std::string_view text) noexcept
{
	return std::any_of(text.begin(), text.end(), [](char c) {
		const auto b = static_cast<unsigned char>(c);
		return b < 0x20 || b == 0x7f;
	});
}

void place_call(const struct odict *cmd) noexcept
{
	const char *dial = odict_string(cmd, "dial");
	uint32_t track = 0;
	int err = 0;

	// the checks in their order: empty dial, track, user agent
	if (dial && !dial[0]) {
		webapp_ws_send(WS_CALLS, kClosedSipNumberEmpty);
		return;
	}

	if (track_field(cmd, &track)) {
		if (!webapp_session_track_free(track)) {
			webapp_ws_send(WS_CALLS,
				       track ? kClosedTrackNotAvailable :
					       kClosedMaxCallsReached);
			return;
		}
	} else if (webapp_session_track_free(0)) {
		track = 0;
	} else {
		webapp_ws_send(WS_CALLS, kClosedMaxCallsReached);
		return;
	}

	struct ua *ua = webapp_account_current();
	if (!ua || !dial || has_control(dial)) {
		webapp_session_error_notify(dial, EINVAL);
		return;
	}

	Ref<char> uri;
	struct pl text;
	pl_set_str(&text, dial);
	err = account_uri_complete_strdup(ua_account(ua), uri.out(), &text);
	if (err) {
		webapp_session_error_notify(dial, err);
		return;
	}

	struct call *call = nullptr;
	err = ua_connect(ua, &call, nullptr, uri.get(), VIDMODE_OFF);
	if (!err) {
		(void)webapp_session_update(call, kCallOutgoing, track);
		return;
	}

	warning("cor_ua_connect: %s: %m\n", uri.get(), err);
	webapp_session_error_notify(dial, err);
}

void delete_account(const struct odict *cmd) noexcept
{
	char user[kWebappFieldSize];
	char domain[kWebappDomainSize];
	const char *u = odict_string(cmd, "user");
	const char *d = odict_string(cmd, "domain");

	str_ncpy(user, u ? u : "", sizeof(user));
	str_ncpy(domain, d ? d : "", sizeof(domain));

	webapp_account_edit_delete(user, domain);
	warning("delete executed\n");
	webapp_accounts_push();
}

void choose_account(const struct odict *cmd) noexcept
{
	char aor[kWebappAddressSize] = "sip:";
	struct ua *ua = nullptr;

	if (!odict_lookup(cmd, "aor"))
		return;

	const char *text = odict_string(cmd, "aor");
	if (text) {
		str_ncpy(aor + 4, text, sizeof(aor) - 4);
		ua = uag_find_aor(aor);
	}

	webapp_account_current_set(ua);
	webapp_account_current_mark();
	webapp_accounts_push();
}

}  // namespace

void webapp_baresip_command(struct odict *cmd) noexcept
{
	const char *command = odict_string(cmd, "command");

	if (!command)
		return;

	// a password held by "deletesip" is only for an "addsip" right after
	if (0 != strcmp(command, "addsip"))
		webapp_account_edit_forget();

	if (0 == strcmp(command, "call")) {
		place_call(cmd);
	} else if (0 == strcmp(command, "addsip")) {
		(void)webapp_account_add(cmd);
		webapp_accounts_push();
	} else if (0 == strcmp(command, "deletesip")) {
		delete_account(cmd);
	} else if (0 == strcmp(command, "uagcurrent")) {
		choose_account(cmd);
	}
}

void webapp_calls_command(const struct odict *cmd) noexcept
{
	const char *command = odict_string(cmd, "command");
	const char *key = odict_string(cmd, "key");

	if (!command || !key)
		return;

	struct call *call = webapp_session_call(key);
	if (!call)
		return;

	if (0 == strcmp(command, "accept")) {
		(void)ua_answer(call_get_ua(call), call, VIDMODE_OFF);
	} else if (0 == strcmp(command, "hangup")) {
		(void)webapp_session_hangup(key, nullptr);
	} else if (0 == strcmp(command, "chmix")) {
		webapp_session_chmix_next(key);
	} else if (0 == strcmp(command, "volume")) {
		const char *value = odict_string(cmd, "value");
		if (value)
			webapp_session_volume_set(key, value);
	} else if (0 == strcmp(command, "dtmf")) {
		// an empty tone is no tone (its zero byte is no digit)
		const char *tone = odict_string(cmd, "tone");
		if (tone && tone[0])
			(void)call_send_digit(call, tone[0]);
	}
}

void webapp_ws_baresip_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept
{
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, webapp_baresip_command);
}

void webapp_ws_calls_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			     void *arg) noexcept
{
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, webapp_calls_command);
}
