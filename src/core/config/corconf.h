/**
 * @file corconf.h  The configuration folder and the engine's
 * configuration file `config`, written from the built-in template.
 */
#ifndef CORVENA_CORCONF_H
#define CORVENA_CORCONF_H

#include "core/base/constants.h"
#include "core/base/engine_compat.h"

/** The version text of this build, also the value of cor_version (a
 * macro: it is pasted into the template and the software string) */
#define CORCONF_VERSION "v26.11.1-stable"

/** The configuration folder's name below the user's home folder */
#define CORCONF_FOLDER ".corvena-plugin"


/** The built-in template text, with one "%u" for call_max_calls */
extern const char corconf_template[];

/**
 * Fix the configuration folder, hand it to the engine as its
 * configuration path, make sure `config` there is of this version
 * (an older or unreadable one is kept as config.old and replaced),
 * make sure the installation's `uuid` file exists, and let the engine
 * read the configuration. Every file is written whole, mode 0600, never
 * through a link. [engine-thread, before the engine core exists]
 *
 * @return 0 or an errno value
 */
int corconf_configure() noexcept;

/** Hand the lines that the last corconf_configure logged (before the
 * logging module ran) to h, once: the logging module's handler, as soon as
 * it has a file. [engine-thread] */
void corconf_log_early(void (*h)(uint32_t level, const char *msg)) noexcept;

/** Print handler ("%H"): the template with call_max_calls filled in */
int corconf_template_print(struct re_printf *pf, void *arg) noexcept;

/** The software string, the SIP stack's User-Agent text */
const char *corconf_software() noexcept;

#endif
