/**
 * @file corconf.cpp  The configuration folder and the engine's
 * configuration file `config`.
 *
 * The file is written from the built-in template when it is missing, and
 * replaced when it belongs to another version (the previous one is kept
 * as config.old). A file of this version is never touched, so the user's
 * edits survive restarts. Files are written whole by the platform layer:
 * a new private file renamed into place, never through a link; `config`
 * is text, its lines ending as the system's text files do.
 */
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/config/corconf.h"
#include "core/base/engine_compat.h"
#include "core/base/mem_ref.h"
#include "core/base/platform.h"

namespace {

constexpr size_t kPathSize = 512;
constexpr size_t kVersionSize = 64;

/*
 * The engine keeps the pointer it is given as its configuration path, so
 * the folder text lives here for the lifetime of the plug-in file.
 * [engine-thread, starts serialised]
 */
char corconf_folder[kPathSize];

/*
 * The lines this start logs before the logging module runs (it starts
 * only after the engine has read `config`): they go to the engine's log
 * at once, and are kept for the log file, which corconf_log_early gives
 * them to. [engine-thread]
 */
struct EarlyLine {
	uint32_t level;
	char text[kPathSize + 128];
};
EarlyLine early_lines[4];
size_t early_count;

void note(enum log_level level, const char *fmt, ...) noexcept
{
	va_list ap;
	EarlyLine line = {static_cast<uint32_t>(level), ""};

	va_start(ap, fmt);
	const int n = re_vsnprintf(line.text, sizeof(line.text), fmt, ap);
	va_end(ap);
	if (n < 0)
		return;

	if (level == LEVEL_INFO)
		info("%s", line.text);
	else
		warning("%s", line.text);
	if (early_count < std::size(early_lines))
		early_lines[early_count++] = line;
}

/* True when the file loads and its cor_version is exactly ours */
bool is_current(const char *file) noexcept
{
	Ref<struct conf> conf;
	char version[kVersionSize] = {};

	if (conf_alloc(conf.out(), file))
		return false;

	if (0 !=
	    conf_get_str(conf.get(), "cor_version", version, sizeof(version)))
		return false;

	return 0 == strcmp(version, CORCONF_VERSION);
}

/* Keep exactly one previous file; delete the file if it cannot move */
int reset(const char *file) noexcept
{
	char old[kPathSize];

	note(LEVEL_INFO,
	     "corconf: configuration reset (" CORCONF_VERSION ")\n");

	if (re_snprintf(old, sizeof(old), "%s.old", file) < 0)
		return ENOMEM;

	(void)corplat_remove(old);
	if (corplat_rename(file, old) != 0)
		(void)corplat_remove(file);

	return 0;
}

int write_config(const char *file) noexcept
{
	Ref<char> text;

	(void)fs_mkdir(corconf_folder, 0700);

	/* the template, then the keys this engine needs beyond it */
	int err = re_sdprintf(text.out(), "%H%s", corconf_template_print,
			      nullptr, compat_config_extra);
	if (!err)
		err = corplat_write_text(file, text.get());
	if (err)
		note(LEVEL_WARN, "corconf: could not write %s (%m)\n", file,
		     err);

	return err;
}

constexpr size_t kUuidLen = 36;  // 8-4-4-4-12 lower-case hex digits

bool is_uuid(const char *s) noexcept
{
	for (size_t i = 0; i < kUuidLen; ++i) {
		const char c = s[i];
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (c != '-')
				return false;
		} else if (!((c >= '0' && c <= '9') ||
			     (c >= 'a' && c <= 'f'))) {
			return false;
		}
	}
	return true;
}

// What an editor may leave after the identity: a line end, blanks
constexpr size_t kUuidSlack = 8;

/*
 * Reads the identity at file into uuid (kUuidLen + 1 bytes) when file is
 * a regular file (through links with follow) holding one UUID in the
 * module's form, alone (*exact) or followed by blanks and line ends as an
 * editor saves it: 0, ENOENT, EBADMSG (a regular file holding something
 * else), or the reason it is no regular file that can be read (ELOOP for
 * a link without follow)
 */
