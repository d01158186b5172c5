/**
 * @file events.cpp  The engine's events as the page sees them: the
 * accounts' registration status, incoming INVITEs accepted when a track
 * is free (else refused with 486 "Max Calls" before any call exists),
 * incoming calls bound to a free track, answered at once with auto answer,
 * established and closed calls, the host's sample rate as an option, and
 * the release of every binding when the engine shuts a user agent down.
 *
 * [engine-thread] for most events. Two come on the host's main thread
 * inside the engine lock: the call-closed event of the hang-up made when
 * an instance is destroyed, and the sample-rate report of an activation.
 * The engine raises events synchronously, also from inside calls made
 * here (ua_hangup, ua_answer), each handled to its end before the call
 * returns.
 */
#include <cstring>

#include "core/base/thread_check.h"
#include "core/base/mem_ref.h"
#include "modules/webapp/webapp.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_options.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_tracks.h"
#include "modules/webapp/webapp_ws.h"

namespace {

constexpr uint32_t kNoticeHashSize = 4;
constexpr size_t kRateDigitsSize = 16;

/*
 * Incoming calls refused for want of a free track are hung up from the
 * next turn of the loop, not from inside the incoming-call event: for an
 * account with an early answer mode or an answer delay, this engine goes
 * on using the call after the event returns (183 progress, the answer
 * timer), which must not meet a call already freed.
 */
struct Refusal {
	struct le le;
	struct ua *ua;
	struct call *call;
};

struct list refusals;
struct tmr refusal_tmr;

bool call_listed(const struct ua *ua, const struct call *call) noexcept
{
	for (struct le *le = list_head(ua_calls(ua)); le; le = le->next) {
		if (le->data == call)
			return true;
	}
	return false;
}

void refusal_tmr_handler(void *arg) noexcept
{
	(void)arg;

	while (struct le *le = list_head(&refusals)) {
		// this loop owns it, unlinked before the hang-up reports the
		// call closed
		const Ref<Refusal> r(static_cast<Refusal *>(le->data));
		struct ua *ua = r->ua;
		struct call *call = r->call;

		list_unlink(le);

		// gone meanwhile (the caller gave up): its end was reported
		if (webapp_ua_listed(ua) && call_listed(ua, call))
			ua_hangup(ua, call, 486, "Max Calls");
	}
}

void refuse_later(struct ua *ua, struct call *call) noexcept
{
	Refusal *r = make_ref<Refusal>().release();

	if (!r) {
		// no memory to wait: refuse now, as the default answer mode
		// allows
		ua_hangup(ua, call, 486, "Max Calls");
		return;
	}

	r->ua = ua;
	r->call = call;
	list_append(&refusals, &r->le, r);
	tmr_start(&refusal_tmr, 0, refusal_tmr_handler, nullptr);
}

void send_notice(const char *callback, const char *k1, const char *v1,
		 const char *k2, const char *v2) noexcept
{
	Ref<struct odict> notice;
	if (odict_alloc(notice.out(), kNoticeHashSize))
		return;

	Ref<char> t1;
	if (webapp_utf8_dup(t1.out(), v1))
		return;

	int err = odict_entry_add(notice.get(), "callback", ODICT_STRING,
				  callback);
	err |= odict_entry_add(notice.get(), k1, ODICT_STRING, t1.get());
	if (k2)
		err |= odict_entry_add(notice.get(), k2, ODICT_STRING,
				       v2 ? v2 : "");

	if (!err)
		webapp_ws_send_json(WebappWs::kCalls, notice.get());
}

void registration(enum bevent_ev ev, const char *aor) noexcept
{
	if (ev == BEVENT_REGISTER_FAIL)
		warning("webapp: Register Fail: %s\n", aor);
	else if (ev == BEVENT_UNREGISTERING)
		warning("webapp: unregistering: %s\n", aor);

	webapp_account_status(aor, ev == BEVENT_REGISTER_OK);
	webapp_accounts_push();
}

void incoming(struct call *call) noexcept
{
	if (!webapp_sessions_available()) {
		refuse_later(call_get_ua(call), call);
		return;
	}

	const uint32_t t = webapp_session_state(call, kCallIncoming);
	if (!t)
		return;

	if (cor_auto_answer) {
		debug("auto answering call\n");
		(void)ua_answer(call_get_ua(call), call, VIDMODE_OFF);
		return;
	}

	const TrackText track(t);
	if (!track.text[0])
		return;

	const char *peer = call_peeruri(call);
	send_notice("INCOMING", "peeruri", peer ? peer : "", "key", track.text);
}

void closed(struct call *call, const char *text) noexcept
{
	// a refusal still waiting must not meet a later call made at the
	// same address
	for (struct le *le = list_head(&refusals); le;) {
		auto *r = static_cast<Refusal *>(le->data);
		le = le->next;
		if (r->call == call) {
			list_unlink(&r->le);
			mem_deref(r);
		}
	}

	// Re-entry: a hang-up by track (the page's "hangup" frame, or an
	// instance's destroy) raises this event from inside ua_hangup, with
	// the flag of tracks.cpp set: that end was asked for, so no notice
	if (!webapp_sessions_hangup_active())
		send_notice("CLOSED", "message", text ? text : "", nullptr,
			    nullptr);

	(void)webapp_session_hangup(nullptr, call);
	webapp_ws_send_json(WebappWs::kCalls, webapp_calls);
}

/*
 * An incoming INVITE, before any call exists: accepted when a track is
 * free (the engine then makes the call and raises the incoming-call
 * event), else answered 486 "Max Calls" here, so no call is ever made.
 */
void sipsess_conn(const struct sip_msg *msg) noexcept
{
	if (!msg)
		return;

	if (!webapp_sessions_available()) {
		(void)sip_treply(nullptr, uag_sip(), msg, 486, "Max Calls");
		return;
	}

	const int err = ua_accept(uag_find_msg(msg), msg);
	if (err)
		warning("webapp: could not accept incoming call (%m)\n", err);
}

void module_event(const char *text) noexcept
{
	struct pl digits;
	char rate[kRateDigitsSize];

	if (!text)
		return;

	if (re_regex(text, strlen(text), "corplugin,samplerate,[0-9]+",
		     &digits))
		return;

	if (pl_strcpy(&digits, rate, sizeof(rate)))
		return;

	webapp_option_set("samplerate", rate);
}

}  // namespace

