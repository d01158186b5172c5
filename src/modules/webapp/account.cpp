/**
 * @file account.cpp  The SIP accounts: the accounts object and its file
 * accounts.json, one registered user agent per record (and a "quick"
 * one for records that ask for it), the registration status and current
 * marks, and which user agent dials (the current one) and which is the
 * service's.
 *
 * [engine-thread] all of it: module start and stop, timers, commands,
 * registration events and the provisioning reply. No locks.
 */
#include <algorithm>
#include <cstring>

#include "mem_ref.h"
#include "service.h"
#include "webapp_calls.h"
#include "webapp_int.h"

struct tmr webapp_account_tmr;
char webapp_account_update_version[64];
struct http_cli *webapp_account_client;
struct http_req *webapp_account_request;

namespace {

constexpr uint32_t kAccountsHashSize = 32;
constexpr size_t kFieldSize = 50;         // user, password, domain: 49
constexpr size_t kDeleteDomainSize = 70;  // domain when deleting: 69
constexpr size_t kTransportSize = 4;      // 3
constexpr size_t kParamsSize = 300;       // parameters, quick text: 299
constexpr size_t kAccountStringSize = 512;
constexpr size_t kAddressSize = 100;
constexpr size_t kDeleteAddressSize = 120;

struct odict *accounts;  // webapp_accounts; NULL until init
WebappStoreFile store;   // accounts.json
struct ua *current_ua;   // never used unless found in uag_list
struct ua *service_ua;

// The password of the record that the last "deletesip" removed, held for
// the "addsip" right after it: the page's edit form sends the record back
// as it was pushed, and pushes carry no password. Wiped once used and
// whenever another command comes in between.
char *edit_password;

constexpr char kPasswordKey[] = "password";

bool is_service_domain(const char *domain) noexcept
{
	return std::ranges::any_of(service::kDomains, [domain](const char *d) {
		return 0 == str_cmp(domain, d);
	});
}

// The record's "user" and "domain" texts, each cut to the given sizes;
// false when either is missing or not a string
bool record_names(const struct odict *rec, char *user, size_t usize,
		  char *domain, size_t dsize) noexcept
{
	const char *u = odict_string(rec, "user");
	const char *d = odict_string(rec, "domain");

	if (!u || !d)
		return false;

	str_ncpy(user, u, usize);
	str_ncpy(domain, d, dsize);
	return true;
}

// "sip:USER@DOMAIN" of a record in size bytes; false when it has no
// names or the address does not fit
bool record_address(const struct odict *rec, char *addr, size_t size) noexcept
{
	char user[kFieldSize], domain[kFieldSize];

	if (!record_names(rec, user, sizeof(user), domain, sizeof(domain)))
		return false;

	return re_snprintf(addr, size, "sip:%s@%s", user, domain) >= 0;
}

void set_mark(struct odict *rec, const char *key, bool value) noexcept
{
	(void)odict_entry_del(rec, key);
	(void)odict_entry_add(rec, key, ODICT_BOOL, value);
}

// Make and register one user agent from an account string. The string is
// read as a SIP address first: the engine's own error for an address it
// cannot read quotes the whole string, password included.
int make_ua(struct ua **uap, const char *aor) noexcept
{
	struct sip_addr addr;
	struct pl pl;

	pl_set_str(&pl, aor);
	int err = sip_addr_decode(&addr, &pl);
	if (err)
		return err;

	err = ua_alloc(uap, aor);
	if (err)
		return err;

	(void)ua_register(*uap);
	return 0;
}

bool store_has_room() noexcept
{
	char key[8];

	return webapp_odict_free_key(accounts, key, sizeof(key));
}

// A non-empty "password" text of a record, else NULL
const char *record_password(const struct odict *rec) noexcept
{
	const char *pw = odict_string(rec, kPasswordKey);

	return pw && pw[0] ? pw : nullptr;
}

// One entry added to od under its own key with its own value (containers
// are shared, not copied)
int entry_copy(struct odict *od, const struct odict_entry *e) noexcept
{
	switch (odict_entry_type(e)) {
	case ODICT_OBJECT:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e),
				       odict_entry_object(e));
	case ODICT_ARRAY:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e),
				       odict_entry_array(e));
	case ODICT_STRING:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e), odict_entry_str(e));
	case ODICT_INT:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e), odict_entry_int(e));
	case ODICT_DOUBLE:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e), odict_entry_dbl(e));
	case ODICT_BOOL:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e),
				       odict_entry_boolean(e));
	case ODICT_NULL:
		return odict_entry_add(od, odict_entry_key(e),
				       odict_entry_type(e));
	case ODICT_ERR:
		break;
	}
	return EINVAL;
}

