/**
 * @file corlogging.cpp  The logging module.
 *
 * One log handler, registered with the engine while the module runs,
 * writes every message of the engine's log as one line into
 * <configuration folder>/logs/corvena.0.log:
 *
 *   "2026-11-05 14:03:07 INFO  text\n"
 *
 * Each start moves the files of the runs before it up by one number
 * (at most corvena.6.log is kept) and begins a new corvena.0.log. The
 * current file stays open for the run; others may read it, while
 * another engine may neither write into it nor move it. A file that
 * cannot move keeps its number and the others move around it: a second
 * engine on the folder writes the next free number, and a start while a
 * reader keeps corvena.0.log from moving appends to it. A file that is
 * there is never emptied (corlogging_plan).
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "core/config/corconf.h"
#include "modules/corlogging/corlogging.h"
#include "core/base/engine_compat.h"
#include "core/base/platform.h"

#ifdef CORVENA_ENGINE_VERSION
#define CORLOGGING_ENGINE_VERSION CORVENA_ENGINE_VERSION
#else
#define CORLOGGING_ENGINE_VERSION BARESIP_VERSION
#endif

namespace {

constexpr size_t kFolderSize = 256;
constexpr size_t kNameSize = 512;
constexpr size_t kTimeSize = 32;

struct log corlogging_log = {
	.le = LE_INIT,
	.h = corlogging_handler,
};

/*
 * The lock that guards corlogging_file: a mutex that lives for the whole
 * process (constant-initialised, never destroyed); close leaves it alone.
 * The engine calls the handlers from its list without any lock of its
 * own, so a thread may have entered corlogging_handler just before close
 * unregistered it and still be on its way to this lock. With a lock that
 * outlives every module start and close, such a late call simply finds
 * no file open and writes nothing, and a later start (the engine may be
 * started again in the same process) uses the same lock. A lock
 * allocated per start would need a reference per handler call, taken
 * without a lock, which is the very race it is meant to close.
 */
mtx_t corlogging_lock;
once_flag corlogging_lock_once = ONCE_FLAG_INIT;

void corlogging_lock_init() noexcept
{
	(void)mtx_init(&corlogging_lock, mtx_plain);
}

/* corlogging_lock, held for one scope */
class LogLock {
public:
	LogLock() noexcept
	{
		call_once(&corlogging_lock_once, corlogging_lock_init);
		(void)mtx_lock(&corlogging_lock);
	}
	~LogLock() { (void)mtx_unlock(&corlogging_lock); }
	LogLock(const LogLock &) = delete;
	LogLock &operator=(const LogLock &) = delete;
};

FILE *corlogging_file;   // guarded by corlogging_lock
size_t corlogging_size;  // bytes in the file; guarded by corlogging_lock
bool corlogging_capped;  // the last line is written; guarded likewise

// Room kept below the cap for the last line
constexpr size_t kLastLineRoom = 256;
static_assert(kTimeSize + 7 + sizeof(CORLOGGING_CAP_TEXT) + 20 <= kLastLineRoom,
	      "the last line fits its room");
static_assert(CORLOGGING_FILE_CAP > 2 * kLastLineRoom);

const char *level_name(uint32_t level) noexcept
{
	static constexpr const char *kNames[] = {"DEBUG", "INFO", "WARN",
						 "ERROR"};

	return level < std::size(kNames) ? kNames[level] : "ERROR";
}

int file_name(char *buf, size_t sz, const char *folder, unsigned n) noexcept
{
	return re_snprintf(buf, sz, "%s" CORPLAT_SEP CORLOGGING_NAME, folder,
			   n) < 0 ?
		       ENOMEM :
		       0;
}

// The number of this run's file; -1 while none is open [engine-thread]
int corlogging_current = -1;

/*
 * Carries out the plan's moves; a move that fails (a reader came in
 * between) ends them, so no file is ever moved onto another. Nothing is
 * replaced: the one removal is of the oldest file, never moved onto.
 */
