/**
 * @file corlogging.h  The logging module: writes every message of the
 * engine's log into corvena.0.log in the folder "logs" of the
 * configuration folder, keeping the files of the six runs before it as
 * corvena.1.log to corvena.6.log.
 */
#ifndef CORVENA_CORLOGGING_H
#define CORVENA_CORLOGGING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mod_export;

/** Module record "corlogging" (application); in the static module table
 *  only, not exported from the plug-in file */
extern const struct mod_export exports_corlogging;

/** Number of log files kept: corvena.0.log (current) to corvena.6.log */
#define CORLOGGING_FILES 7u

int  corlogging_init(void);
int  corlogging_close(void);

/** The engine's log handler: writes one line per message into the
 *  current file (nothing for a NULL message or while no file is open) */
void corlogging_handler(uint32_t level, const char *msg);

#ifdef __cplusplus
}
#endif

#endif
