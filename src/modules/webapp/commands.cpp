/**
 * @file commands.cpp  The commands the page sends on /ws_contacts and
 * /ws_options. Their effect reaches every open page as a push; only a
 * refusal goes to the page that asked.
 *
 * [engine-thread] all of it, one frame at a time.
 */
#include <cstring>

#include "core/base/thread_check.h"
#include "modules/webapp/webapp_calls.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_options.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// The page hears of a contact it could not get: the refusal (to that page
// alone) before the push of the unchanged contacts, a save that failed
// before the push of the contacts that hold the change
constexpr char kContactsFull[] =
	"Contact not added: there can be at most 100 contacts";

void add_contact(const struct odict *cmd) noexcept
{
	static_assert(kWebappRecordKeys == 100, "the refusal's text");
	bool refused = false;

	const int err = webapp_contact_add(cmd, &refused);
	if (refused) {
		warning("webapp: contact not added: there can be at most %u "
			"contacts\n",
			kWebappRecordKeys);
		webapp_ws_notice(WebappWs::kContacts, kWebappNoticeRefused,
				 kContactsFull);
	}
	if (!refused)
		webapp_ws_saved(WebappWs::kContacts, "the contacts", err);
	webapp_ws_send_json(WebappWs::kContacts, webapp_contacts_get());
	// the call cards show contact names
	webapp_ws_send_json(WebappWs::kCalls, webapp_calls);
}

void delete_contact(const struct odict *cmd) noexcept
{
	char sip[kWebappAddressSize] = "";

	if (!odict_lookup(cmd, "sip"))
		return;

	const char *s = odict_string(cmd, "sip");
	if (s)
		str_ncpy(sip, s, sizeof(sip));

	webapp_ws_saved(WebappWs::kContacts, "the contacts",
			webapp_contact_delete(sip));
	webapp_ws_send_json(WebappWs::kContacts, webapp_contacts_get());
}

struct ContactsCommand {
	const char *name;
	void (*run)(const struct odict *cmd) noexcept;
};

// The commands on /ws_contacts; any other name is dropped
constexpr ContactsCommand kContactsCommands[] = {
	{"addcontact", add_contact},
	{"deletecontact", delete_contact},
};

void contacts_command(const struct odict *cmd) noexcept
{
	const char *command = odict_string(cmd, "command");
	if (!command)
		return;

	if (const auto *c = webapp_find_named(kContactsCommands, command))
		c->run(cmd);
}

void options_command(const struct odict *cmd) noexcept
{
	webapp_option_set(odict_string(cmd, "key"), odict_string(cmd, "value"));
}

}  // namespace

void webapp_ws_contacts_handler(const struct websock_hdr *hdr, struct mbuf *mb,
				void *arg) noexcept
{
	CORVENA_ENGINE_THREAD();
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, contacts_command);
}

void webapp_ws_options_handler(const struct websock_hdr *hdr, struct mbuf *mb,
			       void *arg) noexcept
{
	CORVENA_ENGINE_THREAD();
	(void)hdr;
	(void)arg;

	webapp_ws_command(mb, options_command);
}
