/**
 * @file account_records.cpp  The account records and their keys: which
 * entries of a record are the account's fields, which are engine
 * parameters and which are marks; a record's names and address; the
 * store key a record stands under; the "status" and "current" marks.
 *
 * [engine-thread] all of it. No locks.
 */
#include <cstring>
#include <span>

#include "modules/webapp/account_parts.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"

namespace {

void set_mark(struct odict *rec, const char *key, bool value) noexcept
{
	(void)odict_entry_del(rec, key);
	(void)odict_entry_add(rec, key, ODICT_BOOL, value);
}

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

}  // namespace

bool account_is_mark(const char *key) noexcept
{
	const AccountKey *k = account_key(key);
	return k && !k->field;
}

void account_read_fields(AccountFields *f, const struct odict *rec) noexcept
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

bool account_record_names(const struct odict *rec, char *user, size_t usize,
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

bool account_record_address(const struct odict *rec, char *addr,
			    size_t size) noexcept
{
	char user[kWebappFieldSize], domain[kWebappFieldSize];

	if (!account_record_names(rec, user, sizeof(user), domain,
				  sizeof(domain)))
		return false;

	return re_snprintf(addr, size, "sip:%s@%s", user, domain) >= 0;
}

int account_key_index(const char *k) noexcept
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

int account_stored_index(const struct odict *rec) noexcept
{
	const struct odict *accounts = webapp_accounts_get();

	if (!accounts || !rec)
		return -1;

	for (struct le *le = list_head(&accounts->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) == ODICT_OBJECT &&
		    odict_entry_object(e) == rec)
			return account_key_index(odict_entry_key(e));
	}
	return -1;
}

void webapp_account_status(const char *aor, bool status) noexcept
{
	const struct odict *accounts = webapp_accounts_get();
	char addr[kWebappAddressSize];

	if (!accounts || !aor)
		return;

	for (struct le *le = list_head(&accounts->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (odict_entry_type(e) != ODICT_OBJECT ||
		    !odict_entry_object(e))
			continue;
		if (!account_record_address(odict_entry_object(e), addr,
					    sizeof(addr)))
			continue;
		if (0 == strcmp(addr, aor))
			set_mark(odict_entry_object(e), "status", status);
	}
}

void webapp_account_current_mark() noexcept
{
	const struct odict *accounts = webapp_accounts_get();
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
		    account_record_address(odict_entry_object(e), addr,
					   sizeof(addr)) &&
		    0 == strcmp(addr, current))
			(void)odict_entry_add(odict_entry_object(e), "current",
					      ODICT_BOOL, true);
	}
}
