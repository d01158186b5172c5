/**
 * @file webapp_records.h  Stored records and JSON in the web control
 * application: collections of records keyed "0" to "99", the JSON
 * encoding and strict decoding, and the JSON store files in the
 * configuration folder (contacts.json, options.json, accounts.json),
 * written all or nothing.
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

/* ------------------------------------------------------- store files */

/**
 * A JSON store file in the configuration folder (contacts.json,
 * options.json, accounts.json). Only a regular file of at most
 * kWebappStoreMax bytes is read. A file that exists but cannot be read
 * or does not parse is never written over silently: before the first
 * save it is kept as <name>.broken (or, when an earlier copy holds that
 * name, <name>.broken.1, .2 ...), with a warning naming it. A save that
 * cannot be written logs an error line naming the file and the reason
 * and leaves the last saved file as it was; the next save writes the
 * whole object again.
 */
struct WebappStoreFile {
	char path[256]; /* the file's path; empty when unknown     */
	bool broken;    /* the file on disk did not load           */
	bool failed;    /* the last save could not be written      */

	/* Set by the owner: values are records kept under free keys "0" to
	 * "99" (else texts under fixed names: the options), and the texts
	 * read back are made valid UTF-8 for the page */
	bool records;
	bool utf8;

	/* The keys this engine changed since it last read or wrote the
	 * file, each with what it held before (a record shared, or null
	 * when it held nothing); NULL when there are none */
	struct odict *pending;

	/* Between webapp_store_begin and webapp_store_end: the lock, its
	 * error, and the file's bytes as read (NULL: no file) */
	CorplatLock lock;
	int lock_err;
	bool open;
	struct mbuf *disk;
};

/** Most bytes a store file may hold; a larger one is not read (and kept
 * as a .broken copy) */
inline constexpr size_t kWebappStoreMax = 16u << 20;

/** Copies of store files that did not load kept side by side */
inline constexpr unsigned kWebappBrokenCopies = 100;

/**
 * Set the store's path to "<configuration folder>/<name>" and load it.
 *
 * @return 0 with the loaded dictionary in *odp (NULL when the file is
 *         missing, unreadable or does not parse; sf->broken then says
 *         whether it was there), ENOMEM, or the error of conf_path_get
 */
int webapp_store_load(WebappStoreFile *sf, const char *name,
		      struct odict **odp) noexcept;

/** Write od to the store (first moving a broken file aside); 0 or an
 * errno value. Does nothing and returns EINVAL without a path. */
int webapp_store_save(WebappStoreFile *sf, const struct odict *od) noexcept;

/* -------------------------------------- stores shared by several engines
 * Every engine that loads the plug-in (each plug-in file in a host, each
 * host process) keeps its own copy of a store and saves it into the same
 * folder. A change goes through webapp_store_begin, the change itself
 * (each key it touches named first with webapp_store_touch) and
 * webapp_store_end: under the folder's store lock the file is read again,
 * this engine's pending changes are applied onto what it holds (a record
 * added, replaced or removed, an option set), the result becomes this
 * engine's copy, and the file is written whole only when its bytes
 * change. So no engine undoes what another stored, and an engine that
 * changed nothing never writes. */

/** Name of the lock file in the configuration folder */
inline constexpr char kWebappStoreLock[] = "store.lock";

/** How long a change waits for another engine's save */
inline constexpr unsigned kWebappStoreLockMs = 5000;

/**
 * Take the store lock, read the file again and make *odp this engine's
 * pending changes applied onto it: records and values that equal this
 * engine's keep their objects (and the marks on them); a record this
 * engine added under a key that another engine took meanwhile moves to
 * the first free key (when there is none it is dropped, with an error
 * line). A file that is missing or does not load leaves *odp as it is
 * (one that does not load is kept aside before it is written over).
 *
 * @return 0, or the error of the lock (then *odp is left as it is and
 *         webapp_store_end stores nothing)
 */
int webapp_store_begin(WebappStoreFile *sf, struct odict **odp) noexcept;

/** Note that this engine is about to change key in od (call it before
 * the change: it keeps what the key held) */
void webapp_store_touch(WebappStoreFile *sf, const struct odict *od,
			const char *key) noexcept;

/**
 * Write od when this engine has pending changes and its bytes differ
 * from the file's, then give the lock back. A save that cannot be
 * written (or whose lock could not be had) is logged as an error naming
 * the file and the reason; the changes stay pending for the next save.
 *
 * @return 0 or the errno value of the failed save
 */
int webapp_store_end(WebappStoreFile *sf, const struct odict *od) noexcept;

/** True when this engine has changes the file does not hold yet, or the
 * file did not load (it is then kept aside and written at the next save) */
bool webapp_store_pending(const WebappStoreFile *sf) noexcept;

/** Forget the pending changes (the module's stop); the store is left
 * with its path, ready for another load */
void webapp_store_forget(WebappStoreFile *sf) noexcept;
