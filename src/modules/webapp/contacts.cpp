/**
 * @file contacts.cpp  Contacts: a display name and a SIP address each,
 * kept in a record collection, stored in contacts.json and registered in
 * the engine's contact list.
 *
 * [engine-thread] all of it.
 */
#include <cerrno>
#include <cstring>

#include "core/base/mem_ref.h"
#include "modules/webapp/webapp_contacts.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_ws.h"

namespace {

struct odict *stored_contacts;  // webapp_contacts
WebappStoreFile contacts_file;

}  // namespace

struct odict *webapp_contacts_get() noexcept
{
	return stored_contacts;
}

void webapp_contact_register(const struct odict *rec) noexcept
{
	char name[kWebappFieldSize] = "";
	char sip[kWebappAddressSize] = "";
	char addr[512];
	struct pl pl;
	struct contacts *engine_list = baresip_contacts();

	if (!rec || !engine_list)
		return;

	for (struct le *le = rec->lst.head; le; le = le->next) {
		const auto *e =
			static_cast<const struct odict_entry *>(le->data);
		if (odict_entry_type(e) != ODICT_STRING)
			continue;
		if (!strcmp(odict_entry_key(e), "name"))
			str_ncpy(name, odict_entry_str(e), sizeof(name));
		else if (!strcmp(odict_entry_key(e), "sip"))
			str_ncpy(sip, odict_entry_str(e), sizeof(sip));
	}

	if (re_snprintf(addr, sizeof(addr), "\"%s\"<sip:%s>", name, sip) < 0)
		return;

	pl_set_str(&pl, addr);
	(void)contact_add(engine_list, nullptr, &pl);
}

namespace {

// Brings the contacts and the file up to date with each other; contacts
// another engine added reach this engine's contact list too. *read: the
// file was read (the contacts may have changed).
int contacts_sync(WebappSync why, bool *read = nullptr) noexcept
{
	Ref<struct odict> before(
		static_cast<struct odict *>(mem_ref(stored_contacts)));

	const int err =
		webapp_store_sync(&contacts_file, &stored_contacts, why);
	if (read)
		*read = stored_contacts != before.get();
	if (stored_contacts == before.get())
		return err;

	for (struct le *le = list_head(&stored_contacts->lst); le;
	     le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		const struct odict_entry *was =
			odict_lookup(before.get(), odict_entry_key(e));
		if (odict_entry_type(e) == ODICT_OBJECT &&
		    !(was && odict_entry_type(was) == ODICT_OBJECT &&
		      odict_entry_object(was) == odict_entry_object(e)))
			webapp_contact_register(odict_entry_object(e));
	}
	return err;
}

// The store's timer: a change not stored yet, or a file not read yet
void contacts_retry() noexcept
{
	bool read = false;

	const int err = contacts_sync(WebappSync::retry, &read);
	if (read)
		webapp_ws_send_json(WebappWs::kContacts, stored_contacts);
	// a failure is told once; a change written at last, when the page
	// was told it was not
	if (err || !webapp_store_pending(&contacts_file))
		webapp_ws_saved(WebappWs::kContacts, "the contacts", err);
}

}  // namespace

bool webapp_contacts_unread() noexcept
{
	return webapp_store_unread(&contacts_file);
}

int webapp_contact_add(const struct odict *rec, bool *refused) noexcept
{
	char key[8];

	if (refused)
		*refused = false;

	// every text the page is sent must be valid UTF-8, or the browser
	// closes the socket for good
	Ref<struct odict> clean;
	if (rec && webapp_utf8_odict(clean.out(), rec))
		return ENOMEM;

	if (!stored_contacts) {
		webapp_contact_register(clean.get());
		return EINVAL;
	}

	// with every key in use the store refuses (and says so in the log)
	if (webapp_odict_free_key(stored_contacts, key, sizeof(key)))
		webapp_store_touch(&contacts_file, stored_contacts, key);
	const int err = webapp_odict_store(stored_contacts, clean.get());
	if (err) {
		if (refused)
			*refused = err == ENOSPC;
		return err;
	}

	webapp_contact_register(clean.get());

	return contacts_sync(WebappSync::change);
}

int webapp_contact_delete(const char *sip) noexcept
{
	char have[kWebappAddressSize];

	if (!stored_contacts || !sip)
		return 0;

	// among the contacts this engine shows: another engine's record
	// under the same key since then stays
	for (struct le *le = stored_contacts->lst.head; le; le = le->next) {
		const auto *e =
			static_cast<const struct odict_entry *>(le->data);
		if (odict_entry_type(e) != ODICT_OBJECT)
			continue;

		const char *s = odict_string(odict_entry_object(e), "sip");
		if (!s)
			continue;

		str_ncpy(have, s, sizeof(have));
		if (strcmp(have, sip))
			continue;

		webapp_store_touch(&contacts_file, stored_contacts,
				   odict_entry_key(e));
		odict_entry_del(stored_contacts, odict_entry_key(e));
		return contacts_sync(WebappSync::change);
	}

	return 0;
}

int webapp_contact_init() noexcept
{
	Ref<struct odict> loaded;

	contacts_file.retry = contacts_retry;
	const int err = webapp_store_load(&contacts_file, "contacts.json",
					  loaded.out());
	if (err)
		return err;
	contacts_file.records = true;
	contacts_file.utf8 = true;

	// a hand-edited file may hold other encodings: what the page gets
	// is valid UTF-8 (the file itself is only rewritten by a save)
	if (webapp_utf8_odict(&stored_contacts, loaded.get()))
		return ENOMEM;

	for (struct le *le = stored_contacts->lst.head; le; le = le->next) {
		const auto *e =
			static_cast<const struct odict_entry *>(le->data);
		if (odict_entry_type(e) == ODICT_OBJECT)
			webapp_contact_register(odict_entry_object(e));
	}

	return 0;
}

void webapp_contact_close() noexcept
{
	if (!stored_contacts)
		return;

	// only changes the file does not hold yet (a save that failed):
	// a copy this engine did not change is never written
	if (webapp_store_pending(&contacts_file))
		(void)contacts_sync(WebappSync::last);
	webapp_store_forget(&contacts_file);
	stored_contacts =
		static_cast<struct odict *>(mem_deref(stored_contacts));
	contacts_file = WebappStoreFile{};
}
