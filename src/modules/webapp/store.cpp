/**
 * @file store.cpp  The store files (contacts.json, options.json,
 * accounts.json): loading and saving them whole, keeping a file that did
 * not load aside, and the merge that lets every engine on the folder save
 * its own changes onto what the others stored.
 *
 * The merge, key by key. on_disk: what the file holds under the key now;
 * mine: what this engine holds; before: what the key held when this
 * engine changed it (the store keeps it from webapp_store_touch until the
 * file holds the change). "Unchanged there" is on_disk the same as before.
 *
 *   changed here   mine         on_disk            the result
 *   ------------   ----------   ----------------   ---------------------
 *   no             (any)        (any)              on_disk
 *   yes, removed   (none)       unchanged there    removed
 *   yes, removed   (none)       rewritten there    on_disk stays
 *   yes            mine         unchanged there    mine
 *   yes            mine         the same as mine   mine
 *   yes            mine         rewritten there    both: on_disk, and mine
 *                                                  at the first free key
 *   options        (any)        (any)              this engine's change
 *                                                  wins (none: removed)
 *
 * A key that the file does not hold counts as holding nothing: a record
 * added here where nothing was is "unchanged there". Records compare by
 * their texts (an account's "status" and "current" marks are not looked
 * at); an equal one keeps this engine's object, and so its marks.
 */
#include <cerrno>
#include <cstring>

#include "core/base/mem_ref.h"
#include "core/base/platform.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"
#include "modules/webapp/webapp_text.h"

namespace {

constexpr uint32_t kHashSize = 32;

}  // namespace

namespace {

// Says why a store file that is there was not read
void warn_unread(const char *path, int err) noexcept
{
	if (err == kCorplatNotRegular)
		warning("webapp: %s is not a regular file; it is not read\n",
			path);
	else if (err == EFBIG)
		warning("webapp: %s is larger than %zu bytes; it is not "
			"read\n",
			path, kWebappStoreMax);
	else if (err == kCorplatHeld)
		warning("webapp: %s is held by another program; it is read "
			"again once it can be\n",
			path);
	else
		warning("webapp: %s could not be read (%m)\n", path, err);
}

void retry_handler(void *arg) noexcept
{
	auto *sf = static_cast<WebappStoreFile *>(arg);

	if (sf->retry)
		sf->retry();
}

// The owner's save, run again by the store's timer in ms
void arm_retry(WebappStoreFile *sf, uint64_t ms) noexcept
{
	if (sf->retry)
		tmr_start(&sf->tmr, ms, retry_handler, sf);
}

void failed_line(const char *path, int err) noexcept
{
	_loglv(false, LEVEL_ERROR,
	       "webapp: could not save %s (%m); it keeps what was last "
	       "saved\n",
	       path, err);
}

// Moves a store file that did not load aside: <path>.broken, or when
// that is taken by an earlier one, <path>.broken.1, .2 and so on
int keep_broken(const char *path, char *kept, size_t size) noexcept
{
	for (unsigned n = 0; n < kWebappBrokenCopies; ++n) {
		const int len =
			n ? re_snprintf(kept, size, "%s.broken.%u", path, n) :
			    re_snprintf(kept, size, "%s.broken", path);
		if (len < 0)
			return ENOMEM;

		const int err = corplat_rename_noreplace(path, kept);
		if (err != EEXIST)
			return err;
	}
	return EEXIST;
}

}  // namespace

int webapp_store_load(WebappStoreFile *sf, const char *name,
		      struct odict **odp) noexcept
{
	char folder[256];

	if (!sf || !name || !odp)
		return EINVAL;

	*odp = nullptr;
	sf->path[0] = '\0';
	sf->broken = false;
	sf->held = false;
	sf->failed = 0;
	sf->told = false;
	sf->busy_since = 0;

	Ref<struct mbuf> mb(mbuf_alloc(8192));
	if (!mb)
		return ENOMEM;

	int err = conf_path_get(folder, sizeof(folder));
	if (err)
		return err;