// A record as the page gets it: every entry but "password"
int record_public(struct odict **recp, const struct odict *rec) noexcept
{
	Ref<struct odict> copy;

	int err = odict_alloc(copy.out(), kAccountsHashSize);
	for (struct le *le = list_head(&rec->lst); le && !err; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (0 != str_cmp(odict_entry_key(e), kPasswordKey))
			err = entry_copy(copy.get(), e);
	}

	if (!err)
		*recp = copy.release();
	return err;
}

}  // namespace

bool webapp_ua_listed(const struct ua *ua) noexcept
{
	if (!ua)
		return false;

	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		if (le->data == ua)
			return true;
	}
	return false;
}

struct odict *webapp_accounts_get() noexcept
{
	return accounts;
}

int webapp_accounts_public(struct odict **odp) noexcept
{
	Ref<struct odict> out;

	if (!odp)
		return EINVAL;

	*odp = nullptr;
	if (!accounts)
		return 0;

	int err = odict_alloc(out.out(), kAccountsHashSize);
	for (struct le *le = list_head(&accounts->lst); le && !err;
	     le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_OBJECT ||
		    !odict_entry_object(e)) {
			err = entry_copy(out.get(), e);
			continue;
		}

		Ref<struct odict> rec;
		err = record_public(rec.out(), odict_entry_object(e));
		if (!err)
			err = odict_entry_add(out.get(), odict_entry_key(e),
					      ODICT_OBJECT, rec.get());
	}

	if (!err)
		*odp = out.release();
	return err;
}

void webapp_accounts_push() noexcept
{
	Ref<struct odict> pub;

	// without memory for the copy nothing is sent, never the original
	if (webapp_accounts_public(pub.out()))
		return;

	webapp_ws_send_json(WS_BARESIP, pub.get());
}

void webapp_account_edit_forget() noexcept
{
	if (!edit_password)
		return;

	explicit_bzero(edit_password, strlen(edit_password));
	edit_password = static_cast<char *>(mem_deref(edit_password));
}

int webapp_account_string(char *buf, size_t size, const char *user,
			  const char *domain, const char *transport,
			  const char *password, const char *params, bool quick,
			  bool masked) noexcept
{
	if (!buf || !size)
		return -1;

	// the quick user agent's name and media setting around the same
	// fields; masked leaves out the password's parameter altogether
	const int n =
		re_snprintf(buf, size, "<sip:%s%s@%s;transport=%s>%s%s;%s%s",
			    quick ? "quick-" : "", user, domain, transport,
			    masked ? "" : ";auth_pass=", masked ? "" : password,
			    params, quick ? ";rtcp_mux=yes" : "");
	if (n < 0)
		buf[0] = '\0';

	return n;
}

