/**
 * @file webapp_records.h  Stored records and JSON in the web control
 * application: collections of records keyed "0" to "99", the JSON
 * encoding and strict decoding, and the files they are written to and
 * read from, all or nothing (the store files built on them:
 * webapp_store.h).
 *
 * [engine-thread] all of it.
 */
#pragma once

#include <cstddef>

#include "core/base/engine_compat.h"
#include "core/base/platform.h"

/** The entry an element of a dictionary's list holds */
inline const struct odict_entry *webapp_entry_of(const struct le *le) noexcept
{
	return static_cast<const struct odict_entry *>(le->data);
}

/* ------------------------------------------------- records and files */

/** Most records in a collection: keys "0" to "99" */
inline constexpr unsigned kWebappRecordKeys = 100;

/** The first key "0" to "99" that coll does not use, written to key
 * (size bytes, at least 3); false when every one is in use */
bool webapp_odict_free_key(const struct odict *coll, char *key,
			   size_t size) noexcept;

/**
 * Store a copy of the string entries of rec (all but "command") under
 * the first unused key "0" to "99", appended at the end of coll.
 *
 * @return 0; EINVAL without collection or record; ENOSPC when all 100
 *         keys are in use (nothing stored, a warning logged); ENOMEM
 */
int webapp_odict_store(struct odict *coll, const struct odict *rec) noexcept;

/** Replace the file at path with text, all or nothing, in a new file
 * only the user may read (corplat_write_file: mode 0600 on Linux, the
 * user's own folder's access on Windows), its line ends as the system's
 * text files end them (CR LF on Windows); 0 or an errno value, the old
 * file then left as it was */
int webapp_write_file(const char *text, const char *path) noexcept;

/** Append the compact JSON text of od to mb (an absent od appends
 * nothing); 0, EINVAL without mb, or ENOMEM when the text could not be
 * made whole */
int webapp_json_encode(struct mbuf *mb, const struct odict *od) noexcept;

/** Replace the file at path with the compact JSON text of od (an absent
 * od gives an empty file), as webapp_write_file does; 0 or errno */
int webapp_write_json(const struct odict *od, const char *path) noexcept;

/** Most bytes a store file may hold; a larger one is not read (and kept
 * as a .broken copy) */
inline constexpr size_t kWebappStoreMax = 16u << 20;

/** Append the whole file at path to mb when it is a regular file of at
 * most kWebappStoreMax bytes (the open never blocks); 0, the file's errno
 * (ENOENT when it does not exist), kCorplatNotRegular, EFBIG, or ENOMEM
 * when mb cannot grow */
int webapp_read_file(struct mbuf *mb, const char *path) noexcept;

/** True when text is exactly one JSON object (blanks around it allowed)
 * nested at most 9 containers deep, or holds nothing but blanks */
bool webapp_json_is_object(const char *text, size_t len) noexcept;

/** webapp_json_is_object, then json_decode_odict (hash size 32, 8
 * levels): 0 with a new dictionary in *odp, or EBADMSG */
int webapp_json_decode(struct odict **odp, const char *text,
		       size_t len) noexcept;
