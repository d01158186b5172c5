/**
 * @file options.cpp  Options: named texts that the page sets and shows.
 * Four of them are kept in options.json; "verbose" turns debug logging
 * and a SIP trace on, "bypass" sets the audio bridge's bypass.
 *
 * [engine-thread], except the "samplerate" set, which runs on the host's
 * main thread inside the engine's thread lock.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "modules/effect/effect.h"
#include "core/base/mem_ref.h"
#include "modules/webapp/webapp_options.h"
#include "modules/webapp/webapp_records.h"
#include "modules/webapp/webapp_store.h"
#include "modules/webapp/webapp_text.h"
#include "modules/webapp/webapp_ws.h"

namespace {

constexpr uint32_t kHashSize = 32;

struct odict *options;  // webapp_options
WebappStoreFile options_file;

bool verbose_on() noexcept
{
	const char *v = odict_string(options, "verbose");
	return v && !strcmp(v, "true");
}

void set_verbose(const char *value) noexcept
{
	const bool on = !strcmp(value, "true");
	if (on != verbose_on()) {
		log_enable_debug(on);
		sip_set_trace_handler(uag_sip(),
				      on ? webapp_sip_trace_handler : nullptr);
		info("webapp/option: verbose logging (SIP trace) %s\n",
		     on ? "enabled" : "disabled");
	}
}

void set_bypass(const char *value) noexcept
{
	effect_set_bypass(strcmp(value, "false") != 0);
}

// Where an option's value is kept
enum class Kept {
	file,     // in options.json
	session,  // until the module stops
	nowhere,  // taken and dropped
};

struct Option {
	const char *name;
	Kept kept;
	void (*apply)(const char *value) noexcept;  // before it is kept
};

// The options the page sets; those kept in options.json in this order
constexpr Option kOptions[] = {
	{"monitoring", Kept::file, nullptr},
	{"monorecord", Kept::file, nullptr},
	{"monostream", Kept::file, nullptr},
	{"verbose", Kept::file, set_verbose},
	{"bypass", Kept::session, set_bypass},
	{"record", Kept::session, nullptr},
	{"onair", Kept::session, nullptr},
	{"raisehand", Kept::session, nullptr},
	{"afk", Kept::session, nullptr},
	{"mute", Kept::session, nullptr},
	{"samplerate", Kept::session, nullptr},
	{"record-folder", Kept::nowhere, nullptr},
};

bool kept_in_file(const Option &o) noexcept
{
	return o.kept == Kept::file;
}

// Brings the options kept in the file and the file up to date with each
// other: a value another engine stored is taken (and acted on, as a set
// from the page would be). *read: the file was read.
int options_sync(WebappSync why, bool *read = nullptr) noexcept
{
	Ref<struct odict> copy;

	int err = webapp_options_persistent(copy.out(), options);
	if (err)
		return err;

	struct odict *merged = copy.get();
	mem_ref(merged);
	err = webapp_store_sync(&options_file, &merged, why);
	if (read)
		*read = merged != copy.get();
	copy.reset(merged);

	for (const Option &o : kOptions) {
		if (!kept_in_file(o))
			continue;
		const char *now = odict_string(merged, o.name);
		const char *had = odict_string(options, o.name);
		if ((!now && !had) || (now && had && 0 == strcmp(now, had)))
			continue;

		if (now && o.apply)
			o.apply(now);
		odict_entry_del(options, o.name);
		if (now)
			(void)odict_entry_add(options, o.name, ODICT_STRING,
					      now);
	}
	return err;
}

// The store's timer: a change not stored yet, or a file not read yet
void options_retry() noexcept
{
	bool read = false;

	const int err = options_sync(WebappSync::retry, &read);
	if (read)
		webapp_ws_send_json(WebappWs::kOptions, options);
	// a failure is told once; a change written at last, when the page
	// was told it was not
	if (err || !webapp_store_pending(&options_file))
		webapp_ws_saved(WebappWs::kOptions, "the options", err);
}

// This engine drops a log message longer than 4095 bytes whole, so the
// packet goes out in chunks that each stay below it.
constexpr size_t kTraceChunk = 3072;

}  // namespace

struct odict *webapp_options_get() noexcept
{
	return options;
}

bool webapp_options_unread() noexcept
{
	return webapp_store_unread(&options_file);
}

int webapp_options_persistent(struct odict **odp,
			      const struct odict *od) noexcept
{
	Ref<struct odict> copy;

	if (!odp)
		return EINVAL;

	int err = odict_alloc(copy.out(), kHashSize);
	if (err)
		return err;

	for (const Option &o : kOptions) {
		if (o.kept != Kept::file)
			continue;
		const char *v = odict_string(od, o.name);
		if (!v)
			continue;
		err = odict_entry_add(copy.get(), o.name, ODICT_STRING, v);
		if (err)
			return err;
	}

	*odp = copy.release();
	return 0;
}

void webapp_option_set(const char *key, const char *in) noexcept
{
	if (!key || !in)
		return;

	// the value is pushed to the page: valid UTF-8 only (the key is one
	// of the known ASCII names, or refused below)
	Ref<char> clean;
	if (webapp_utf8_dup(clean.out(), in))
		return;
	const char *value = clean.get();

	info("webapp/option: %s: %s\n", key, value);

	const Option *o = webapp_find_named(kOptions, key);
	if (!o) {
		warning("webapp/option: ignoring unknown key %s\n", key);
		return;
	}
	if (o->kept == Kept::nowhere)
		return;

	const bool stored = kept_in_file(*o) && options;

	if (o->apply)
		o->apply(value);

	if (options) {
		if (stored)
			webapp_store_touch(&options_file, options, key);
		odict_entry_del(options, key);
		(void)odict_entry_add(options, key, ODICT_STRING, value);
	}

	const int err = stored ? options_sync(WebappSync::change) : 0;

	if (stored)
		webapp_ws_saved(WebappWs::kOptions, "the options", err);
	webapp_ws_send_json(WebappWs::kOptions, options);
}

int webapp_option_init() noexcept
{
	Ref<struct odict> loaded;
	char verbose[256];

	options_file.retry = options_retry;
	options_file.keep = webapp_options_persistent;
	int err =
		webapp_store_load(&options_file, "options.json", loaded.out());
	if (err)
		return err;

	if (options_file.broken)
		warning("webapp/option: invalid %s\n", options_file.path);
	options_file.utf8 = true;

	// only the persistent keys with texts survive a start, as valid
	// UTF-8 (a hand-edited file may hold other encodings)
	Ref<struct odict> clean;
	if (webapp_utf8_odict(clean.out(), loaded.get()))
		return ENOMEM;
	err = webapp_options_persistent(&options, clean.get());
	if (err)
		return err;

	// the "verbose" set below saves the file (when its bytes change:
	// a missing or invalid file, or keys that a start drops)
	const char *v = odict_string(options, "verbose");
	str_ncpy(verbose, v ? v : "", sizeof(verbose));
	odict_entry_del(options, "verbose");
	if (webapp_store_unread(&options_file)) {
		// another program holds the file: what it holds is taken
		// once it is read, not overwritten by this start's value
		set_verbose(verbose);
		(void)odict_entry_add(options, "verbose", ODICT_STRING,
				      verbose);
	} else {
		webapp_option_set("verbose", verbose);
	}

	return 0;
}

void webapp_option_close() noexcept
{
	if (!options)
		return;

	if (verbose_on())
		sip_set_trace_handler(uag_sip(), nullptr);

	// only changes the file does not hold yet (a save that failed):
	// options this engine did not change are never written
	if (webapp_store_pending(&options_file))
		(void)options_sync(WebappSync::last);
	webapp_store_forget(&options_file);

	options = static_cast<struct odict *>(mem_deref(options));
	options_file = WebappStoreFile{};
}

void webapp_sip_trace_handler(bool tx, enum sip_transp tp, const struct sa *src,
			      const struct sa *dst, const uint8_t *pkt,
			      size_t len, void *arg) noexcept
{
	(void)arg;

	// the credentials of the Authorization fields never reach the log
	char clean[kWebappTraceMax];
	const size_t shown = webapp_sip_trace_mask(
		clean, sizeof(clean), pkt, std::min(len, kWebappTraceMax));
	const char *mark = len > kWebappTraceMax ? "\n[truncated]" : "";
	size_t off = std::min(shown, kTraceChunk);

	// The trace's own tag instead of "webapp/option: ", and the packet's
	// lines bare after it: users and tests follow SIP traffic by
	// grepping for "sip-trace: " and read the packet as it was sent
	info("sip-trace: %s %s %J -> %J (%zu bytes)\n%b%s\n", tx ? "TX" : "RX",
	     sip_transp_name(tp), src, dst, len, clean, off,
	     off == shown ? mark : "");

	while (off < shown) {
		const size_t n = std::min(shown - off, kTraceChunk);
		info("%b%s\n", clean + off, n, off + n == shown ? mark : "");
		off += n;
	}
}