void webapp_account_ua_add(struct odict *rec) noexcept
{
	char user[kFieldSize] = "";
	char password[kFieldSize] = "";
	char domain[kFieldSize] = "";
	char transport[kTransportSize] = "udp";
	char params[kParamsSize] = "";
	char quick[kParamsSize] = "";
	char aor[kAccountStringSize];
	bool quick_mark = false;
	bool has_update = false;
	size_t plen = 0;

	if (!rec)
		return;

	for (struct le *le = list_head(&rec->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_STRING ||
		    !odict_entry_key(e) || !odict_entry_str(e))
			continue;

		const char *key = odict_entry_key(e);
		const char *val = odict_entry_str(e);

		if (0 == strcmp(key, "user")) {
			str_ncpy(user, val, sizeof(user));
		} else if (0 == strcmp(key, "password")) {
			str_ncpy(password, val, sizeof(password));
		} else if (0 == strcmp(key, "domain")) {
			str_ncpy(domain, val, sizeof(domain));
		} else if (0 == strcmp(key, "transport")) {
			str_ncpy(transport, val, sizeof(transport));
		} else if (0 == strcmp(key, "command") ||
			   0 == strcmp(key, "status")) {
			continue;
		} else if (0 == strcmp(key, "quick")) {
			str_ncpy(quick, val, sizeof(quick));
			quick_mark = true;
		} else if (0 == strcmp(key, "update")) {
			if (0 != strcmp(val, "false")) {
				str_ncpy(webapp_account_update_version, val,
					 sizeof(webapp_account_update_version));
				tmr_start(&webapp_account_tmr, kAccountUpdateMs,
					  webapp_account_update_handler,
					  nullptr);
			}
			has_update = true;
		} else {
			// ";key=value" while it fits; the rest is cut off
			for (const char *p : {";", key, "=", val}) {
				for (; *p && plen + 1 < sizeof(params); ++p)
					params[plen++] = *p;
			}
			params[plen] = '\0';
		}
	}

	if (has_update)
		(void)odict_entry_del(rec, "update");

	(void)webapp_account_string(aor, sizeof(aor), user, domain, transport,
				    password, params, false, false);

	struct ua *ua = nullptr;
	int err = make_ua(&ua, aor);
	if (err) {
		warning("webapp/account: ua_alloc failed for %s@%s (%m)\n",
			user, domain, err);
		return;
	}

	if (is_service_domain(domain))
		service_ua = ua;

	if (!quick_mark)
		return;

	(void)webapp_account_string(aor, sizeof(aor), user, domain, transport,
				    password, quick, true, true);
	warning("register quick %s\n", aor);

	(void)webapp_account_string(aor, sizeof(aor), user, domain, transport,
				    password, quick, true, false);
	err = make_ua(&ua, aor);
	if (err)
		warning("webapp/account: ua_alloc failed for %s@%s (%m)\n",
			user, domain, err);
}

int webapp_account_add(struct odict *rec) noexcept
{
	// the page's edit without a new password: the removed record's
	if (rec && edit_password && !record_password(rec)) {
		(void)odict_entry_del(rec, kPasswordKey);
		(void)odict_entry_add(rec, kPasswordKey, ODICT_STRING,
				      edit_password);
	}
	webapp_account_edit_forget();

	if (accounts && !store_has_room()) {
		// no key left: nothing is made that the page could not
		// show or delete (the store says why it refuses)
		return webapp_odict_store(accounts, rec);
	}

	webapp_account_ua_add(rec);

	return webapp_account_store(rec);
}

int webapp_account_store(const struct odict *rec) noexcept
{
	if (!accounts)
		return 0;

	(void)webapp_odict_store(accounts, rec);

	return webapp_store_save(&store, accounts);
}

void webapp_account_ua_free(struct ua *ua) noexcept
{
	if (!ua)
		return;

	if (current_ua == ua)
		current_ua = nullptr;
	if (service_ua == ua)
		service_ua = nullptr;

	// freeing a user agent frees its calls without a call-closed event
	webapp_sessions_release_ua(ua);

	mem_deref(ua);
}

