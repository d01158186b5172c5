/**
 * @file account_password.cpp  The password the page's edit needs and
 * never has. The edit form sends "deletesip", then the record back as it
 * was pushed, with its changes, as "addsip"; pushes carry no password
 * (account_public.cpp), so the page cannot send it back. The record the
 * delete removes is held here with its password:
 *
 *   hold     "deletesip" (account_edit_hold, from the store's delete),
 *            kept only when the page marked it as its edit's ("edit":
 *            true; call_commands.cpp drops it otherwise)
 *   give     the "addsip" right after it from the same page, when it has
 *            no password of its own and is the same account
 *            (account_same): the password goes to it, and to no other
 *            account or server
 *   put back that "addsip" refused: the held record is stored again as
 *            it was, password and all, and registers again
 *   wipe     a "deletesip" without the mark (the page's Delete), any
 *            other command in between (webapp_account_edit_forget, from
 *            call_commands.cpp), an "addsip" from another page, the
 *            give, the close: the password's bytes are overwritten
 *            before the record goes
 *
 * So a deleted account never comes back through a later add that is
 * refused; only the edit's own add puts its record back. An edit's two
 * frames are sent together and both come before its page's close.
 *
 * [engine-thread] all of it. No locks.
 */
#include <cstring>

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/account_parts.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// The held record (a reference to the object the store removed)
struct odict *edit_record;

// Where it stood: its key, the key of the record after it ("" when it
// was the last), and whether its user agent dialled
char edit_key[8];
char edit_next[8];
bool edit_current;

// The page's socket that sent the delete (webapp_ws_asking)
uint64_t edit_socket;

// The add now handled is the held edit's own: from the same page
bool edit_add() noexcept
{
	return edit_record && edit_socket == webapp_ws_asking();
}

// A non-empty "password" text of a record, else NULL
const char *record_password(const struct odict *rec) noexcept
{
	const char *pw = odict_string(rec, kAccountPasswordKey);

	return pw && pw[0] ? pw : nullptr;
}

}  // namespace

void account_edit_hold(const struct odict_entry *e, const struct le *next,
		       bool current) noexcept
{
	const auto key_of = [](char *to, size_t size, const char *key) {
		// a key too long for the room names no record here
		if (strlen(key) < size)
			str_ncpy(to, key, size);
		else
			to[0] = '\0';
	};

	webapp_account_edit_forget();
	edit_record =
		static_cast<struct odict *>(mem_ref(odict_entry_object(e)));
	key_of(edit_key, sizeof(edit_key), odict_entry_key(e));
	key_of(edit_next, sizeof(edit_next),
	       next ? odict_entry_key(webapp_entry_of(next)) : "");
	edit_current = current;
	edit_socket = webapp_ws_asking();
}

void account_edit_give(struct odict *rec) noexcept
{
	const char *held = edit_add() ? record_password(edit_record) : nullptr;

	if (held && !record_password(rec) && account_same(rec, edit_record)) {
		(void)odict_entry_del(rec, kAccountPasswordKey);
		(void)odict_entry_add(rec, kAccountPasswordKey, ODICT_STRING,
				      held);
	}
	webapp_account_edit_forget();
}

void account_edit_put_back() noexcept
{
	struct ua *ua = nullptr;

	if (!edit_add() ||
	    account_store_put_back(edit_record, edit_key, edit_next, &ua)) {
		webapp_account_edit_forget();
		return;
	}

	// stored again: the password's bytes stay
	edit_record = static_cast<struct odict *>(mem_deref(edit_record));
	if (ua && edit_current)
		webapp_account_current_set(ua);
}

bool webapp_account_edit_held() noexcept
{
	return edit_add();
}

void webapp_account_edit_forget() noexcept
{
	if (!edit_record)
		return;

	// the record is no longer stored: its password's bytes go now
	for (struct le *le = list_head(&edit_record->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		if (odict_entry_type(e) == ODICT_STRING && odict_entry_str(e) &&
		    0 == str_cmp(odict_entry_key(e), kAccountPasswordKey))
			corplat_wipe(odict_entry_str(e),
				     strlen(odict_entry_str(e)));
	}
	edit_record = static_cast<struct odict *>(mem_deref(edit_record));
}