	if (re_snprintf(sf->path, sizeof(sf->path), "%s" CORPLAT_SEP "%s",
			folder, name) < 0) {
		sf->path[0] = '\0';
		return ENOMEM;
	}

	err = webapp_read_file(mb.get(), sf->path);
	if (err == kCorplatHeld) {
		// another program has it open for itself: read again later,
		// never written over meanwhile
		sf->held = true;
		warn_unread(sf->path, err);
		arm_retry(sf, kWebappStoreRetryMs);
		return 0;
	}
	if (err) {
		// a file that is there but cannot be read is kept, not
		// replaced by the next save
		sf->broken = err != ENOENT;
		if (sf->broken)
			warn_unread(sf->path, err);
		return 0;
	}

	if (webapp_json_decode(odp, reinterpret_cast<const char *>(mb->buf),
			       mb->end)) {
		*odp = nullptr;
		sf->broken = true;
	}

	return 0;
}

int webapp_store_save(WebappStoreFile *sf, const struct odict *od) noexcept
{
	char kept[sizeof(sf->path) + 16];

	if (!sf || !sf->path[0])
		return EINVAL;

	if (sf->broken) {
		const int err = keep_broken(sf->path, kept, sizeof(kept));
		if (err && err != ENOENT) {
			_loglv(false, LEVEL_ERROR,
			       "webapp: %s did not load and cannot be kept "
			       "(%m); it is not written\n",
			       sf->path, err);
			return err;
		}

		if (!err)
			warning("webapp: %s did not load; kept as %s\n",
				sf->path, kept);
		sf->broken = false;
	}

	// A failed write leaves the last saved file as it was; the object
	// keeps the change, and every later save (the next change, the
	// store's timer, the module's stop) writes the whole object again.
	// The log says so once for each reason.
	const int err = webapp_write_json(od, sf->path);
	if (err && err != sf->failed)
		failed_line(sf->path, err);
	else if (!err && sf->failed)
		info("webapp: %s saved\n", sf->path);
	sf->failed = err;

	return err;
}

/* ------------------------------------ stores shared by several engines */

namespace {

// The string entries of two records are the same (other entries, such
// as an account's "status" and "current" marks, are not looked at)
bool same_strings(const struct odict *a, const struct odict *b) noexcept
{
	size_t na = 0;
	size_t nb = 0;

	for (struct le *le = list_head(&a->lst); le; le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		if (odict_entry_type(e) != ODICT_STRING)
			continue;
		++na;
		const char *v = odict_string(b, odict_entry_key(e));
		if (!v || 0 != strcmp(v, odict_entry_str(e)))
			return false;
	}
	for (struct le *le = list_head(&b->lst); le; le = le->next) {
		if (odict_entry_type(webapp_entry_of(le)) == ODICT_STRING)
			++nb;
	}
	return na == nb;
}

bool same_value(const struct odict_entry *a,
		const struct odict_entry *b) noexcept
{
	if (!a || !b || odict_entry_type(a) != odict_entry_type(b))
		return false;

	switch (odict_entry_type(a)) {
	case ODICT_STRING:
		return 0 == strcmp(odict_entry_str(a), odict_entry_str(b));
	case ODICT_OBJECT:
		return same_strings(odict_entry_object(a),
				    odict_entry_object(b));
	case ODICT_INT:
		return odict_entry_int(a) == odict_entry_int(b);
	case ODICT_BOOL:
		return odict_entry_boolean(a) == odict_entry_boolean(b);
	case ODICT_NULL:
		return true;
	default:
		return false;
	}
}

// One entry added to od under key with e's value (containers shared)
int add_value(struct odict *od, const char *key,
	      const struct odict_entry *e) noexcept
{
	switch (odict_entry_type(e)) {
	case ODICT_OBJECT:
		return odict_entry_add(od, key, ODICT_OBJECT,
				       odict_entry_object(e));
	case ODICT_ARRAY:
		return odict_entry_add(od, key, ODICT_ARRAY,
				       odict_entry_array(e));
	case ODICT_STRING:
		return odict_entry_add(od, key, ODICT_STRING,
				       odict_entry_str(e));
	case ODICT_INT:
		return odict_entry_add(od, key, ODICT_INT, odict_entry_int(e));
	case ODICT_DOUBLE:
		return odict_entry_add(od, key, ODICT_DOUBLE,
				       odict_entry_dbl(e));
	case ODICT_BOOL:
		return odict_entry_add(od, key, ODICT_BOOL,
				       odict_entry_boolean(e));
	case ODICT_NULL:
		return odict_entry_add(od, key, ODICT_NULL);
	default:
		return EINVAL;
	}
}

// "<folder of path>/store.lock"
bool lock_path(const char *path, char *out, size_t size) noexcept
{
	const char *slash = strrchr(path, CORPLAT_SEP[0]);
	if (!slash)
		return false;

	return re_snprintf(out, size, "%b" CORPLAT_SEP "%s", path,
			   static_cast<size_t>(slash - path),
			   kWebappStoreLock) >= 0;
}

// What the file holds now: 0 with a new dictionary in *odp and its bytes
// in *bytes, ENOENT for no file, or the reason it was not read or does
// not load (sf->held or sf->broken is then set)
int read_current(WebappStoreFile *sf, struct odict **odp,
		 struct mbuf **bytes) noexcept
{
	Ref<struct mbuf> mb(mbuf_alloc(8192));
	if (!mb)
		return ENOMEM;

