/**
 * @file account_check.cpp  The checks of an account record: a control
 * character in a text that would go into SIP messages (the record is
 * refused), and whether two records are the same account where a
 * password is concerned (a held password goes to that account only).
 *
 * [engine-thread] all of it. No locks.
 */
#include <cstring>

#include "core/base/platform.h"
#include "modules/webapp/account_parts.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"

namespace {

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

}  // namespace

// Two records are the same account where a password is concerned: the
// same user at the same domain over the same transport, with the same
// outbound proxies and authentication user, for the account and for its
// quick user agent (whose parameter text the engine reads the same way).
// The page's edit form asks for a new password by the same entries
// (assets/js/ui_account_password.js).
bool account_same(const struct odict *a, const struct odict *b) noexcept
{
	AccountFields fa, fb;
	char qa[kWebappParamsSize + 1], qb[kWebappParamsSize + 1];

	account_read_fields(&fa, a);
	account_read_fields(&fb, b);
	// only the other fields are compared
	corplat_wipe(fa.password, sizeof(fa.password));
	corplat_wipe(fb.password, sizeof(fb.password));

	if (strcmp(fa.user, fb.user) || strcmp(fa.domain, fb.domain) ||
	    strcmp(fa.transport, fb.transport) ||
	    fa.quick_mark != fb.quick_mark)
		return false;

	(void)re_snprintf(qa, sizeof(qa), ";%s", fa.quick);
	(void)re_snprintf(qb, sizeof(qb), ";%s", fb.quick);

	return same_params(fa.params, fb.params) && same_params(qa, qb);
}

// A control character (below 0x20, or 0x7f) in a text of the record that
// goes into the engine's account string, and so into SIP messages
const char *account_control_field(const struct odict *rec) noexcept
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
		if (account_is_mark(odict_entry_key(e)))
			continue;
		if (has_control(odict_entry_key(e)) ||
		    has_control(odict_entry_str(e)))
			return odict_entry_key(e);
	}
	return nullptr;
}

bool webapp_account_refused(const struct odict *rec) noexcept
{
	// a line break in a field would start a header of our REGISTER
	const char *field = rec ? account_control_field(rec) : nullptr;
	if (!field)
		return false;

	warning("webapp/account: the account's \"%H\" holds a control "
		"character; the account is refused\n",
		utf8_encode, field);
	return true;
}
