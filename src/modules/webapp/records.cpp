/**
 * @file records.cpp  Record collections and JSON files: storing a record
 * under the first free key "0" to "99", writing and reading the stored
 * files. The store files built on them are store.cpp; the strict JSON
 * reading is json_check.cpp.
 */
#include <cerrno>
#include <cstring>

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_text.h"

namespace {

constexpr uint32_t kHashSize = 32;

}  // namespace

bool webapp_odict_free_key(const struct odict *coll, char *key,
			   size_t size) noexcept
{
	for (unsigned n = 0; n < kWebappRecordKeys; ++n) {
		if (re_snprintf(key, size, "%u", n) < 0)
			return false;
		if (!odict_lookup(coll, key))
			return true;
	}
	return false;
}

int webapp_odict_store(struct odict *coll, const struct odict *rec) noexcept
{
	Ref<struct odict> copy;
	char key[64];

	if (odict_alloc(copy.out(), kHashSize))
		return ENOMEM;

	if (!coll || !rec)
		return EINVAL;

	for (struct le *le = rec->lst.head; le; le = le->next) {
		const auto *e =
			static_cast<const struct odict_entry *>(le->data);
		if (odict_entry_type(e) != ODICT_STRING ||
		    !strcmp(odict_entry_key(e), "command"))
			continue;
		(void)odict_entry_add(copy.get(), odict_entry_key(e),
				      ODICT_STRING, odict_entry_str(e));
	}

	// keys must stay unique: with every key in use nothing is stored
	if (!webapp_odict_free_key(coll, key, sizeof(key))) {
		warning("webapp: all %u record keys are in use; "
			"the record is not stored\n",
			kWebappRecordKeys);
		return ENOSPC;
	}

	return odict_entry_add(coll, key, ODICT_OBJECT, copy.get());
}

namespace {

int json_print_mb(const char *p, size_t size, void *arg) noexcept
{
	return mbuf_write_mem(static_cast<struct mbuf *>(arg),
			      reinterpret_cast<const uint8_t *>(p), size);
}

}  // namespace

int webapp_json_encode(struct mbuf *mb, const struct odict *od) noexcept
{
	if (!mb)
		return EINVAL;
	if (!od)
		return 0;

	struct re_printf pf = {json_print_mb, mb};
	return json_encode_odict(&pf, od) ? ENOMEM : 0;
}

int webapp_write_file(const char *text, const char *path) noexcept
{
	if (!text || !path)
		return EINVAL;

	return corplat_write_text(path, text);
}

int webapp_write_json(const struct odict *od, const char *path) noexcept
{
	if (!path)
		return EINVAL;

	Ref<struct mbuf> mb(mbuf_alloc(4096));
	if (!mb)
		return ENOMEM;

	// a text that could not be made whole is never written
	if (webapp_json_encode(mb.get(), od))
		return ENOMEM;

	return corplat_write_file(path, mb->buf, mb->end);
}

int webapp_read_file(struct mbuf *mb, const char *path) noexcept
{
	if (!mb || !path)
		return EINVAL;

	return corplat_read_file(mb, path, kWebappStoreMax);
}