	// no file: nobody stored anything since (another engine replaces
	// the file, never removes it), this engine's copy is kept whole
	int err = webapp_read_file(mb.get(), sf->path);
	if (err == ENOENT) {
		sf->broken = false;
		sf->held = false;
		return err;
	}
	if (err == kCorplatHeld) {
		if (!sf->held)
			warn_unread(sf->path, err);
		sf->held = true;
		return err;
	}
	sf->held = false;
	if (err) {
		if (!sf->broken)
			warn_unread(sf->path, err);
		sf->broken = true;
		return err;
	}

	Ref<struct odict> loaded;
	if (webapp_json_decode(loaded.out(),
			       reinterpret_cast<const char *>(mb->buf),
			       mb->end)) {
		sf->broken = true;
		return EBADMSG;
	}
	sf->broken = false;

	if (sf->utf8) {
		err = webapp_utf8_odict(odp, loaded.get());
		if (err)
			return err;
	} else {
		*odp = loaded.release();
	}

	*bytes = mb.release();
	return 0;
}

// The first key "0" to "99" that neither od nor taken holds
bool free_key_beside(const struct odict *od, const struct odict *taken,
		     char *key, size_t size) noexcept
{
	for (unsigned n = 0; n < kWebappRecordKeys; ++n) {
		if (re_snprintf(key, size, "%u", n) < 0)
			return false;
		if (!odict_lookup(od, key) && !odict_lookup(taken, key))
			return true;
	}
	return false;
}

// What a merge builds: the merged dictionary, the records of this engine
// to move to free keys, and what stays pending once it is written
struct Merging {
	const struct odict *before = nullptr;
	bool records = false;
	Ref<struct odict> merged;
	Ref<struct odict> moved;
	Ref<struct odict> pending;
};

// The file's entry on_disk under key, with this engine's change to it if
// any (mine: this engine's entry, nullptr when removed here)
int merge_entry(const char *key, const struct odict_entry *on_disk,
		const struct odict_entry *mine, Merging &mg) noexcept
{
	const struct odict_entry *before = odict_lookup(mg.before, key);

	if (!before) {
		// not changed here: the file's, as this engine's object where
		// it is the same
		return add_value(mg.merged.get(), key,
				 same_value(mine, on_disk) ? mine : on_disk);
	}

	// options: this engine's change wins
	if (!mg.records)
		return mine ? add_value(mg.merged.get(), key, mine) : 0;

	const bool held = odict_entry_type(before) != ODICT_NULL;
	const bool unchanged_there = held && same_value(on_disk, before);
	if (!mine) {
		// removed here: unless another engine wrote something else
		// there meanwhile
		return unchanged_there ?
			       0 :
			       add_value(mg.merged.get(), key, on_disk);
	}

	if (unchanged_there || same_value(on_disk, mine))
		return add_value(mg.merged.get(), key, mine);

	// both changed: both stay, this engine's under a free key
	int err = add_value(mg.merged.get(), key, on_disk);
	if (!err)
		err = add_value(mg.moved.get(), key, mine);
	return err;
}

// Added here under keys the file does not hold, where this engine holds
// them right before the file's key next (a record put back where it
// stood): added before it, in this engine's order
int merge_before(const char *next, const struct odict *mine,
		 const struct odict *on_disk, Merging &mg) noexcept
{
	const struct le *run = nullptr;  // since the last key the file holds
	int err = 0;

	for (const struct le *le = mine ? list_head(&mine->lst) : nullptr; le;
	     le = le->next) {
		const char *key = odict_entry_key(webapp_entry_of(le));

		if (!odict_lookup(on_disk, key)) {
			if (!run)
				run = le;
			continue;
		}
		if (0 != strcmp(key, next)) {
			run = nullptr;
			continue;
		}

		for (const struct le *r = run; r && r != le && !err;
		     r = r->next) {
			const struct odict_entry *m = webapp_entry_of(r);
			const char *k = odict_entry_key(m);
			if (odict_lookup(mg.before, k) &&
			    !odict_lookup(mg.merged.get(), k))
				err = add_value(mg.merged.get(), k, m);
		}
		break;
	}
	return err;
}

// Added or set here under keys the file does not hold; every key changed
// here stays pending with what it held before, until written
int merge_rest(const struct odict *mine, const struct odict *on_disk,
	       Merging &mg) noexcept
{
	int err = 0;

	for (struct le *le = list_head(&mg.before->lst); le && !err;
	     le = le->next) {
		const struct odict_entry *before = webapp_entry_of(le);
		const char *key = odict_entry_key(before);
		const struct odict_entry *m = odict_lookup(mine, key);

		if (odict_lookup(mg.moved.get(), key))
			continue;
		if (!odict_lookup(on_disk, key) && m &&
		    !odict_lookup(mg.merged.get(), key))
			err = add_value(mg.merged.get(), key, m);
		if (!err)
			err = add_value(mg.pending.get(), key, before);
	}
	return err;
}

// This engine's records that met another engine's under their keys, each
// under the first free key (pending, to be written)
int place_moved(const char *path, Merging &mg) noexcept
{
	char key[16];
	int err = 0;

	for (struct le *le = list_head(&mg.moved->lst); le && !err;
	     le = le->next) {
		const struct odict_entry *mine = webapp_entry_of(le);

		if (!free_key_beside(mg.merged.get(), mg.pending.get(), key,
				     sizeof(key))) {
			_loglv(false, LEVEL_ERROR,
			       "webapp: %s holds %u records; a record added "
			       "here cannot be kept\n",
			       path, kWebappRecordKeys);
			continue;
		}
		err = add_value(mg.merged.get(), key, mine);
		if (!err)
			err = odict_entry_add(mg.pending.get(), key,
					      ODICT_NULL);
	}
	return err;
}

}  // namespace