int read_uuid(const char *file, bool follow, char *uuid, bool *exact) noexcept
{
	char text[kUuidLen + kUuidSlack + 1];
	int fd = -1;
	unsigned long long size = 0;

	int err = corplat_open_regular(file, follow, &fd, &size);
	if (err)
		return err;

	size_t got = 0;
	if (size < kUuidLen || size > kUuidLen + kUuidSlack)
		err = EBADMSG;
	else
		err = corplat_read(fd, text, static_cast<size_t>(size), &got);
	corplat_close(fd);
	if (err)
		return err;

	if (got < kUuidLen || !is_uuid(text))
		return EBADMSG;
	for (size_t i = kUuidLen; i < got; ++i) {
		if (!strchr(" \t\r\n", text[i]))
			return EBADMSG;
	}

	memcpy(uuid, text, kUuidLen);
	uuid[kUuidLen] = '\0';
	*exact = got == kUuidLen;
	return 0;
}

/*
 * The installation's identity, read by the engine's uuid module at its
 * start: made here, in the module's format, so that the file is private
 * and never written through a link. The module writes a file of its own
 * (created with the host's umask, opened through whatever stands at the
 * name) unless it finds a UUID there, and a FIFO at the name would hold
 * its open: so the name is left holding a regular file with a UUID, or
 * the start fails.
 *
 * A link to a file holding a UUID keeps that identity, in a file of our
 * own in place of the link; the link's target is never written.
 */
int ensure_uuid() noexcept
{
	char file[kPathSize];
	char uuid[kUuidLen + 1];
	bool exact = false;

	if (re_snprintf(file, sizeof(file), "%s" CORPLAT_SEP "uuid",
			corconf_folder) < 0)
		return ENOMEM;

	// the module takes the identity alone: one an editor saved with a
	// line end is written back without it, and so kept
	const int at_name = read_uuid(file, false, uuid, &exact);
	if (at_name == 0 && exact)
		return 0;

	// a regular file, holding something else, is the module's to
	// rewrite when it cannot be replaced here; anything else is not
	const bool regular =
		at_name == 0 || at_name == ENOENT || at_name == EBADMSG;
	if (at_name == ELOOP || at_name == kCorplatNotRegular)
		note(LEVEL_WARN,
		     "corconf: %s is not a regular file; it is replaced\n",
		     file);
	else if (!regular)
		note(LEVEL_WARN,
		     "corconf: %s could not be read (%m); it is replaced\n",
		     file, at_name);

	const bool kept =
		at_name == 0 ||
		(!regular && 0 == read_uuid(file, true, uuid, &exact));
	if (!kept &&
	    re_snprintf(uuid, sizeof(uuid), "%08x-%04x-%04x-%04x-%08x%04x",
			rand_u32(), rand_u16(), rand_u16(), rand_u16(),
			rand_u32(), rand_u16()) < 0)
		return ENOMEM;

	const int err = corplat_write_file(file, uuid, kUuidLen);
	if (err) {
		note(LEVEL_WARN, "corconf: could not write %s (%m)\n", file,
		     err);
		return regular ? 0 : err;
	}

	if (!kept)
		note(LEVEL_INFO, "corconf: generated new UUID in %s\n", file);
	return 0;
}

}  // namespace

