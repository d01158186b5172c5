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
#include <cstdint>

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
	bool held;      /* another program held it: not yet read   */
	int failed;     /* the last save's error; 0: it was written */

	/* Set by the owner: values are records kept under free keys "0" to
	 * "99" (else texts under fixed names: the options), and the texts
	 * read back are made valid UTF-8 for the page */
	bool records;
	bool utf8;

	/* Set by the owner, or NULL: what of a merged dictionary is kept
	 * and written (the options: the persistent keys with texts) */
	int (*keep)(struct odict **out, const struct odict *in) noexcept;

	/* Set by the owner before the load: its save, run again by the
	 * store's timer while a change could not be stored yet or the file
	 * could not be read (webapp_store_sync with WebappSync::retry) */
	void (*retry)() noexcept;

	/* The keys this engine changed since it last read or wrote the
	 * file, each with what it held before (a record shared, or null
	 * when it held nothing); NULL when there are none */
	struct odict *pending;

	struct tmr tmr;      /* the retry                                */
	uint64_t busy_since; /* when the lock was first found taken, 0   */
	bool told;           /* the page heard of the current failure    */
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
 * folder. A change is made on this engine's copy (each key it touches
 * named first with webapp_store_touch), then webapp_store_sync: under the
 * folder's store lock the file is read again, this engine's changes are
 * merged onto what it holds (a record added, replaced or removed, an
 * option set), the result becomes this engine's copy, and the file is
 * written whole only when its bytes change. So no engine undoes what
 * another stored, a delete removes only what this engine saw there, and
 * an engine that changed nothing never writes.
 *
 * The engine thread never waits for the lock or for a file another
 * program holds: a change that cannot be stored at once stays pending
 * and the store's timer runs the owner's save again (retry) until it is
 * stored, and a file another program held at the load is read again the
 * same way until it loads. */

/** Name of the lock file in the configuration folder */
inline constexpr char kWebappStoreLock[] = "store.lock";

/** How long the lock may stay taken by another before a change waiting
 * for it counts as not stored (the page is told; it is still tried) */
inline constexpr uint64_t kWebappStoreLockMs = 5000;

/** How often a change waiting for the lock is tried again */
inline constexpr uint64_t kWebappStoreBusyMs = 100;

/** How often a save that failed, or a file another program held, is
 * tried again */
inline constexpr uint64_t kWebappStoreRetryMs = 1000;

/** Why a store is brought up to date with its file */
enum class WebappSync {
	change,  // this engine changed it (a command, a reply, the start)
	retry,   // the store's timer: what could not be done before
	last,    // the module's stop: no later try, no waiting either
};

/** Note that this engine is about to change key in od (call it before
 * the change: it keeps what the key held) */
void webapp_store_touch(WebappStoreFile *sf, const struct odict *od,
			const char *key) noexcept;

/**
 * Bring *odp (this engine's copy) and the file up to date with each
 * other: the file read again and this engine's pending changes merged
 * onto it (webapp_store_merge; *odp may become a new dictionary), then
 * written when its bytes change. A file that is missing or does not load
 * leaves *odp as it is (one that does not load is kept aside before it is
 * written over); one that another program holds is neither merged nor
 * written. Nothing happens while nothing is pending and the file was
 * read.
 *
 * @return 0 when stored, nothing was to be stored, or the change waits
 *         for the lock (not yet long: kWebappStoreLockMs); otherwise the
 *         errno value of what could not be stored, logged as an error
 *         naming the file (for a retry only when the failure is new)
 */
int webapp_store_sync(WebappStoreFile *sf, struct odict **odp,
		      WebappSync why) noexcept;

/** True when this engine has changes the file does not hold yet, or the
 * file did not load (it is then kept aside and written at the next save) */
bool webapp_store_pending(const WebappStoreFile *sf) noexcept;

/** True while the file has not been read because another program held
 * it (this engine's copy is then not what the file holds) */
bool webapp_store_unread(const WebappStoreFile *sf) noexcept;

/** Forget the pending changes and stop the timer (the module's stop) */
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