int webapp_store_merge(const struct odict *on_disk, const struct odict *mine,
		       const struct odict *before, bool records,
		       const char *path, WebappMerged *out) noexcept
{
	Merging mg;
	mg.before = before;
	mg.records = records;

	if (!on_disk || !before || !out)
		return EINVAL;

	int err = odict_alloc(mg.merged.out(), kHashSize);
	if (!err)
		err = odict_alloc(mg.moved.out(), kHashSize);
	if (!err)
		err = odict_alloc(mg.pending.out(), kHashSize);

	// what the file holds, in its order, with this engine's changes
	for (struct le *le = list_head(&on_disk->lst); le && !err;
	     le = le->next) {
		const struct odict_entry *e = webapp_entry_of(le);
		const char *key = odict_entry_key(e);

		err = merge_before(key, mine, on_disk, mg);
		if (!err)
			err = merge_entry(key, e, odict_lookup(mine, key), mg);
	}

	if (!err)
		err = merge_rest(mine, on_disk, mg);
	if (!err)
		err = place_moved(path ? path : "", mg);
	if (err)
		return err;

	out->merged = mg.merged.release();
	out->pending = mg.pending.release();
	return 0;
}

namespace {

// A store lock that cannot be used (no regular file of ours at its name)
// is named once in the log; saves then go on without it
bool lock_warned;

// What was wrong with a lock file, for the log
const char *lock_trouble(int err) noexcept
{
	if (err == kCorplatNotRegular)
		return "not a regular file";
	if (err == ELOOP)
		return "a link";
	return strerror(err);
}

// Takes the store lock without waiting: 0 (held in *lock, or none to be
// had: saves go on without it), or EBUSY while another engine holds it
int take_lock(const char *path, CorplatLock *lock) noexcept
{
	int err = corplat_lock_take(path, 0, lock);
	if (err == EBUSY)
		return err;
	if (!err) {
		lock_warned = false;
		return 0;
	}

	// not a usable regular file (a FIFO, a link, a folder, one that
	// cannot be opened): a new one of ours in its place, as the uuid's
	const int was = err;
	if (0 == corplat_write_file(path, "", 0)) {
		err = corplat_lock_take(path, 0, lock);
		if (err == EBUSY)
			return err;
		if (!err) {
			warning("webapp: %s was no usable lock file (%s); it "
				"is replaced\n",
				path, lock_trouble(was));
			lock_warned = false;
			return 0;
		}
	}

	if (!lock_warned)
		warning("webapp: %s cannot be used as the store lock (%s); "
			"saves go on without it\n",
			path, lock_trouble(err));
	lock_warned = true;
	return 0;
}

// The file's bytes are those of od already
bool same_bytes(const struct odict *od, const struct mbuf *disk) noexcept
{
	Ref<struct mbuf> mb(mbuf_alloc(4096));

	return mb && disk && 0 == webapp_json_encode(mb.get(), od) &&
	       mb->end == disk->end && 0 == memcmp(mb->buf, disk->buf, mb->end);
}

// Under the lock (or without one): the file read again, this engine's
// changes merged onto it, and written when its bytes change; 0 or the
// errno value of what could not be done
int sync_locked(WebappStoreFile *sf, struct odict **odp) noexcept
{
	Ref<struct odict> on_disk;
	Ref<struct mbuf> bytes;

	const int err = read_current(sf, on_disk.out(), bytes.out());
	if (err == kCorplatHeld) {
		// nothing to merge onto: written only once it was read
		if (!webapp_store_pending(sf))
			return 0;
		if (!sf->told)
			_loglv(false, LEVEL_ERROR,
			       "webapp: could not save %s (another program "
			       "holds it); it is saved once it can be read\n",
			       sf->path);
		return err;
	}

	if (!err) {
		if (!sf->pending && odict_alloc(&sf->pending, kHashSize))
			return ENOMEM;

		WebappMerged mg{};
		const int merr =
			webapp_store_merge(on_disk.get(), *odp, sf->pending,
					   sf->records, sf->path, &mg);
		if (merr)
			return merr;

		// what is still to be written: every key changed here
		mem_deref(sf->pending);
		sf->pending = mg.pending;
		mem_deref(*odp);
		*odp = mg.merged;

		Ref<struct odict> kept;
		if (sf->keep && 0 == sf->keep(kept.out(), *odp)) {
			mem_deref(*odp);
			*odp = kept.release();
		}
	}
	// else: no file, or one that does not load (kept aside by the save):
	// this engine's copy is written as it is

	if (!webapp_store_pending(sf))
		return 0;

	// the same bytes stand there already: nothing is written
	if (!err && same_bytes(*odp, bytes.get())) {
		sf->pending =
			static_cast<struct odict *>(mem_deref(sf->pending));
		if (sf->failed)
			info("webapp: %s saved\n", sf->path);
		sf->failed = 0;
		return 0;
	}

	const int serr = webapp_store_save(sf, *odp);
	if (!serr)
		sf->pending =
			static_cast<struct odict *>(mem_deref(sf->pending));
	return serr;
}

}  // namespace