namespace {

// webapp_account_delete; with keep, the password of a removed record
// (the last one) is held for the next "addsip"
void delete_records(const char *user, const char *domain, bool keep) noexcept
{
	char ruser[kFieldSize];
	char rdomain[kDeleteDomainSize];
	char addr[kDeleteAddressSize];

	bool removed = false;

	if (!accounts)
		return;

	for (struct le *le = list_head(&accounts->lst); le;) {
		const struct odict_entry *e = webapp_entry_of(le);
		le = le->next;

		if (odict_entry_type(e) != ODICT_OBJECT ||
		    !odict_entry_object(e))
			continue;
		if (!record_names(odict_entry_object(e), ruser, sizeof(ruser),
				  rdomain, sizeof(rdomain)))
			continue;

		if (0 != str_cmp(rdomain, domain))
			continue;
		if (user && 0 != str_cmp(ruser, user))
			continue;

		const bool fits = re_snprintf(addr, sizeof(addr), "sip:%s@%s",
					      ruser, rdomain) >= 0;

		if (keep) {
			webapp_account_edit_forget();
			const char *pw = record_password(odict_entry_object(e));
			if (pw)
				(void)str_dup(&edit_password, pw);
		}

		(void)odict_entry_del(accounts, odict_entry_key(e));
		removed = true;

		if (fits)
			webapp_account_ua_free(uag_find_aor(addr));

		info("webapp/account: delete user %s\n", fits ? addr : "");

		if (user)
			break;

		// start again from the first record
		le = list_head(&accounts->lst);
	}

	if (removed)
		(void)webapp_store_save(&store, accounts);
}

}  // namespace

void webapp_account_delete(const char *user, const char *domain) noexcept
{
	delete_records(user, domain, false);
}

void webapp_account_edit_delete(const char *user, const char *domain) noexcept
{
	webapp_account_edit_forget();
	delete_records(user, domain, true);
}

void webapp_account_status(const char *aor, bool status) noexcept
{
	char addr[kAddressSize];

	if (!accounts || !aor)
		return;

	for (struct le *le = list_head(&accounts->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_OBJECT ||
		    !odict_entry_object(e))
			continue;
		if (!record_address(odict_entry_object(e), addr, sizeof(addr)))
			continue;
		if (0 == strcmp(addr, aor))
			set_mark(odict_entry_object(e), "status", status);
	}
}

struct ua *webapp_account_current() noexcept
{
	if (webapp_ua_listed(current_ua))
		return current_ua;

	struct le *first = list_head(uag_list());
	current_ua = first ? static_cast<struct ua *>(first->data) : nullptr;

	return current_ua;
}

void webapp_account_current_set(struct ua *ua) noexcept
{
	current_ua = ua;
}

void webapp_account_current_mark() noexcept
{
	char current[kAddressSize];
	char addr[kAddressSize];

	struct ua *ua = webapp_account_current();
	const char *aor = ua ? account_aor(ua_account(ua)) : nullptr;

	if (!aor || !accounts)
		return;

	// an address too long for the text marks no record
	if (strlen(aor) >= sizeof(current))
		current[0] = '\0';
	else
		str_ncpy(current, aor, sizeof(current));

	for (struct le *le = list_head(&accounts->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_OBJECT ||
		    !odict_entry_object(e))
			continue;
		if (!odict_string(odict_entry_object(e), "user") ||
		    !odict_string(odict_entry_object(e), "domain"))
			continue;

		(void)odict_entry_del(odict_entry_object(e), "current");
		if (current[0] &&
		    record_address(odict_entry_object(e), addr, sizeof(addr)) &&
		    0 == strcmp(addr, current))
			(void)odict_entry_add(odict_entry_object(e), "current",
					      ODICT_BOOL, true);
	}
}

struct ua *webapp_account_service_ua() noexcept
{
	return service_ua;
}

void webapp_account_current_service() noexcept
{
	current_ua = service_ua;
}

int webapp_account_init() noexcept
{
	struct odict *loaded = nullptr;

	tmr_init(&webapp_account_tmr);

	int err = webapp_store_load(&store, "accounts.json", &loaded);
	if (err)
		return err;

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

void webapp_account_close() noexcept
{
	tmr_cancel(&webapp_account_tmr);

	webapp_account_request = static_cast<struct http_req *>(
		mem_deref(webapp_account_request));
	webapp_account_client = static_cast<struct http_cli *>(
		mem_deref(webapp_account_client));

	if (accounts)
		(void)webapp_store_save(&store, accounts);

	accounts = static_cast<struct odict *>(mem_deref(accounts));
	webapp_account_edit_forget();

	// the engine frees the user agents themselves
	current_ua = nullptr;
	service_ua = nullptr;
}
