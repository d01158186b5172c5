/**
 * @file account_ua.cpp  The user agents of the accounts: one made and
 * registered per stored record (and a "quick" one for records that ask
 * for it) from the record's account string, which is wiped once the
 * engine has it; which user agent is each stored record's, which one
 * dials (the current one) and which is the service's.
 *
 * [engine-thread] all of it. No locks.
 */
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/base/platform.h"
#include "modules/webapp/account_parts.h"
#include "modules/webapp/service.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_tracks.h"

namespace {

constexpr size_t kAccountStringSize = 512;

struct ua *current_ua;  // never used unless found in uag_list
struct ua *service_ua;

// The user agent of each stored record, by the record's key: one per
// record, whatever the order of the start-up run, adds, deletes and
// provisioning (no reference; never used unless found in uag_list)
struct ua *record_uas[kWebappRecordKeys];

bool is_service_domain(const char *domain) noexcept
{
	return std::ranges::any_of(service::kDomains, [domain](const char *d) {
		return 0 == str_cmp(domain, d);
	});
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
	const int index = account_stored_index(rec);
	if (index >= 0 && webapp_ua_listed(record_uas[index]))
		return record_uas[index];

	account_read_fields(&f, rec);
	account_take_update(rec);

	const char *field = account_control_field(rec);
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

struct ua *account_record_ua(int index) noexcept
{
	return index >= 0 && index < static_cast<int>(kWebappRecordKeys) ?
		       record_uas[index] :
		       nullptr;
}

void account_record_ua_set(int index, struct ua *ua) noexcept
{
	if (index >= 0 && index < static_cast<int>(kWebappRecordKeys))
		record_uas[index] = ua;
}

// Each record keeps its user agent wherever it now stands; records that
// another engine added get theirs at the next start, and the user agents
// of records it removed go with them (a deleted account must not stay
// registered here).
void account_uas_follow(const struct odict *before) noexcept
{
	struct ua *moved[kWebappRecordKeys] = {};
	bool kept[kWebappRecordKeys] = {};
	char key[8];

	for (unsigned i = 0; i < kWebappRecordKeys; ++i) {
		if (!record_uas[i] ||
		    re_snprintf(key, sizeof(key), "%u", i) < 0)
			continue;
		const struct odict_entry *was = odict_lookup(before, key);
		if (!was || odict_entry_type(was) != ODICT_OBJECT)
			continue;
		const int now = account_stored_index(odict_entry_object(was));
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

void account_uas_forget() noexcept
{
	current_ua = nullptr;
	service_ua = nullptr;
	for (struct ua *&bound : record_uas)
		bound = nullptr;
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

struct ua *webapp_account_service_ua() noexcept
{
	return service_ua;
}

void webapp_account_current_service() noexcept
{
	current_ua = service_ua;
}