int webapp_store_sync(WebappStoreFile *sf, struct odict **odp,
		      WebappSync why) noexcept
{
	char lock[sizeof(sf->path) + sizeof(kWebappStoreLock)];
	CorplatLock held;

	if (!sf || !odp || !*odp || !sf->path[0])
		return EINVAL;
	if (!webapp_store_pending(sf) && !sf->held)
		return 0;

	const bool was_failed = sf->failed != 0;
	int err = lock_path(sf->path, lock, sizeof(lock)) ?
			  take_lock(lock, &held) :
			  ENAMETOOLONG;

	if (err == EBUSY && why != WebappSync::last) {
		// another engine is saving (or a program holds the lock):
		// the change stays pending and the timer tries again; the
		// page hears of it only when that goes on too long
		const uint64_t now = tmr_jiffies();
		if (!sf->busy_since)
			sf->busy_since = now;
		arm_retry(sf, kWebappStoreBusyMs);
		if (now - sf->busy_since < kWebappStoreLockMs ||
		    (why == WebappSync::retry && sf->told))
			return 0;
		if (!sf->told)
			_loglv(false, LEVEL_ERROR,
			       "webapp: could not save %s (%s is held by "
			       "another program); it is saved once it is "
			       "free\n",
			       sf->path, lock);
		sf->told = true;
		return err;
	}
	if (err == EBUSY) {
		// the module's stop: no later try, saved without the lock
		warning("webapp: %s is held by another program; %s is saved "
			"without it\n",
			lock, sf->path);
		err = 0;
	}
	sf->busy_since = 0;

	if (!err)
		err = sync_locked(sf, odp);
	corplat_lock_give(&held);

	if (!err) {
		// a save that failed says so when it is written; one that
		// waited for the lock too long, here
		if (sf->told && !was_failed && !webapp_store_pending(sf))
			info("webapp: %s saved\n", sf->path);
		sf->told = false;
		if (sf->held)
			arm_retry(sf, kWebappStoreRetryMs);
		else if (sf->retry)
			tmr_cancel(&sf->tmr);
		return 0;
	}

	// kept pending (or the file not yet read): tried again
	if (why != WebappSync::last)
		arm_retry(sf, kWebappStoreRetryMs);
	if (why == WebappSync::retry && sf->told)
		return 0;
	sf->told = true;
	return err;
}