void rotate(const char *folder, const CorloggingPlan &plan) noexcept
{
	char from[kNameSize], to[kNameSize];

	for (unsigned i = 0; i < plan.nsteps; ++i) {
		const auto &step = plan.steps[i];
		if (file_name(to, sizeof(to), folder, step.to) ||
		    file_name(from, sizeof(from), folder, step.from))
			return;

		const int err = step.from == step.to ?
					corplat_remove(to) :
					corplat_rename_noreplace(from, to);
		if (err && err != ENOENT)
			return;
	}
}

// This run's file: the plan's, else (its moves ended early, or another
// engine started at the same moment) the lowest number nothing stands at
int open_file(const char *folder, const CorloggingPlan &plan, FILE **fp,
	      unsigned long long *size, unsigned *number) noexcept
{
	char name[kNameSize];

	if (file_name(name, sizeof(name), folder, plan.file))
		return ENOMEM;

	*number = plan.file;
	int err = corplat_log_open(fp, name, plan.append, size);
	if (err != EEXIST)
		return err;

	for (unsigned n = 0; n < CORLOGGING_FILES && err == EEXIST; ++n) {
		if (file_name(name, sizeof(name), folder, n))
			return ENOMEM;
		err = corplat_log_open(fp, name, false, size);
		*number = n;
	}

	return err == EEXIST ? EBUSY : err;
}

int open_run_file(const char *folder, FILE **fp, unsigned long long *size,
		  unsigned *number) noexcept
{
	CorplatLogState at[CORLOGGING_FILES];
	char name[kNameSize];

	for (unsigned n = 0; n < CORLOGGING_FILES; ++n) {
		if (file_name(name, sizeof(name), folder, n))
			return ENOMEM;
		at[n] = corplat_log_state(name);
	}

	CorloggingPlan plan = corlogging_plan(at);
	if (plan.append) {
		const int err = open_file(folder, plan, fp, size, number);
		if (!err)
			return 0;
		// the reader refuses writers after all: file 0 stays as it is
		at[0] = CorplatLogState::held;
		plan = corlogging_plan(at);
	}
	if (plan.none)
		return EBUSY;

	rotate(folder, plan);
	return open_file(folder, plan, fp, size, number);
}

}  // namespace

CorloggingPlan corlogging_plan(const CorplatLogState *at) noexcept
{
	CorloggingPlan plan;

	if (at[0] == CorplatLogState::stuck) {
		plan.append = true;
		return plan;
	}

	// the numbers whose files may move, lowest first
	unsigned slots[CORLOGGING_FILES];
	unsigned nslots = 0;
	for (unsigned n = 0; n < CORLOGGING_FILES; ++n) {
		if (at[n] == CorplatLogState::absent ||
		    at[n] == CorplatLogState::free)
			slots[nslots++] = n;
	}
	if (!nslots) {
		plan.none = true;
		return plan;
	}

	// from the top: the oldest goes, each moves up to the next slot
	if (at[slots[nslots - 1]] != CorplatLogState::absent)
		plan.steps[plan.nsteps++] = {slots[nslots - 1],
					     slots[nslots - 1]};
	for (unsigned i = nslots - 1; i >= 1; --i) {
		if (at[slots[i - 1]] != CorplatLogState::absent)
			plan.steps[plan.nsteps++] = {slots[i - 1], slots[i]};
	}
	plan.file = slots[0];

	return plan;
}

int corlogging_number() noexcept
{
	return corlogging_current;
}

