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
#include <span>

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/service.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_tracks.h"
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

constexpr uint32_t kAccountsHashSize = 32;
constexpr size_t kTransportSize = 4;  // 3
constexpr size_t kAccountStringSize = 512;
constexpr size_t kDeleteAddressSize = 120;

struct odict *accounts;  // webapp_accounts; NULL until init
WebappStoreFile store;   // accounts.json
struct ua *current_ua;   // never used unless found in uag_list
struct ua *service_ua;

// The user agent of each stored record, by the record's key: one per
// record, whatever the order of the start-up run, adds, deletes and
// provisioning (no reference; never used unless found in uag_list)
struct ua *record_uas[kWebappRecordKeys];

// The start's run is over (webapp_account_start_done since the init), and
// an UPDATE notice asked for before that waits for it
bool start_done;
bool notice_waiting;

// The record that the last "deletesip" removed, held with its password
// for the "addsip" right after it: the page's edit form sends the record
// back as it was pushed, and pushes carry no password. The password goes
// only to an add of the same account (see same_account). Wiped once used
// and whenever another command comes in between; an add that is refused
// puts the record back instead (edit_put_back).
struct odict *edit_record;

// Where the held record stood: its key, the key of the record after it
// ("" when it was the last), and whether its user agent dialled
char edit_key[8];
char edit_next[8];
bool edit_current;

constexpr char kPasswordKey[] = "password";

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
	char user[kWebappFieldSize], domain[kWebappFieldSize];

	if (!record_names(rec, user, sizeof(user), domain, sizeof(domain)))
		return false;

	return re_snprintf(addr, size, "sip:%s@%s", user, domain) >= 0;
}

void set_mark(struct odict *rec, const char *key, bool value) noexcept
{
	(void)odict_entry_del(rec, key);
	(void)odict_entry_add(rec, key, ODICT_BOOL, value);
}

// Every user agent refuses a caller's REFER (the page offers no call
// transfer): the engine then answers it with an error and leaves the call
// as it was. Put before every other parameter, so that a record's own
// "call_transfer" entry cannot turn it on again (the engine reads the
// first of two).
constexpr char kNoTransfer[] = ";call_transfer=no";

// Make and register one user agent from an account string. The string is
// read as a SIP address first: the engine's own error for an address it
// cannot read quotes the whole string, password included.
int make_ua(struct ua **uap, const char *aor) noexcept
{
	char full[kAccountStringSize + sizeof(kNoTransfer)];
	struct sip_addr addr;
	struct pl pl;

	pl_set_str(&pl, aor);
	int err = sip_addr_decode(&addr, &pl);
	if (err)
		return err;

	// the parameters start where the address ends
	const size_t head = pl_isset(&addr.params) ?
				    static_cast<size_t>(addr.params.p - aor) :
				    strlen(aor);
	if (re_snprintf(full, sizeof(full), "%b%s%s", aor, head, kNoTransfer,
			aor + head) < 0)
		return ENOMEM;

	err = ua_alloc(uap, full);
	corplat_wipe(full, sizeof(full));
	if (err)
		return err;

	(void)ua_register(*uap);
	return 0;
}

// A record's texts that make its account string, each cut as it is used
struct AccountFields {
	char user[kWebappFieldSize] = "";
	char password[kWebappFieldSize] = "";
	char domain[kWebappFieldSize] = "";
	char transport[kTransportSize] = "udp";
	char params[kWebappParamsSize] = "";
	char quick[kWebappParamsSize] = "";
	bool quick_mark = false;
};

// The room of one of the fields
template <auto Member> std::span<char> field_of(AccountFields &f) noexcept
{
	return f.*Member;
}

struct AccountKey {
	const char *name;
	std::span<char> (*field)(AccountFields &f) noexcept;  // NULL: a mark
	bool AccountFields::*present;  // set true when the entry is there
};

// The record's entries that are not account parameters of the engine:
// a field each, or none for the marks the page and the store add
constexpr AccountKey kAccountKeys[] = {
	{"user", field_of<&AccountFields::user>, nullptr},
	{"password", field_of<&AccountFields::password>, nullptr},
	{"domain", field_of<&AccountFields::domain>, nullptr},
	{"transport", field_of<&AccountFields::transport>, nullptr},
	{"command", nullptr, nullptr},
	{"status", nullptr, nullptr},
	{"update", nullptr, nullptr},
	{"quick", field_of<&AccountFields::quick>, &AccountFields::quick_mark},
};