void webapp_store_touch(WebappStoreFile *sf, const struct odict *od,
			const char *key) noexcept
{
	if (!sf || !key)
		return;
	if (!sf->pending && odict_alloc(&sf->pending, kHashSize))
		return;
	if (odict_lookup(sf->pending, key))
		return;

	// what the key held: a record is shared (its texts are never
	// changed in place), anything else is only noted
	const struct odict_entry *e = odict_lookup(od, key);
	if (sf->records && e && odict_entry_type(e) == ODICT_OBJECT)
		(void)odict_entry_add(sf->pending, key, ODICT_OBJECT,
				      odict_entry_object(e));
	else
		(void)odict_entry_add(sf->pending, key, ODICT_NULL);
}

bool webapp_store_pending(const WebappStoreFile *sf) noexcept
{
	// a file that did not load is replaced (and kept aside) all the same
	return sf && (sf->broken ||
		      (sf->pending && odict_count(sf->pending, false) > 0));
}

bool webapp_store_unread(const WebappStoreFile *sf) noexcept
{
	return sf && sf->held;
}

void webapp_store_forget(WebappStoreFile *sf) noexcept
{
	if (!sf)
		return;

	if (sf->retry)
		tmr_cancel(&sf->tmr);
	sf->pending = static_cast<struct odict *>(mem_deref(sf->pending));
	sf->held = false;
	sf->busy_since = 0;
	sf->told = false;
	lock_warned = false;
}
