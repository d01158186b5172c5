/**
 * @file account_store.cpp  The accounts object and its file accounts.json,
 * with the timer of the accounts part: the start and stop, adding,
 * storing, deleting and putting back records (each change made here,
 * then merged onto the file as it now stands: webapp_store_sync), and the one
 * timer that first gives the stored accounts their user agents and then
 * sends the page's UPDATE notice.
 *
 * [engine-thread] all of it: module start and stop, timers, commands,
 * registration events and the provisioning reply. No locks.
 */
#include <cstring>

#include "core/base/mem_ref.h"
#include "modules/webapp/account_parts.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"
#include "modules/webapp/webapp_ws.h"

/* One timer, two roles, one after the other: armed by the start, it gives
 * the stored accounts their user agents and asks provisioning; after that,
 * an account naming a new version (its "update" entry) re-arms it to send
 * the page's UPDATE notice. Re-arming replaces what was pending, so a
 * second such account within the delay still makes one notice, naming
 * the last version: the page shows one "Please update" dialog, not one
 * per account. The start comes first all the same: an account naming a
 * version before the start's run is over (a command in the first second)
 * only keeps its version, and the end of that run arms the notice. */
struct tmr webapp_account_tmr;
char webapp_account_update_version[64];
struct http_cli *webapp_account_client;
struct http_req *webapp_account_request;