/* The built-in configuration: 55 lines, fields separated by tabs */
const char corconf_template[] =
	"#\n"
	"# Corvena configuration\n"
	"#\n"
	"# This file is written by Corvena and replaced on\n"
	"# version updates (the old file is kept as config.old)\n"
	"#\n"
	"cor_version\t\t" CORCONF_VERSION "\n"
	"\n"
	"# Call\n"
	"call_max_calls\t\t%u\n"
	"\n"
	"# Audio\n"
	"audio_player\t\teffect\n"
	"audio_source\t\teffect\n"
	"audio_alert\t\teffect\n"
	"audio_buffer\t\t20-160\t\t# ms\n"
	"# the Corvena audio modules work with 48kHz stereo only,\n"
	"# other codec rates/channels are converted by auresamp\n"
	"ausrc_srate\t\t48000\n"
	"auplay_srate\t\t48000\n"
	"ausrc_channels\t\t2\n"
	"auplay_channels\t\t2\n"
	"\n"
	"# AVT - Audio/Video Transport\n"
	"audio_jitter_buffer_type\tadaptive\n"
	"audio_jitter_buffer_ms\t\t20-300\n"
	"audio_jitter_buffer_size\t50\t\t# [packets]\n"
	"rtp_stats\t\tno\n"
	"\n"
	"# Network\n"
	"dns_fallback\t\t9.9.9.9:53\n"
	"\n"
	"# Modules\n"
	"module\t\t\tcorlogging.so\n"
	"module\t\t\topus.so\n"
	"module\t\t\tg722.so\n"
	"module\t\t\tg711.so\n"
	"module\t\t\tauresamp.so\n"
	"module\t\t\teffect.so\n"
	"module\t\t\tstun.so\n"
	"module\t\t\tturn.so\n"
	"module\t\t\tice.so\n"
	"module\t\t\tdtls_srtp.so\n"
	"module\t\t\tuuid.so\n"
	"module\t\t\tnetroam.so\n"
	"\n"
	"module_app\t\twebapp.so\n"
	"\n"
	"# Opus codec parameters\n"
	"opus_bitrate\t\t64000\t# 6000-510000\n"
	"opus_application\taudio\t# {voip,audio}\n"
	"opus_samplerate\t\t48000\n"
	"opus_inbandfec\t\tyes\n"
	"opus_packet_loss\t10\t# 0-100 percent\n"
	"\n";

int corconf_template_print(struct re_printf *pf, void *arg) noexcept
{
	(void)arg;

	return re_hprintf(pf, corconf_template,
			  static_cast<unsigned>(corvena::kTracks));
}

const char *corconf_software() noexcept
{
	return "Corvena " CORCONF_VERSION " (" CORPLAT_ARCH_OS ")";
}

int corconf_configure() noexcept
{
	char home[kPathSize];
	char folder[kPathSize];
	char file[kPathSize];

	int err = corplat_gethome(home, sizeof(home));
	if (err)
		return err;

	if (re_snprintf(folder, sizeof(folder), "%s" CORPLAT_SEP CORCONF_FOLDER,
			home) < 0)
		return ENOMEM;

	early_count = 0;
	str_ncpy(corconf_folder, folder, sizeof(corconf_folder));
	conf_path_set(corconf_folder);

	/* new files of replacements that a killed host never renamed */
	(void)corplat_remove_stale_writes(corconf_folder);

	if (re_snprintf(file, sizeof(file), "%s" CORPLAT_SEP "config",
			corconf_folder) < 0)
		return ENOMEM;

	if (fs_isfile(file) && !is_current(file)) {
		err = reset(file);
		if (err)
			return err;
	}

	if (!fs_isfile(file)) {
		err = write_config(file);
		if (err)
			return err;
	}

	/* a missing identity is the uuid module's failure: the engine runs
	 * on without one; but nothing at its name that the module would
	 * write through (a link) or wait on (a FIFO) is left standing */
	err = ensure_uuid();
	if (err)
		return err;

	/* each engine run reads the file into the built-in defaults (the
	 * engine would otherwise keep removed keys, and append dns_fallback
	 * to its server list again on every run) */
	compat_config_reset();

	return conf_configure();
}

void corconf_log_early(void (*h)(uint32_t level, const char *msg)) noexcept
{
	for (size_t i = 0; h && i < early_count; ++i)
		h(early_lines[i].level, early_lines[i].text);
	early_count = 0;
}
