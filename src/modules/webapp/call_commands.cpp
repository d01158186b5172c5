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

#include "core/base/thread_check.h"
#include "core/base/mem_ref.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_tracks.h"
#include "modules/webapp/webapp_ws.h"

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

void place_call(struct odict *cmd) noexcept
{
	const char *dial = odict_string(cmd, "dial");
	uint32_t track = 0;
	int err = 0;

	// the checks in their order: empty dial, track, user agent
	if (dial && !dial[0]) {
		webapp_ws_send(WebappWs::kCalls, kClosedSipNumberEmpty);
		return;
	}

	if (track_field(cmd, &track)) {
		if (!webapp_session_track_free(track)) {
			webapp_ws_send(WebappWs::kCalls,
				       track ? kClosedTrackNotAvailable :
					       kClosedMaxCallsReached);
			return;
		}
	} else if (webapp_session_track_free(0)) {
		track = 0;
	} else {
		webapp_ws_send(WebappWs::kCalls, kClosedMaxCallsReached);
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

// The page's Edit marks its "deletesip" with "edit": true; the record it
// removes is held for the "addsip" that follows from the same page. A
// "deletesip" without it (the page's Delete) holds nothing: the account
// is gone, whatever comes next.
void delete_account(struct odict *cmd) noexcept
{
	char user[kWebappFieldSize];
	char domain[kWebappDomainSize];
	const char *u = odict_string(cmd, "user");
	const char *d = odict_string(cmd, "domain");
	const struct odict_entry *edit = odict_lookup(cmd, "edit");

	str_ncpy(user, u ? u : "", sizeof(user));
	str_ncpy(domain, d ? d : "", sizeof(domain));

	const int err = webapp_account_edit_delete(user, domain);
	if (!edit || odict_entry_type(edit) != ODICT_BOOL ||
	    !odict_entry_boolean(edit))
		webapp_account_edit_forget();
	warning("delete executed\n");
	webapp_ws_saved(WebappWs::kBaresip, "the accounts", err);
	webapp_accounts_push();
}

void choose_account(struct odict *cmd) noexcept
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

// The page hears of an account it could not get: the refusal (to that
// page alone) before the push of the unchanged accounts, a save that
// failed before the push of the accounts that hold the change. The add
// of an edit is told as a change: its account is kept as it was.
void add_account(struct odict *cmd) noexcept
{
	static_assert(kWebappRecordKeys == 100, "the refusal's text");
	bool refused = false;
	const bool edit = webapp_account_edit_held();

	const int err = webapp_account_add(cmd, &refused);
	if (refused) {
		const bool full = err == ENOSPC;
		webapp_ws_notice(
			WebappWs::kBaresip, kWebappNoticeRefused,
			edit ? (full ? "Account not changed: there can be at "
				       "most 100 accounts; it is kept as it "
				       "was" :
				       "Account not changed: a field holds a "
				       "control character; it is kept as it "
				       "was") :
			       (full ? "Account not added: there can be at "
				       "most 100 accounts" :
				       "Account not added: a field holds a "
				       "control character"));
	} else {
		webapp_ws_saved(WebappWs::kBaresip, "the accounts", err);
	}
	webapp_accounts_push();
}

struct BaresipCommand {
	const char *name;
	void (*run)(struct odict *cmd) noexcept;
	bool keeps_edit;  // the password held by "deletesip" stays
};

// The commands on /ws_baresip; any other name is dropped
constexpr BaresipCommand kBaresipCommands[] = {
	{"call", place_call, false},
	{"addsip", add_account, true},
	{"deletesip", delete_account, false},
	{"uagcurrent", choose_account, false},
};

// A command on a track: the command, its "key" text and the track's call
struct CallRequest {
	const struct odict *cmd;
	const char *key;
	struct call *call;
};

void accept_call(const CallRequest &r) noexcept
{
	(void)ua_answer(call_get_ua(r.call), r.call, VIDMODE_OFF);
}

// The call-closed event re-enters this module from inside the hang-up
// (events.cpp's closed(), flagged by tracks.cpp's hangup_active): the
// record and the calls push are done when this returns
void hang_up(const CallRequest &r) noexcept
{
	(void)webapp_session_hangup(r.key, nullptr);
}

void next_chmix(const CallRequest &r) noexcept
{
	webapp_session_chmix_next(r.key);
}

void set_volume(const CallRequest &r) noexcept
{
	const char *value = odict_string(r.cmd, "value");
	if (value)
		webapp_session_volume_set(r.key, value);
}

void send_dtmf(const CallRequest &r) noexcept
{
	// an empty tone is no tone (its zero byte is no digit)
	const char *tone = odict_string(r.cmd, "tone");
	if (tone && tone[0])
		(void)call_send_digit(r.call, tone[0]);
}

struct CallCommand {
	const char *name;
	void (*run)(const CallRequest &r) noexcept;
};

// The commands on /ws_calls; any other name is dropped
constexpr CallCommand kCallCommands[] = {
	{"accept", accept_call}, {"hangup", hang_up}, {"chmix", next_chmix},
	{"volume", set_volume},  {"dtmf", send_dtmf},
};

}  // namespace

void webapp_baresip_command(struct odict *cmd) noexcept
{
	const char *command = odict_string(cmd, "command");

	if (!command)
		return;

	const auto *c = webapp_find_named(kBaresipCommands, command);

	// a password held by "deletesip" is only for an "addsip" right after
	if (!c || !c->keeps_edit)
		webapp_account_edit_forget();
	if (c)
		c->run(cmd);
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

	if (const auto *c = webapp_find_named(kCallCommands, command))
		c->run({cmd, key, call});
}

void webapp_ws_baresip_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept
{
	CORVENA_ENGINE_THREAD();
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, webapp_baresip_command);
}

void webapp_ws_calls_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			     void *arg) noexcept
{
	CORVENA_ENGINE_THREAD();
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, webapp_calls_command);
}
