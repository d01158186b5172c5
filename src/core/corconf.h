/**
 * @file corconf.h  The configuration folder and the engine's
 * configuration file `config`, written from the built-in template.
 */
#ifndef CORVENA_CORCONF_H
#define CORVENA_CORCONF_H

#include "engine_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The version text of this build, also the value of cor_version */
#define CORCONF_VERSION "v26.11.1-stable"

/** The configuration folder's name below the user's home folder */
#define CORCONF_FOLDER ".corvena-plugin"

/** The template's value of call_max_calls */
#define CORCONF_MAX_CALLS 10u

/** The built-in template text, with one "%u" for call_max_calls */
extern const char corconf_template[];

/**
 * Fix the configuration folder, hand it to the engine as its
 * configuration path, make sure `config` there is of this version
 * (an older or unreadable one is kept as config.old and replaced) and
 * let the engine read it. Engine thread, before the engine core exists.
 *
 * @return 0 or an errno value
 */
int corconf_configure(void);

/** Print handler ("%H"): the template with call_max_calls filled in */
int corconf_template_print(struct re_printf *pf, void *arg);

/** The software string, the SIP stack's User-Agent text */
const char *corconf_software(void);

#ifdef __cplusplus
}
#endif

#endif