void corlogging_handler(uint32_t level, const char *msg) noexcept
{
	char tstr[kTimeSize] = "";
	struct tm tm;

	if (!msg)
		return;

	if (0 == corplat_localtime(&tm)) {
		if (!strftime(tstr, sizeof(tstr), "%Y-%m-%d %H:%M:%S", &tm))
			tstr[0] = '\0';
	}

	const std::string_view text(msg);
	const char *end = (!text.empty() && text.back() == '\n') ? "" : "\n";

	// every level name has at most five characters: "%-5s" takes five;
	// each line end takes what it takes in the file (CR LF on Windows)
	const size_t line_ends =
		size_t(std::count(text.begin(), text.end(), '\n')) +
		(*end ? 1 : 0);
	const size_t len = strlen(tstr) + 7 + text.size() + strlen(end) +
			   line_ends * (kCorplatLogLineEnd - 1);

	LogLock lk;

	if (!corlogging_file || corlogging_capped)
		return;

	if (corlogging_size + len > CORLOGGING_FILE_CAP - kLastLineRoom) {
		char last[kLastLineRoom];
		(void)snprintf(last, sizeof(last), CORLOGGING_CAP_TEXT,
			       CORLOGGING_FILE_CAP);
		(void)fprintf(corlogging_file, "%s %-5s %s", tstr,
			      level_name(LEVEL_WARN), last);
		(void)fflush(corlogging_file);
		corlogging_capped = true;
		return;
	}

	(void)fprintf(corlogging_file, "%s %-5s %s%s", tstr, level_name(level),
		      msg, end);
	(void)fflush(corlogging_file);
	corlogging_size += len;
}

namespace {

/* This run's file: the folder "logs" of the configuration folder (made
 * when missing) into folder, the earlier runs' files moved up around those
 * that cannot move, and the run's file opened as the module's current
 * file */
int open_log(char (&folder)[kFolderSize]) noexcept
{
	char name[kNameSize];
	FILE *f = nullptr;

	int err = conf_path_get(folder, sizeof(folder));
	if (err)
		return err;

	const size_t len = strlen(folder);
	if (re_snprintf(folder + len, sizeof(folder) - len,
			CORPLAT_SEP CORLOGGING_FOLDER) < 0)
		return ENOMEM;

	if (!fs_isdir(folder)) {
		err = fs_mkdir(folder, 0700);
		if (err) {
			warning("corlogging: mkdir %s failed (%m)\n", folder,
				err);
			return err;
		}
	}

	unsigned long long size = 0;
	unsigned number = 0;
	err = open_run_file(folder, &f, &size, &number);
	if (err) {
		if (0 == file_name(name, sizeof(name), folder, number))
			warning("corlogging: open %s failed (%m)\n", name, err);
		return err;
	}

	{
		LogLock lk;
		corlogging_file = f;
		// a file appended to counts what it held towards the cap
		corlogging_size = static_cast<size_t>(size);
		corlogging_capped = false;
	}
	corlogging_current = static_cast<int>(number);
	return 0;
}

}  // namespace

int corlogging_init() noexcept
{
	char folder[kFolderSize];
	char os[65] = "";

	const int err = open_log(folder);
	if (err)
		return err;

	log_register_handler(&corlogging_log);

	(void)corplat_os_name(os, sizeof(os));

	info("corlogging: started (%s)\n", folder);
	info("corlogging: Version %s (baresip %s)\n", CORCONF_VERSION,
	     CORLOGGING_ENGINE_VERSION);
	info("corlogging: Machine %s/%s\n", sys_arch_get(), os);
	info("corlogging: Kernel %H\n", sys_kernel_get, nullptr);
	info("corlogging: Build %H\n", sys_build_get, nullptr);
	info("corlogging: Network %H\n", net_debug, baresip_network());

	// what the configuration said before there was a file to write it to
	corconf_log_early(corlogging_handler);

	return 0;
}

int corlogging_open_alone() noexcept
{
	char folder[kFolderSize];

	return open_log(folder);
}

bool corlogging_writing() noexcept
{
	LogLock lk;
	return corlogging_file != nullptr;
}

/* Harmless after a failed init: nothing registered, no file open */
int corlogging_close() noexcept
{
	log_unregister_handler(&corlogging_log);

	LogLock lk;

	if (corlogging_file) {
		(void)fclose(corlogging_file);
		corlogging_file = nullptr;
	}
	corlogging_current = -1;

	return 0;
}

// Listed in the engine's static module table; not exported from the
// plug-in file (the export lists, corvena.map and corvena.def, leave it
// out)
extern "C" const struct mod_export exports_corlogging = {
	.name = "corlogging",
	.type = "application",
	.init = corlogging_init,
	.close = corlogging_close,
};
