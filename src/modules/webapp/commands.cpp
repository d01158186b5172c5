/**
 * @file commands.cpp  The commands the page sends on /ws_contacts and
 * /ws_options, and the /ws_audio endpoint, which takes none. No command
 * is answered on its own socket: its effect reaches every open page as
 * a push.
 *
 * [engine-thread] all of it, one frame at a time.
 */
#include <cstring>

#include "mem_ref.h"
#include "webapp_int.h"

void webapp_ws_contacts_handler(const struct websock_hdr *hdr, struct mbuf *mb,
				void *arg) noexcept
{
	Ref<struct odict> cmd;
	(void)hdr;
	(void)arg;

	if (webapp_ws_decode(cmd.out(), mb))
		return;

	const char *command = webapp_odict_str(cmd.get(), "command");
	if (!command)
		return;

	if (!strcmp(command, "addcontact")) {
		(void)webapp_contact_add(cmd.get());
		webapp_ws_send_json(WS_CONTACTS, webapp_contacts_get());
		// the call cards show contact names
		webapp_ws_send_json(WS_CALLS, webapp_calls);
	} else if (!strcmp(command, "deletecontact")) {
		char sip[100] = "";

		if (!odict_lookup(cmd.get(), "sip"))
			return;

		const char *s = webapp_odict_str(cmd.get(), "sip");
		if (s)
			str_ncpy(sip, s, sizeof(sip));

		webapp_contact_delete(sip);
		webapp_ws_send_json(WS_CONTACTS, webapp_contacts_get());
	}
}

void webapp_ws_options_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept
{
	Ref<struct odict> cmd;
	(void)hdr;
	(void)arg;

	if (webapp_ws_decode(cmd.out(), mb))
		return;

	if (!odict_lookup(cmd.get(), "key") ||
	    !odict_lookup(cmd.get(), "value"))
		return;

	webapp_option_set(webapp_odict_str(cmd.get(), "key"),
			  webapp_odict_str(cmd.get(), "value"));
}

void webapp_ws_audio_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			     void *arg) noexcept
{
	(void)hdr;
	(void)mb;
	(void)arg;
}