void webapp_event_handler(enum bevent_ev ev, struct bevent *event,
			  void *arg) noexcept
{
	CORVENA_ENGINE_THREAD();
	struct call *call = bevent_get_call(event);
	struct ua *ua = bevent_get_ua(event);
	const char *text = bevent_get_text(event);
	const char *aor = ua ? account_aor(ua_account(ua)) : nullptr;
	(void)arg;

	switch (ev) {
	case BEVENT_REGISTER_OK:
	case BEVENT_REGISTER_FAIL:
	case BEVENT_UNREGISTERING:
		registration(ev, aor);
		break;

	case BEVENT_SIPSESS_CONN:
		sipsess_conn(bevent_get_msg(event));
		// this handler's answer is the only one
		bevent_stop(event);
		break;

	case BEVENT_CALL_INCOMING:
		if (call)
			incoming(call);
		break;

	case BEVENT_CALL_ESTABLISHED:
		if (call)
			(void)webapp_session_state(call, kCallEstablished);
		break;

	case BEVENT_CALL_CLOSED:
		if (call)
			closed(call, text);
		break;

	case BEVENT_MODULE:
		module_event(text);
		break;

	case BEVENT_SHUTDOWN:
		// the engine frees this user agent's calls without a
		// call-closed event: no track may keep pointing at one
		webapp_sessions_release_ua(ua);
		break;

	default:
		break;
	}
}

void webapp_events_close() noexcept
{
	tmr_cancel(&refusal_tmr);
	list_flush(&refusals);
}
