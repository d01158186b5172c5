/**
 * @file account_public.cpp  The accounts as the pages get them: a copy of
 * the accounts object in which no record has its "password", made for
 * every push; without memory for the copy nothing is sent, never the
 * original.
 *
 * [engine-thread] all of it. No locks.
 */
#include "core/base/mem_ref.h"
#include "modules/webapp/account_parts.h"
#include "modules/webapp/webapp_accounts.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_ws.h"

namespace {

// A record as the page gets it: every entry but "password"
int record_public(struct odict **recp, const struct odict *rec) noexcept
{
	Ref<struct odict> copy;

	int err = odict_alloc(copy.out(), kAccountsHashSize);
	for (struct le *le = list_head(&rec->lst); le && !err; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);

		if (0 != str_cmp(odict_entry_key(e), kAccountPasswordKey))
			err = account_entry_copy(copy.get(), e);
	}

	if (!err)
		*recp = copy.release();
	return err;
}

}  // namespace

int account_entry_copy(struct odict *od, const struct odict_entry *e) noexcept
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

int webapp_accounts_public(struct odict **odp) noexcept
{
	const struct odict *accounts = webapp_accounts_get();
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
			err = account_entry_copy(out.get(), e);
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