// The entry of kAccountKeys for the key, else NULL (a parameter)
const AccountKey *account_key(const char *key) noexcept
{
	return webapp_find_named(kAccountKeys, key);
}

bool is_mark_key(const char *key) noexcept
{
	const AccountKey *k = account_key(key);
	return k && !k->field;
}

void read_fields(AccountFields *f, const struct odict *rec) noexcept
{
	size_t plen = 0;

	for (struct le *le = list_head(&rec->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_STRING ||
		    !odict_entry_key(e) || !odict_entry_str(e))
			continue;

		const char *key = odict_entry_key(e);
		const char *val = odict_entry_str(e);
		const AccountKey *k = account_key(key);

		if (k) {
			if (k->field) {
				const std::span<char> to = k->field(*f);
				str_ncpy(to.data(), val, to.size());
			}
			if (k->present)
				f->*(k->present) = true;
			continue;
		}

		// ";key=value" while it fits; the rest is cut off
		for (const char *p : {";", key, "=", val}) {
			for (; *p && plen + 1 < sizeof(f->params); ++p)
				f->params[plen++] = *p;
		}
		f->params[plen] = '\0';
	}
}

// The account parameters that decide where the user agent registers and
// whom it answers a digest challenge as
constexpr const char *kTargetParams[] = {"outbound",  "outbound1", "outbound2",
					 "outbound3", "outbound4", "auth_user"};

// The value of a parameter in a ";key=value..." text as the engine finds
// it (the first one), empty when there is none
void param_value(struct pl *val, const char *params, const char *name) noexcept
{
	struct pl pl;

	pl_set_str(&pl, params);
	if (msg_param_decode(&pl, name, val))
		*val = pl_null;
}

bool same_params(const char *a, const char *b) noexcept
{
	for (const char *name : kTargetParams) {
		struct pl va, vb;
		param_value(&va, a, name);
		param_value(&vb, b, name);
		if (pl_isset(&va) != pl_isset(&vb) ||
		    (pl_isset(&va) && pl_cmp(&va, &vb)))
			return false;
	}
	return true;
}

// Two records are the same account where a password is concerned: the
// same user at the same domain over the same transport, with the same
// outbound proxies and authentication user, for the account and for its
// quick user agent (whose parameter text the engine reads the same way).
// The page's edit form asks for a new password by the same entries
// (assets/js/ui_account_password.js).
bool same_account(const struct odict *a, const struct odict *b) noexcept
{
	AccountFields fa, fb;
	char qa[kWebappParamsSize + 1], qb[kWebappParamsSize + 1];

	read_fields(&fa, a);
	read_fields(&fb, b);

	if (strcmp(fa.user, fb.user) || strcmp(fa.domain, fb.domain) ||
	    strcmp(fa.transport, fb.transport) ||
	    fa.quick_mark != fb.quick_mark)
		return false;

	(void)re_snprintf(qa, sizeof(qa), ";%s", fa.quick);
	(void)re_snprintf(qb, sizeof(qb), ";%s", fb.quick);

	return same_params(fa.params, fb.params) && same_params(qa, qb);
}

// A control character (below 0x20, or 0x7f) in a text of the record that
// goes into the engine's account string, and so into SIP messages: the
// name of the first such entry (its key when the key itself holds one),
// else NULL
const char *control_field(const struct odict *rec) noexcept
{
	const auto has_control = [](const char *s) {
		for (; *s; ++s) {
			const auto b = static_cast<unsigned char>(*s);
			if (b < 0x20 || b == 0x7f)
				return true;
		}
		return false;
	};

	for (struct le *le = list_head(&rec->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_STRING ||
		    !odict_entry_key(e) || !odict_entry_str(e))
			continue;
		if (is_mark_key(odict_entry_key(e)))
			continue;
		if (has_control(odict_entry_key(e)) ||
		    has_control(odict_entry_str(e)))
			return odict_entry_key(e);
	}
	return nullptr;
}