namespace {

constexpr size_t kDeleteAddressSize = 120;

struct odict *accounts;  // webapp_accounts; NULL until init
WebappStoreFile store;   // accounts.json

// The start's run is over (webapp_account_start_done since the init), and
// an UPDATE notice asked for before that waits for it
bool start_done;
bool notice_waiting;

// The page's UPDATE notice for webapp_account_update_version, sent
// kAccountUpdateMs from now (a notice still pending is replaced); asked
// for before the start's run is over, it waits for the end of that run
void update_notice() noexcept
{
	if (!start_done) {
		notice_waiting = true;
		return;
	}

	tmr_start(&webapp_account_tmr, kAccountUpdateMs,
		  webapp_account_update_handler, nullptr);
}

bool store_has_room() noexcept
{
	char key[8];

	return webapp_odict_free_key(accounts, key, sizeof(key));
}

// True when od holds rec (the same object) under any key
bool holds_object(const struct odict *od, const struct odict *rec) noexcept
{
	for (struct le *le = list_head(od ? &od->lst : nullptr); le;
	     le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		if (odict_entry_type(e) == ODICT_OBJECT &&
		    odict_entry_object(e) == rec)
			return true;
	}
	return false;
}

// Brings the accounts and the file up to date with each other. The user
// agents follow their records (account_uas_follow): a record another
// engine removed takes its user agent along, and one it added or rewrote
// gets its own (after the start's run, which makes those of the records
// it finds). *read: the file was read (the accounts may have changed).
int accounts_sync(WebappSync why, bool *read = nullptr) noexcept
{
	Ref<struct odict> before(
		static_cast<struct odict *>(mem_ref(accounts)));

	const int err = webapp_store_sync(&store, &accounts, why);
	if (read)
		*read = accounts != before.get();
	if (accounts == before.get())
		return err;

	account_uas_follow(before.get());
	if (!start_done || why == WebappSync::last)
		return err;

	for (struct le *le = list_head(&accounts->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		if (odict_entry_type(e) == ODICT_OBJECT &&
		    !holds_object(before.get(), odict_entry_object(e)))
			(void)webapp_account_ua_add(odict_entry_object(e));
	}
	return err;
}

// The store's timer: a change not stored yet, or a file not read yet
void accounts_retry() noexcept
{
	bool read = false;

	const int err = accounts_sync(WebappSync::retry, &read);
	if (read)
		webapp_accounts_push();
	// a failure is told once; a change written at last, when the page
	// was told it was not
	if (err || !webapp_store_pending(&store))
		webapp_ws_saved(WebappWs::kBaresip, "the accounts", err);
}

// Stores a copy of the record under the first free key
void store_record(const struct odict *rec, struct ua *ua) noexcept
{
	char key[8];

	// the key the store takes: the user agent is that record's
	const bool room = webapp_odict_free_key(accounts, key, sizeof(key));
	if (room)
		webapp_store_touch(&store, accounts, key);
	if (0 == webapp_odict_store(accounts, rec) && room) {
		const struct odict_entry *e = odict_lookup(accounts, key);
		if (e && odict_entry_type(e) == ODICT_OBJECT)
			account_record_ua_set(
				account_stored_index(odict_entry_object(e)),
				ua);
	}
}

// accounts with rec under key, before the record under next (at the end
// when next is "" or gone): the order the file had
int insert_record(const char *key, struct odict *rec, const char *next) noexcept
{
	Ref<struct odict> out;
	bool placed = false;

	int err = odict_alloc(out.out(), kAccountsHashSize);
	for (struct le *le = list_head(&accounts->lst); le && !err;
	     le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (!placed && next[0] &&
		    0 == str_cmp(odict_entry_key(e), next)) {
			placed = true;
			err = odict_entry_add(out.get(), key, ODICT_OBJECT,
					      rec);
		}
		if (!err)
			err = account_entry_copy(out.get(), e);
	}
	if (!err && !placed)
		err = odict_entry_add(out.get(), key, ODICT_OBJECT, rec);
	if (err)
		return err;

	mem_deref(accounts);
	accounts = out.release();
	return 0;
}

// webapp_account_delete; with keep, the record removed (the last one) is
// held with its password for the next "addsip"
int delete_records(const char *user, const char *domain, bool keep) noexcept
{
	char ruser[kWebappFieldSize];
	char rdomain[kWebappDomainSize];
	char addr[kDeleteAddressSize];

	if (!accounts)
		return 0;

	// among the records this engine shows: another engine's record
	// under the same key since then stays (and reaches this engine)
	for (struct le *le = list_head(&accounts->lst); le;) {
		const struct odict_entry *e = webapp_entry_of(le);
		le = le->next;

		if (odict_entry_type(e) != ODICT_OBJECT ||
		    !odict_entry_object(e))
			continue;
		if (!account_record_names(odict_entry_object(e), ruser,
					  sizeof(ruser), rdomain,
					  sizeof(rdomain)))
			continue;

		if (0 != str_cmp(rdomain, domain))
			continue;
		if (user && 0 != str_cmp(ruser, user))
			continue;

		const bool fits = re_snprintf(addr, sizeof(addr), "sip:%s@%s",
					      ruser, rdomain) >= 0;

		// the record's own user agent (a record whose user agent
		// could not be made has none: another record's is not touched)
		const int index = account_stored_index(odict_entry_object(e));
		struct ua *ua = account_record_ua(index);
		account_record_ua_set(index, nullptr);

		if (keep)
			account_edit_hold(e, le,
					  ua && ua == webapp_account_current());

		webapp_store_touch(&store, accounts, odict_entry_key(e));
		(void)odict_entry_del(accounts, odict_entry_key(e));

		if (webapp_ua_listed(ua))
			webapp_account_ua_free(ua);

		info("webapp/account: delete user %s\n", fits ? addr : "");

		if (user)
			break;

		// start again from the first record
		le = list_head(&accounts->lst);
	}

	// written once for all removed records; nothing when none was
	return accounts_sync(WebappSync::change);
}

}  // namespace

struct odict *webapp_accounts_get() noexcept
{
	return accounts;
}

bool webapp_accounts_unread() noexcept
{
	return webapp_store_unread(&store);
}

void account_take_update(struct odict *rec) noexcept
{
	bool has_update = false;

	for (struct le *le = list_head(&rec->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_STRING ||
		    !odict_entry_key(e) || !odict_entry_str(e) ||
		    0 != strcmp(odict_entry_key(e), "update"))
			continue;

		if (0 != strcmp(odict_entry_str(e), "false")) {
			str_ncpy(webapp_account_update_version,
				 odict_entry_str(e),
				 sizeof(webapp_account_update_version));
			update_notice();
		}
		has_update = true;
	}

	if (has_update)
		(void)odict_entry_del(rec, "update");
}

int webapp_account_add(struct odict *rec, bool *refused) noexcept
{
	if (refused)
		*refused = false;
	if (!rec)
		return EINVAL;

	if (webapp_account_refused(rec)) {
		account_edit_put_back();
		if (refused)
			*refused = true;
		return EINVAL;
	}

	if (!accounts) {
		account_edit_give(rec);
		(void)webapp_account_ua_add(rec);
		return 0;
	}

	if (!store_has_room()) {
		// no key left: nothing is made that the page could not
		// show or delete (the store says why it refuses)
		const int err = webapp_odict_store(accounts, rec);
		account_edit_put_back();
		if (refused)
			*refused = true;
		return err;
	}

	account_edit_give(rec);
	store_record(rec, webapp_account_ua_add(rec));
	return accounts_sync(WebappSync::change);
}

int webapp_account_store(const struct odict *rec, struct ua *ua) noexcept
{
	if (!accounts)
		return 0;

	store_record(rec, ua);
	return accounts_sync(WebappSync::change);
}

// Under its own key when that is still free, else under another free
// key (another engine took it meanwhile); with no key left it cannot
int account_store_put_back(struct odict *rec, const char *key, const char *next,
			   struct ua **uap) noexcept
{
	char addr[kDeleteAddressSize];
	char to[8];

