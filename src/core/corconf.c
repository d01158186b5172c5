/**
 * @file corconf.c  The configuration folder and the engine's
 * configuration file `config`.
 *
 * The file is written from the built-in template when it is missing, and
 * replaced when it belongs to another version (the previous one is kept
 * as config.old). A file of this version is never touched, so the user's
 * edits survive restarts.
 */
#include <stdio.h>
#include <string.h>
#include "engine_compat.h"
#include "platform.h"
#include "corconf.h"


enum {
	CORCONF_PATH_SIZE    = 512,
	CORCONF_VERSION_SIZE = 64,
};


/*
 * The engine keeps the pointer it is given as its configuration path, so
 * the folder text lives here for the lifetime of the plug-in file.
 */
static char corconf_folder[CORCONF_PATH_SIZE];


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


int corconf_template_print(struct re_printf *pf, void *arg)
{
	(void)arg;

	return re_hprintf(pf, corconf_template, CORCONF_MAX_CALLS);
}


const char *corconf_software(void)
{
	return "Corvena " CORCONF_VERSION " (" CORPLAT_ARCH_OS ")";
}


/* True when the file loads and its cor_version is exactly ours */
static bool corconf_is_current(const char *file)
{
	char version[CORCONF_VERSION_SIZE];
	struct conf *conf = NULL;
	bool current = false;

	if (conf_alloc(&conf, file))
		return false;

	memset(version, 0, sizeof(version));
	if (0 == conf_get_str(conf, "cor_version", version, sizeof(version)))
		current = 0 == strcmp(version, CORCONF_VERSION);

	mem_deref(conf);

	return current;
}


/* Keep exactly one previous file; delete the file if it cannot move */
static int corconf_reset(const char *file)
{
	char old[CORCONF_PATH_SIZE];

	info("corconf: configuration reset (" CORCONF_VERSION ")\n");

	if (re_snprintf(old, sizeof(old), "%s.old", file) < 0)
		return ENOMEM;

	(void)remove(old);
	if (rename(file, old) != 0)
		(void)remove(file);

	return 0;
}


static int corconf_write(const char *file)
{
	FILE *f = NULL;
	int err;

	(void)fs_mkdir(corconf_folder, 0700);

	err = fs_fopen(&f, file, "w");
	if (err) {
		warning("corconf: could not write %s (%m)\n", file, err);
		return err;
	}

	/* the template, then the keys this engine needs beyond it */
	if (re_fprintf(f, "%H%s", corconf_template_print, NULL,
		       compat_config_extra) < 0) {
		(void)fclose(f);
		return EIO;
	}

	/* buffered write errors show up only here */
	if (fclose(f) != 0)
		return EIO;

	return 0;
}


int corconf_configure(void)
{
	char home[CORCONF_PATH_SIZE];
	char folder[CORCONF_PATH_SIZE];
	char file[CORCONF_PATH_SIZE];
	int err;

	err = corplat_gethome(home, sizeof(home));
	if (err)
		return err;

	if (re_snprintf(folder, sizeof(folder),
			"%s" CORPLAT_SEP CORCONF_FOLDER, home) < 0)
		return ENOMEM;

	str_ncpy(corconf_folder, folder, sizeof(corconf_folder));
	conf_path_set(corconf_folder);

	if (re_snprintf(file, sizeof(file),
			"%s" CORPLAT_SEP "config", corconf_folder) < 0)
		return ENOMEM;

	if (fs_isfile(file) && !corconf_is_current(file)) {
		err = corconf_reset(file);
		if (err)
			return err;
	}

	if (!fs_isfile(file)) {
		err = corconf_write(file);
		if (err)
			return err;
	}

	/* each engine run reads the file into the built-in defaults (the
	 * engine would otherwise keep removed keys, and append dns_fallback
	 * to its server list again on every run) */
	compat_config_reset();

	return conf_configure();
}