// The number of one of the store's keys ("0" to "99", no leading zero),
// -1 for any other text
int key_index(const char *k) noexcept
{
	int n = 0;

	for (const char *p = k; *p; ++p) {
		if (*p < '0' || *p > '9' || (p == k && *p == '0' && p[1]))
			return -1;
		n = n * 10 + (*p - '0');
		if (n >= static_cast<int>(kWebappRecordKeys))
			return -1;
	}
	return k[0] ? n : -1;
}

// The key number of a stored record, -1 when rec is not one
int stored_index(const struct odict *rec) noexcept
{
	if (!accounts || !rec)
		return -1;

	for (struct le *le = list_head(&accounts->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) == ODICT_OBJECT &&
		    odict_entry_object(e) == rec)
			return key_index(odict_entry_key(e));
	}
	return -1;
}

bool store_has_room() noexcept
{
	char key[8];

	return webapp_odict_free_key(accounts, key, sizeof(key));
}

// Takes the store lock and brings the accounts up to date with the file.
// Each record keeps its user agent wherever it now stands; records that
// another engine added get theirs at the next start, and the user agents
// of records it removed go with them (a deleted account must not stay
// registered here).
void accounts_begin() noexcept
{
	struct ua *moved[kWebappRecordKeys] = {};
	bool kept[kWebappRecordKeys] = {};
	char key[8];

	Ref<struct odict> before(
		static_cast<struct odict *>(mem_ref(accounts)));
	(void)webapp_store_begin(&store, &accounts);
	if (accounts == before.get())
		return;

	for (unsigned i = 0; i < kWebappRecordKeys; ++i) {
		if (!record_uas[i] ||
		    re_snprintf(key, sizeof(key), "%u", i) < 0)
			continue;
		const struct odict_entry *was = odict_lookup(before.get(), key);
		if (!was || odict_entry_type(was) != ODICT_OBJECT)
			continue;
		const int now = stored_index(odict_entry_object(was));
		if (now >= 0) {
			moved[now] = record_uas[i];
			kept[i] = true;
		}
	}

	struct ua *gone[kWebappRecordKeys] = {};
	for (unsigned i = 0; i < kWebappRecordKeys; ++i) {
		if (!kept[i])
			gone[i] = record_uas[i];
	}
	std::copy(std::begin(moved), std::end(moved), std::begin(record_uas));
	for (struct ua *ua : gone) {
		if (webapp_ua_listed(ua))
			webapp_account_ua_free(ua);
	}
}

int accounts_end() noexcept
{
	return webapp_store_end(&store, accounts);
}