	if (!accounts)
		return EINVAL;

	bool room = account_key_index(key) >= 0 && !odict_lookup(accounts, key);
	if (room)
		str_ncpy(to, key, sizeof(to));
	else
		room = webapp_odict_free_key(accounts, to, sizeof(to));

	const bool named = account_record_address(rec, addr, sizeof(addr));
	int err = ENOSPC;
	if (room) {
		webapp_store_touch(&store, accounts, to);
		// its registration's mark comes with its new user agent
		(void)odict_entry_del(rec, "status");
		err = insert_record(to, rec, next);
	}
	if (err) {
		_loglv(false, LEVEL_ERROR,
		       "webapp/account: the account %s could not be put back "
		       "(%m)\n",
		       named ? addr : "", err);
		return err;
	}

	*uap = webapp_account_ua_add(rec);
	info("webapp/account: put back user %s\n", named ? addr : "");

	(void)accounts_sync(WebappSync::change);
	return 0;
}

void webapp_account_delete(const char *user, const char *domain) noexcept
{
	(void)delete_records(user, domain, false);
}

int webapp_account_edit_delete(const char *user, const char *domain) noexcept
{
	webapp_account_edit_forget();
	return delete_records(user, domain, true);
}

int webapp_account_init() noexcept
{
	struct odict *loaded = nullptr;

	tmr_init(&webapp_account_tmr);
	start_done = false;
	notice_waiting = false;

	store.retry = accounts_retry;
	int err = webapp_store_load(&store, "accounts.json", &loaded);
	if (err)
		return err;
	// the texts are kept byte for byte: passwords among them
	store.records = true;

	info("webapp/account: init\n");

	if (loaded) {
		accounts = loaded;
	} else {
		// missing, unreadable or not JSON: an empty object (a file
		// that is there is kept aside before the first write)
		err = odict_alloc(&accounts, kAccountsHashSize);
		if (err)
			return err;
	}

	tmr_start(&webapp_account_tmr, kAccountStartMs,
		  webapp_account_start_handler, nullptr);

	return 0;
}

void webapp_account_start_done() noexcept
{
	start_done = true;

	if (notice_waiting) {
		notice_waiting = false;
		update_notice();
	}
}

void webapp_account_close() noexcept
{
	tmr_cancel(&webapp_account_tmr);
	start_done = false;
	notice_waiting = false;

	webapp_account_request = static_cast<struct http_req *>(
		mem_deref(webapp_account_request));
	webapp_account_client = static_cast<struct http_cli *>(
		mem_deref(webapp_account_client));

	// only changes the file does not hold yet (a save that failed):
	// accounts this engine did not change are never written
	if (accounts && webapp_store_pending(&store))
		(void)accounts_sync(WebappSync::last);
	webapp_store_forget(&store);

	accounts = static_cast<struct odict *>(mem_deref(accounts));
	webapp_account_edit_forget();

	// the engine frees the user agents themselves
	account_uas_forget();
}
