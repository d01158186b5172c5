/**
 * @file webapp_store.h  The store files of the configuration folder
 * (contacts.json, options.json, accounts.json): loaded and saved whole,
 * never written over while they hold something that did not load, and
 * shared by every engine on the folder, each change merged onto what the
 * file holds under the folder's store lock (the merge's rules: store.cpp).
 *
 * [engine-thread] all of it.
 */
#pragma once

#include <cstddef>

#include "core/base/engine_compat.h"
#include "core/base/platform.h"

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
 * pending changes merged onto it (webapp_store_merge). A file that is
 * missing or does not load leaves *odp as it is (one that does not load
 * is kept aside before it is written over).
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

/** What a merge gives: the merged dictionary, and the keys changed here
 * that it holds and the file does not yet (each with what it held before,
 * as in WebappStoreFile::pending) */
struct WebappMerged {
	struct odict *merged;
	struct odict *pending;
};

/**
 * This engine's changes merged onto what the file holds, by the rules at
 * the top of store.cpp: on_disk is the file's dictionary, mine this
 * engine's copy, before the keys changed here with what each held before
 * (records: values under free keys "0" to "99"; else options). Values
 * that equal this engine's keep its objects (and the marks on them).
 * path names the file in the log.
 *
 * @return 0 with both dictionaries in *out (release them), or ENOMEM
 */
int webapp_store_merge(const struct odict *on_disk, const struct odict *mine,
		       const struct odict *before, bool records,
		       const char *path, WebappMerged *out) noexcept;