// Stores a copy of the record under the first free key (begun)
void store_record(const struct odict *rec, struct ua *ua) noexcept
{
	char key[8];

	// the key the store takes: the user agent is that record's
	const bool room = webapp_odict_free_key(accounts, key, sizeof(key));
	if (room)
		webapp_store_touch(&store, accounts, key);
	if (0 == webapp_odict_store(accounts, rec) && room) {
		const struct odict_entry *e = odict_lookup(accounts, key);
		const int index = e && odict_entry_type(e) == ODICT_OBJECT ?
					  stored_index(odict_entry_object(e)) :
					  -1;
		if (index >= 0)
			record_uas[index] = ua;
	}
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

// A record's "update" entries go; a version other than "false" is kept
// for the page's UPDATE notice
void take_update(struct odict *rec) noexcept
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

// Make and register the user agent of the fields with these parameters
// (the quick one with quick); a failure is logged
int make_account_ua(struct ua **uap, const AccountFields &f, const char *params,
		    bool quick) noexcept
{
	char aor[kAccountStringSize];

	(void)webapp_account_string(aor, sizeof(aor), f.user, f.domain,
				    f.transport, f.password, params, quick,
				    false);

	const int err = make_ua(uap, aor);
	corplat_wipe(aor, sizeof(aor));
	if (err)
		warning("webapp/account: ua_alloc failed for %s@%s (%m)\n",
			f.user, f.domain, err);
	return err;
}

// The quick user agent of a record's fields, logged without its password
void make_quick_ua(const AccountFields &f) noexcept
{
	char masked[kAccountStringSize];
	struct ua *quick = nullptr;

	(void)webapp_account_string(masked, sizeof(masked), f.user, f.domain,
				    f.transport, f.password, f.quick, true,
				    true);
	warning("register quick %s\n", masked);

	(void)make_account_ua(&quick, f, f.quick, true);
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

	webapp_ws_send_json(WebappWs::kBaresip, pub.get());
}

void webapp_account_edit_forget() noexcept
{
	if (!edit_record)
		return;

	// the record is no longer stored: its password's bytes go now
	for (struct le *le = list_head(&edit_record->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		if (odict_entry_type(e) == ODICT_STRING && odict_entry_str(e) &&
		    0 == str_cmp(odict_entry_key(e), kPasswordKey))
			corplat_wipe(odict_entry_str(e),
				     strlen(odict_entry_str(e)));
	}
	edit_record = static_cast<struct odict *>(mem_deref(edit_record));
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

struct ua *webapp_account_ua_add(struct odict *rec) noexcept
{
	AccountFields f;

	if (!rec)
		return nullptr;

	// a stored record that has its user agent gets no second one
	const int index = stored_index(rec);
	if (index >= 0 && webapp_ua_listed(record_uas[index]))
		return record_uas[index];

	read_fields(&f, rec);
	take_update(rec);

	const char *field = control_field(rec);
	if (field) {
		warning("webapp/account: the account's \"%H\" holds a control "
			"character; no user agent is made\n",
			utf8_encode, field);
		corplat_wipe(f.password, sizeof(f.password));
		return nullptr;
	}

	struct ua *ua = nullptr;
	if (make_account_ua(&ua, f, f.params, false)) {
		corplat_wipe(f.password, sizeof(f.password));
		return nullptr;
	}

	if (index >= 0)
		record_uas[index] = ua;

	if (is_service_domain(f.domain))
		service_ua = ua;

	if (f.quick_mark)
		make_quick_ua(f);

	corplat_wipe(f.password, sizeof(f.password));
	return ua;
}

bool webapp_account_refused(const struct odict *rec) noexcept
{
	// a line break in a field would start a header of our REGISTER
	const char *field = rec ? control_field(rec) : nullptr;
	if (!field)
		return false;

	warning("webapp/account: the account's \"%H\" holds a control "
		"character; the account is refused\n",
		utf8_encode, field);
	return true;
}

namespace {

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
			err = entry_copy(out.get(), e);
	}
	if (!err && !placed)
		err = odict_entry_add(out.get(), key, ODICT_OBJECT, rec);
	if (err)
		return err;

	mem_deref(accounts);
	accounts = out.release();
	return 0;
}

// The "addsip" right after a "deletesip" was refused: the record the
// delete removed goes back as it was, under its key and where it stood,
// with its password and a user agent of its own (it dials again when it
// did), so that a refused edit never loses the account. Under another
// free key when another engine took its own meanwhile; with no key left
// it cannot, and an error line says so. Nothing when no record is held.
void edit_put_back() noexcept
{
	char addr[kDeleteAddressSize];
	char key[8];

	if (!edit_record || !accounts) {
		webapp_account_edit_forget();
		return;
	}

	accounts_begin();

	bool room =
		key_index(edit_key) >= 0 && !odict_lookup(accounts, edit_key);
	if (room)
		str_ncpy(key, edit_key, sizeof(key));
	else
		room = webapp_odict_free_key(accounts, key, sizeof(key));

	const bool named = record_address(edit_record, addr, sizeof(addr));
	int err = ENOSPC;
	if (room) {
		webapp_store_touch(&store, accounts, key);
		// its registration's mark comes with its new user agent
		(void)odict_entry_del(edit_record, "status");
		err = insert_record(key, edit_record, edit_next);
	}
	if (err) {
		_loglv(false, LEVEL_ERROR,
		       "webapp/account: the account %s could not be put back "
		       "(%m)\n",
		       named ? addr : "", err);
		(void)accounts_end();
		webapp_account_edit_forget();
		return;
	}

	// stored again: the password's bytes stay
	Ref<struct odict> rec(edit_record);
	edit_record = nullptr;

	struct ua *ua = webapp_account_ua_add(rec.get());
	if (ua && edit_current)
		current_ua = ua;
	info("webapp/account: put back user %s\n", named ? addr : "");

	(void)accounts_end();
}

// The page's edit without a new password: the removed record's, for the
// same account only; the hold ends here
void edit_give(struct odict *rec) noexcept
{
	const char *held = edit_record ? record_password(edit_record) : nullptr;

	if (held && !record_password(rec) && same_account(rec, edit_record)) {
		(void)odict_entry_del(rec, kPasswordKey);
		(void)odict_entry_add(rec, kPasswordKey, ODICT_STRING, held);
	}
	webapp_account_edit_forget();
}

}  // namespace

int webapp_account_add(struct odict *rec, bool *refused) noexcept
{
	if (refused)
		*refused = false;
	if (!rec)
		return EINVAL;

	if (webapp_account_refused(rec)) {
		edit_put_back();
		if (refused)
			*refused = true;
		return EINVAL;
	}

	if (!accounts) {
		edit_give(rec);
		(void)webapp_account_ua_add(rec);
		return 0;
	}

	accounts_begin();

	if (!store_has_room()) {
		// no key left: nothing is made that the page could not
		// show or delete (the store says why it refuses)
		const int err = webapp_odict_store(accounts, rec);
		(void)accounts_end();
		edit_put_back();
		if (refused)
			*refused = true;
		return err;
	}

	edit_give(rec);
	store_record(rec, webapp_account_ua_add(rec));
	return accounts_end();
}

int webapp_account_store(const struct odict *rec, struct ua *ua) noexcept
{
	if (!accounts)
		return 0;

	accounts_begin();
	store_record(rec, ua);
	return accounts_end();
}

void webapp_account_ua_free(struct ua *ua) noexcept
{
	if (!ua)
		return;

	if (current_ua == ua)
		current_ua = nullptr;
	if (service_ua == ua)
		service_ua = nullptr;
	for (struct ua *&bound : record_uas) {
		if (bound == ua)
			bound = nullptr;
	}

	// the tracks go first: while freeing the user agent the engine
	// reports each of its calls closed ("User-Agent deleted"), and no
	// track may point at a call being freed
	webapp_sessions_release_ua(ua);

	mem_deref(ua);
}

namespace {

// The record of e, which the delete removes, held with where it stands
// (next: the list element after it, or NULL)
void edit_hold(const struct odict_entry *e, const struct le *next,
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
}

// webapp_account_delete; with keep, the password of a removed record
// (the last one) is held for the next "addsip"
int delete_records(const char *user, const char *domain, bool keep) noexcept
{
	char ruser[kWebappFieldSize];
	char rdomain[kWebappDomainSize];
	char addr[kDeleteAddressSize];

	if (!accounts)
		return 0;

	accounts_begin();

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

		// the record's own user agent (a record whose user agent
		// could not be made has none: another record's is not touched)
		const int index = stored_index(odict_entry_object(e));
		struct ua *ua = index >= 0 ? record_uas[index] : nullptr;
		if (index >= 0)
			record_uas[index] = nullptr;

		if (keep)
			edit_hold(e, le, ua && ua == current_ua);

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
	return accounts_end();
}

}  // namespace

void webapp_account_delete(const char *user, const char *domain) noexcept
{
	(void)delete_records(user, domain, false);
}

int webapp_account_edit_delete(const char *user, const char *domain) noexcept
{
	webapp_account_edit_forget();
	return delete_records(user, domain, true);
}

void webapp_account_status(const char *aor, bool status) noexcept
{
	char addr[kWebappAddressSize];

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
	char current[kWebappAddressSize];
	char addr[kWebappAddressSize];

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
	start_done = false;
	notice_waiting = false;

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
	if (accounts && webapp_store_pending(&store)) {
		accounts_begin();
		(void)accounts_end();
	}
	webapp_store_forget(&store);

	accounts = static_cast<struct odict *>(mem_deref(accounts));
	webapp_account_edit_forget();

	// the engine frees the user agents themselves
	current_ua = nullptr;
	service_ua = nullptr;
	for (struct ua *&bound : record_uas)
		bound = nullptr;
}
