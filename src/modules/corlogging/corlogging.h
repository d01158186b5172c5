/**
 * @file corlogging.h  The logging module: writes every message of the
 * engine's log into corvena.0.log in the folder "logs" of the
 * configuration folder, keeping the files of the six runs before it as
 * corvena.1.log to corvena.6.log. A run that starts while another engine
 * writes corvena.0.log writes the next number (corlogging_plan).
 */
#ifndef CORVENA_CORLOGGING_H
#define CORVENA_CORLOGGING_H

#include <cstddef>
#include <cstdint>

struct mod_export;

/** Module record "corlogging" (application); in the static module table
 *  only, not exported from the plug-in file */
extern "C" const struct mod_export exports_corlogging;

/** Number of log files kept: corvena.0.log (current) to corvena.6.log */
inline constexpr unsigned CORLOGGING_FILES = 7;

/** The log files' folder, in the configuration folder */
#define CORLOGGING_FOLDER "logs"
/** A log file's name, its %u the number 0 to CORLOGGING_FILES - 1 */
#define CORLOGGING_NAME   "corvena.%u.log"

/** Most bytes one log file takes within a run: a caller flooding the
 *  engine with requests must not fill the user's disk. The last line
 *  that fits says that logging stopped (CORLOGGING_CAP_TEXT, its %zu
 *  the cap); nothing is written after it until the next start. */
inline constexpr size_t CORLOGGING_FILE_CAP = size_t{32} << 20;
#define CORLOGGING_CAP_TEXT                                                    \
	"corlogging: this log file reached its cap of %zu bytes; logging "     \
	"stopped until the next start\n"

/**
 * What a start does with the log files, from what stands at each number
 * (platform.h: CorplatLogState). Files that cannot move (another running
 * engine's, or one a reader keeps from moving) stay at their numbers;
 * the others move up by one around them, the highest of them dropped,
 * and the run writes a new file at the lowest number left free. A file 0
 * that a reader keeps from moving is appended to instead: the previous
 * run's lines stay where the reader follows them, and nothing moves.
 */
struct CorloggingPlan {
	/* in order: remove `from` (when from == to), or move from to to */
	struct Step {
		unsigned from, to;
	} steps[CORLOGGING_FILES];
	unsigned nsteps = 0;
	unsigned file = 0;   /* the number this run writes */
	bool append = false; /* onto the file at that number */
	bool none = false;   /* every number is held: no file */
};

enum class CorplatLogState;
CorloggingPlan corlogging_plan(const CorplatLogState *at) noexcept;

/* [engine-thread] */
int corlogging_init() noexcept;
int corlogging_close() noexcept;

/** The number of this run's file, -1 while none is open
 *  [engine-thread] */
int corlogging_number() noexcept;
/** A run's new log file without the module (no handler, no banner),
 *  for lines written with corlogging_handler and closed with
 *  corlogging_close: what a start that failed before the module ran
 *  leaves behind [engine-thread] */
int corlogging_open_alone() noexcept;

/** Whether a log file is open (the module runs and writes) [any thread] */
bool corlogging_writing() noexcept;

/** The engine's log handler: writes one line per message into the
 *  current file (nothing for a NULL message or while no file is open)
 *  [any thread] */
void corlogging_handler(uint32_t level, const char *msg) noexcept;

#endif
