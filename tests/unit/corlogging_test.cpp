// The logging module: line format, banner, rotation of the seven files,
// the lock on the current file against a second engine, and its failures.
// Also cross-built for Windows (tests/win), where the files are text
// whose lines end in CR LF, and what needs file modes, links, FIFOs or
// fork is left out (tests/win/platform_win_test.cpp holds a log file
// against a second writer there).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/utsname.h>
#include <sys/wait.h>
#endif

#include "core/base/engine_compat.h"
#include "core/base/platform.h"
#include "modules/corlogging/corlogging.h"
#include "testutil.h"

using testutil::exists;
using testutil::write_file;

extern "C" const struct mod_export *mod_table[];

namespace {

// A log file's text, its lines ending in LF (Windows writes CR LF)
std::string read_file(const std::string &path)
{
	std::string text = testutil::read_file(path);
#ifdef _WIN32
	std::string lf;
	for (size_t i = 0; i < text.size(); ++i)
		if (!(text[i] == '\r' && i + 1 < text.size() &&
		      text[i + 1] == '\n'))
			lf += text[i];
	text = lf;
#endif
	return text;
}

// Stands for the 19-character time stamp in expected file contents.
const std::string T(19, '\x01');

char g_conf_path[1024];           // the engine keeps the pointer
std::vector<std::string> g_seen;  // every message of the engine's log

void capture_h(uint32_t level, const char *msg)
{
	g_seen.push_back(std::to_string(level) + "|" + msg);
}
struct log g_capture = {};

std::string stamp(time_t t)
{
	char buf[32];
	struct tm tm;
#ifdef _WIN32
	localtime_s(&tm, &t);
#else
	localtime_r(&t, &tm);
#endif
	strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
	return buf;
}

// Compares a log file byte for byte with expected, where every T in
// expected must be a time stamp between t0 and t1 (local time).
void expect_log(const std::string &actual, const std::string &expected,
		time_t t0, time_t t1)
{
	const std::string lo = stamp(t0), hi = stamp(t1);
	std::string masked = actual;
	for (size_t p = expected.find(T); p != std::string::npos;
	     p = expected.find(T, p + T.size())) {
		if (p + T.size() > actual.size())
			break;
		std::string ts = actual.substr(p, T.size());
		if (ts >= lo && ts <= hi && ts.size() == 19 && ts[4] == '-' &&
		    ts[10] == ' ')
			masked.replace(p, T.size(), T);
	}
	EXPECT_EQ(expected, masked);
}

std::string banner(const std::string &logs, const std::string &network = "")
{
#ifdef _WIN32
	// the kernel line is the engine's own report of the Windows version
	char kernel[256];
	re_snprintf(kernel, sizeof kernel, "%H", sys_kernel_get, nullptr);
	const std::string machine = "x86_64/Windows";
#else
	struct utsname u;
	uname(&u);
	const std::string machine = std::string(u.machine) + "/" + u.sysname;
	const std::string kernel = std::string(u.sysname) + " " + u.nodename +
				   " " + u.release + " " + u.version + " " +
				   u.machine;
#endif
	return T + " INFO  corlogging: started (" + logs + ")\n" + T +
	       " INFO  corlogging: Version v26.11.1-stable (baresip " +
	       CORVENA_ENGINE_VERSION + ")\n" + T +
	       " INFO  corlogging: Machine " + machine + "\n" + T +
	       " INFO  corlogging: Kernel " + kernel + "\n" + T +
	       " INFO  corlogging: Build 64-bit little endian\n" + T +
	       " INFO  corlogging: Network " + network + "\n";
}

class Corlogging : public ::testing::Test {
protected:
	testutil::TempDir home{"corlogging"};
	std::string cfg = home / ".corvena-plugin";
	// as the module names them (with the system's separator)
	std::string logs = cfg + CORPLAT_SEP "logs";

	std::string file(unsigned n) const
	{
		return logs + CORPLAT_SEP "corvena." + std::to_string(n) +
		       ".log";
	}

	void SetUp() override
	{
		testutil::set_home(home.path());
		ASSERT_EQ(0, testutil::make_dir(cfg));
		ASSERT_EQ(0, libre_init());
		log_enable_stdout(false);
		log_enable_debug(false);
		use_conf_path(cfg);
		g_seen.clear();
		g_capture.h = capture_h;
		log_register_handler(&g_capture);
	}

	void TearDown() override
	{
		exports_corlogging.close();
		log_unregister_handler(&g_capture);
		// the path stays until the next test sets its own (the engine
		// frees the old copy then; setting none would free it and keep
		// the freed pointer)
		libre_close();
	}

	static void use_conf_path(const std::string &p)
	{
		ASSERT_LT(p.size(), sizeof(g_conf_path));
		snprintf(g_conf_path, sizeof(g_conf_path), "%s", p.c_str());
		conf_path_set(g_conf_path);
	}

	bool starts_with_banner(const std::string &log) const
	{
		const std::string head =
			" INFO  corlogging: started (" + logs + ")\n";
		return log.size() > 19 &&
		       log.compare(19, head.size(), head) == 0;
	}

	bool seen(const std::string &line) const
	{
		for (const auto &s : g_seen)
			if (s == line)
				return true;
		return false;
	}
};

TEST_F(Corlogging, RecordIsAnApplicationModuleOfTheStaticTable)
{
	EXPECT_STREQ("corlogging", exports_corlogging.name);
	EXPECT_STREQ("application", exports_corlogging.type);
	EXPECT_EQ(&corlogging_init, exports_corlogging.init);
	EXPECT_EQ(&corlogging_close, exports_corlogging.close);

	int found = 0;
	for (const struct mod_export *const *m = mod_table; *m; m++)
		if (*m == &exports_corlogging)
			found++;
	EXPECT_EQ(1, found);
}

TEST_F(Corlogging, WritesBannerAndOneLinePerMessage)
{
	const time_t t0 = time(nullptr);
	ASSERT_EQ(0, exports_corlogging.init());

#ifdef _WIN32
	EXPECT_TRUE(testutil::is_folder(logs));
#else
	struct stat st;
	ASSERT_EQ(0, stat(logs.c_str(), &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(0700u, st.st_mode & 0777);
#endif

	info("abc\n");
	info("abc");
	info("");
	info("\n");
	warning("w\n");
	_loglv(false, LEVEL_ERROR, "e");
	debug("not written while the minimum level is INFO\n");
	log_enable_debug(true);
	debug("d\n");
	log_enable_debug(false);
	_loglv(false, (enum log_level)7, "seven\n");
	_loglv(false, (enum log_level)4, "four");
	info("first\nsecond\n");
	info("first\nsecond");
	info("%s", "100%d \xc3\xa9\xff raw\r");
	info("corlogging: trailing blank line\n\n");

	ASSERT_EQ(0, exports_corlogging.close());
	const time_t t1 = time(nullptr);

	expect_log(read_file(file(0)),
		   banner(logs) + T + " INFO  abc\n" + T + " INFO  abc\n" + T +
			   " INFO  \n" + T + " INFO  \n" + T + " WARN  w\n" +
			   T + " ERROR e\n" + T + " DEBUG d\n" + T +
			   " ERROR seven\n" + T + " ERROR four\n" + T +
			   " INFO  first\nsecond\n" + T +
			   " INFO  first\nsecond\n" + T +
			   " INFO  100%d \xc3\xa9\xff raw\r\n" + T +
			   " INFO  corlogging: trailing blank line\n\n",
		   t0, t1);
}

#ifndef _WIN32
// The log files hold addresses and call details: each is the user's
// alone, whatever the host's umask; a file an older run left readable by
// others is made private when it is reused, and a link at the current
// file's name is refused, never written through.
TEST_F(Corlogging, LogFilesAreReadableByTheUserOnly)
{
	const mode_t umask_before = umask(0);
	ASSERT_EQ(0, exports_corlogging.init());
	info("private\n");
	ASSERT_EQ(0, exports_corlogging.close());
	umask(umask_before);

	struct stat st;
	ASSERT_EQ(0, stat(file(0).c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	ASSERT_EQ(0, stat(logs.c_str(), &st));
	EXPECT_EQ(0700u, st.st_mode & 0777);

	FILE *f = nullptr;
	const std::string old = logs + "/old.log";
	ASSERT_TRUE(write_file(old, "older run\n"));
	ASSERT_EQ(0, chmod(old.c_str(), 0644));
	unsigned long long size = 0;
	ASSERT_EQ(0, corplat_log_open(&f, old.c_str(), true, &size));
	EXPECT_EQ(10u, size);
	fputs("appended\n", f);
	fclose(f);
	ASSERT_EQ(0, stat(old.c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	EXPECT_EQ("older run\nappended\n", read_file(old));
	// a new file is never made over one that is there
	EXPECT_EQ(EEXIST, corplat_log_open(&f, old.c_str(), false, nullptr));
	EXPECT_EQ("older run\nappended\n", read_file(old));

	const std::string target = home / "outside.log";
	const std::string link = logs + "/link.log";
	ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
	f = nullptr;
	EXPECT_EQ(ELOOP, corplat_log_open(&f, link.c_str(), true, nullptr));
	EXPECT_EQ(EEXIST, corplat_log_open(&f, link.c_str(), false, nullptr));
	EXPECT_EQ(nullptr, f);
	EXPECT_FALSE(exists(target));
}
#endif  // !_WIN32

TEST_F(Corlogging, BannerCarriesTheEngineNetworkReport)
{
	ASSERT_EQ(0, baresip_init(conf_config()));
	log_enable_stdout(false);
	ASSERT_EQ(0, exports_corlogging.init());
	exports_corlogging.close();
	baresip_close();

	const std::string log = read_file(file(0));
	EXPECT_NE(
		std::string::npos,
		log.find(" INFO  corlogging: Network --- Network debug ---\n"))
		<< log;
	EXPECT_NE(std::string::npos, log.find("enabled interfaces:\n")) << log;
}

TEST_F(Corlogging, NullMessageWritesNothing)
{
	corlogging_handler(LEVEL_INFO, nullptr);  // before any start: no file
	ASSERT_EQ(0, exports_corlogging.init());
	const std::string before = read_file(file(0));
	corlogging_handler(LEVEL_INFO, nullptr);
	corlogging_handler(LEVEL_ERROR, nullptr);
	EXPECT_EQ(before, read_file(file(0)));
}

TEST_F(Corlogging, EachLineIsOnDiskAtOnceAndReadableWhileRunning)
{
	ASSERT_EQ(0, exports_corlogging.init());
	info("line one\n");
	// read through a second open while the module still holds the file
	std::string now = read_file(file(0));
	ASSERT_GE(now.size(), 10u);
	EXPECT_EQ(" INFO  line one\n", now.substr(now.size() - 16));

	// another writer is refused and leaves the file alone
	FILE *f = nullptr;
	EXPECT_EQ(EBUSY, corplat_log_open(&f, file(0).c_str(), true, nullptr));
	EXPECT_EQ(nullptr, f);
	EXPECT_TRUE(corplat_log_held(file(0).c_str()));
	EXPECT_EQ(CorplatLogState::held, corplat_log_state(file(0).c_str()));
	EXPECT_EQ(now, read_file(file(0)));
	info("line two\n");
	EXPECT_EQ(now.size() + 16 + 19, read_file(file(0)).size());
}

TEST_F(Corlogging, NothingReachesTheFileAfterClose)
{
	ASSERT_EQ(0, exports_corlogging.init());
	info("running\n");
	ASSERT_EQ(0, exports_corlogging.close());
	const std::string closed = read_file(file(0));
	EXPECT_FALSE(corplat_log_held(file(0).c_str()));

	info("after close\n");
	corlogging_handler(LEVEL_INFO, "after close, directly\n");
	EXPECT_EQ(0, exports_corlogging.close());  // twice is harmless
	EXPECT_EQ(closed, read_file(file(0)));
	EXPECT_TRUE(seen("1|after close\n"));
}

TEST_F(Corlogging, EightStartsKeepTheSevenLatestRuns)
{
	for (int run = 1; run <= 8; run++) {
		ASSERT_EQ(0, exports_corlogging.init()) << run;
		info("run %d\n", run);
		ASSERT_EQ(0, exports_corlogging.close());
	}

	for (unsigned n = 0; n < 7; n++) {
		const std::string log = read_file(file(n));
		const std::string mark =
			" INFO  run " + std::to_string(8 - n) + "\n";
		EXPECT_NE(std::string::npos, log.find(mark)) << "file " << n;
		EXPECT_EQ(log.find(" INFO  run "), log.rfind(" INFO  run "))
			<< "file " << n;
		EXPECT_TRUE(starts_with_banner(log)) << "file " << n;
	}
	EXPECT_FALSE(exists(file(7)));
	std::vector<std::string> names;
	for (unsigned n = 0; n < 10; n++)
		if (exists(file(n)))
			names.push_back(file(n));
	EXPECT_EQ(7u, names.size());
}

#ifndef _WIN32
// A second engine on the folder (here in another process) leaves the
// first one's file 0 where it is and writes the next number; each keeps
// its own lines, and once both have ended the next start moves both up
TEST_F(Corlogging, ASecondEngineWritesTheNextNumber)
{
	ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
	for (unsigned n = 0; n < 7; n++)
		ASSERT_TRUE(
			write_file(file(n), "old" + std::to_string(n) + "\n"));

	// the first engine runs in another process and keeps its file 0 open
	int up[2], down[2];
	ASSERT_EQ(0, pipe(up));
	ASSERT_EQ(0, pipe(down));
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int err = exports_corlogging.init();
		if (corlogging_number() != 0)
			err = -1;
		info("first engine before\n");
		if (write(up[1], &err, sizeof(err)) != sizeof(err))
			_exit(2);
		char go;
		if (read(down[0], &go, 1) != 1)
			_exit(3);
		info("first engine after\n");
		exports_corlogging.close();
		_exit(0);
	}
	int child_err = -1;
	ASSERT_EQ((ssize_t)sizeof(child_err),
		  read(up[0], &child_err, sizeof(child_err)));
	ASSERT_EQ(0, child_err);

	ASSERT_EQ(0, exports_corlogging.init());
	EXPECT_EQ(1, corlogging_number());
	info("second engine\n");

	ASSERT_EQ(1, write(down[1], "g", 1));
	int status = 0;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
	info("second engine after the first ended\n");
	EXPECT_EQ(0, exports_corlogging.close());
	EXPECT_EQ(-1, corlogging_number());

	const std::string log0 = read_file(file(0));
	EXPECT_TRUE(starts_with_banner(log0));
	EXPECT_NE(std::string::npos, log0.find(" INFO  first engine before\n"));
	EXPECT_NE(std::string::npos, log0.find(" INFO  first engine after\n"));
	EXPECT_EQ(std::string::npos, log0.find("second engine"));
	const std::string log1 = read_file(file(1));
	EXPECT_TRUE(starts_with_banner(log1));
	EXPECT_NE(std::string::npos, log1.find(" INFO  second engine\n"));
	EXPECT_NE(std::string::npos,
		  log1.find(" INFO  second engine after the first ended\n"));
	EXPECT_EQ(std::string::npos, log1.find("first engine"));
	// the first start moved old 0..5 to 1..6, the second old 0..4 on to
	// 2..6 around file 0
	for (unsigned n = 2; n < 7; n++)
		EXPECT_EQ("old" + std::to_string(n - 2) + "\n",
			  read_file(file(n)))
			<< n;
	EXPECT_FALSE(exists(file(7)));

	ASSERT_EQ(0, exports_corlogging.init());
	EXPECT_EQ(0, corlogging_number());
	info("third start\n");
	exports_corlogging.close();
	EXPECT_EQ(log0, read_file(file(1)));
	EXPECT_EQ(log1, read_file(file(2)));
	EXPECT_NE(std::string::npos,
		  read_file(file(0)).find(" INFO  third start\n"));
}
#endif  // !_WIN32

struct FailCase {
	const char *name;
	int err;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

class CorloggingFails : public Corlogging,
			public ::testing::WithParamInterface<FailCase> {};

TEST_P(CorloggingFails, StartFailsAndCloseIsHarmless)
{
	const std::string which = GetParam().name;
	std::string expect_warning;
	if (which == "logs_is_a_file") {
		ASSERT_TRUE(write_file(logs, "not a folder\n"));
		expect_warning = "2|corlogging: mkdir " + logs + " failed (" +
				 strerror(EEXIST) + " [" +
				 std::to_string(EEXIST) + "])\n";
	} else if (which == "folder_path_too_long") {
		// fits the 256-byte buffer, but "/logs" after it does not
		const std::string longcfg =
			cfg + "/" + std::string(250 - cfg.size(), 'x');
		ASSERT_EQ(251u, longcfg.size());
		use_conf_path(longcfg);
	}

	EXPECT_EQ(GetParam().err, exports_corlogging.init());
	EXPECT_EQ(0, exports_corlogging.close());
	if (!expect_warning.empty()) {
		EXPECT_TRUE(seen(expect_warning))
			<< (g_seen.empty() ? "" : g_seen.back());
	}

	// no handler is left behind: the engine logs on without a file
	info("engine runs on\n");
	EXPECT_TRUE(seen("1|engine runs on\n"));
	EXPECT_FALSE(exists(file(0)));
	if (which == "logs_is_a_file") {
		EXPECT_EQ("not a folder\n", read_file(logs));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CorloggingFails,
	::testing::Values(FailCase{"logs_is_a_file", EEXIST},
			  FailCase{"folder_path_too_long", ENOMEM}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Within a run a log file grows to its cap and no further: the last line
// says that logging stopped, and nothing follows it; the next start
// begins a new file with room again.
TEST_F(Corlogging, ALogFileStopsAtItsCap)
{
	ASSERT_EQ(0, exports_corlogging.init());

	const std::string msg(4000, 'x');
	const size_t lines = CORLOGGING_FILE_CAP / msg.size() + 10;
	for (size_t i = 0; i < lines; ++i)
		info("%s\n", msg.c_str());
	info("after the cap\n");

	// the file's own bytes (line ends and all) reach the cap, not past it
	const size_t bytes = testutil::read_file(file(0)).size();
	EXPECT_LE(bytes, CORLOGGING_FILE_CAP);
	EXPECT_GT(bytes, CORLOGGING_FILE_CAP - 2 * (msg.size() + 300));
	const std::string log = read_file(file(0));

	char last[256];
	snprintf(last, sizeof last, CORLOGGING_CAP_TEXT, CORLOGGING_FILE_CAP);
	const std::string tail = std::string(" WARN  ") + last;
	ASSERT_GT(log.size(), tail.size());
	EXPECT_EQ(tail, log.substr(log.size() - tail.size())) << "last line";
	EXPECT_EQ(1, testutil::count_of(log, "logging stopped"));
	EXPECT_EQ(std::string::npos, log.find("after the cap"));
	// every line before it is whole
	const std::string body = log.substr(0, log.size() - tail.size() - 19);
	EXPECT_EQ('\n', body.back());

	ASSERT_EQ(0, exports_corlogging.close());
	ASSERT_EQ(0, exports_corlogging.init());
	info("a new run\n");
	const std::string next = read_file(file(0));
	EXPECT_NE(std::string::npos, next.find("a new run"));
	EXPECT_EQ(std::string::npos, next.find("logging stopped"));
}

#ifndef _WIN32
// A FIFO or a link to a device at the current file's name holds neither
// the rotation nor the open: a FIFO moves up like any earlier file, and
// what stands at the name after that is refused unless it is a regular
// file
TEST_F(Corlogging, AFifoOrADeviceAtTheCurrentFileNeverHoldsTheStart)
{
	ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
	ASSERT_EQ(0, mkfifo(file(0).c_str(), 0600));
	ASSERT_EQ(0, exports_corlogging.init());
	struct stat st;
	ASSERT_EQ(0, lstat(file(1).c_str(), &st));
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	ASSERT_EQ(0, lstat(file(0).c_str(), &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	ASSERT_EQ(0, exports_corlogging.close());

	// the open itself refuses a FIFO at once (it does not wait for a
	// reader), and the probe for another engine does not wait either
	FILE *f = nullptr;
	EXPECT_NE(0, corplat_log_open(&f, file(1).c_str(), true,
				      nullptr));  // ENXIO
	EXPECT_EQ(nullptr, f);
	EXPECT_FALSE(corplat_log_held(file(1).c_str()));
	ASSERT_EQ(0, unlink(file(1).c_str()));

	// a link to /dev/zero at file 0 is never written through
	ASSERT_EQ(0, unlink(file(0).c_str()));
	ASSERT_EQ(0, symlink("/dev/zero", file(0).c_str()));
	ASSERT_EQ(0, exports_corlogging.init());
	info("written\n");
	EXPECT_NE(std::string::npos, read_file(file(0)).find("written"));
	ASSERT_EQ(0, lstat(file(1).c_str(), &st));
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}
#endif  // !_WIN32

}  // namespace

namespace {

// What a start does with the seven files, from what stands at each
// number: "a" nothing, "f" a file that moves, "s" a file a reader keeps
// from moving, "h" another engine's file. The steps: "rmN" removes the
// oldest, "N>M" moves, then "new N" or "append N" for this run's file.
struct PlanCase {
	const char *name;
	const char *at;  // seven letters, numbers 0 to 6
	const char *plan;
};

std::string describe(const CorloggingPlan &p)
{
	if (p.none)
		return "none";
	std::string out;
	for (unsigned i = 0; i < p.nsteps; ++i) {
		const auto &s = p.steps[i];
		out += s.from == s.to ? "rm" + std::to_string(s.to) :
					std::to_string(s.from) + ">" +
						std::to_string(s.to);
		out += " ";
	}
	return out + (p.append ? "append " : "new ") + std::to_string(p.file);
}

class CorloggingPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(CorloggingPlans, FilesThatCannotMoveKeepTheirNumbers)
{
	CorplatLogState at[CORLOGGING_FILES];
	for (unsigned n = 0; n < CORLOGGING_FILES; ++n) {
		switch (GetParam().at[n]) {
		case 'a':
			at[n] = CorplatLogState::absent;
			break;
		case 'f':
			at[n] = CorplatLogState::free;
			break;
		case 's':
			at[n] = CorplatLogState::stuck;
			break;
		default:
			at[n] = CorplatLogState::held;
			break;
		}
	}
	EXPECT_EQ(GetParam().plan, describe(corlogging_plan(at)));
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CorloggingPlans,
	::testing::Values(PlanCase{"first_start", "aaaaaaa", "new 0"},
			  PlanCase{"second_start", "faaaaaa", "0>1 new 0"},
			  PlanCase{"all_seven", "fffffff",
				   "rm6 5>6 4>5 3>4 2>3 1>2 0>1 new 0"},
			  PlanCase{"gaps_stay", "fafaaaf", "rm6 2>3 0>1 new 0"},
			  PlanCase{"another_engine_at_0", "hffffff",
				   "rm6 5>6 4>5 3>4 2>3 1>2 new 1"},
			  PlanCase{"another_engine_at_1", "fhfffff",
				   "rm6 5>6 4>5 3>4 2>3 0>2 new 0"},
			  PlanCase{"two_other_engines", "hhffaaa",
				   "3>4 2>3 new 2"},
			  PlanCase{"a_reader_follows_0", "sffffff", "append 0"},
			  PlanCase{"a_reader_refusing_writers_at_0", "hfaaaaa",
				   "1>2 new 1"},
			  PlanCase{"a_reader_follows_3", "fffsfff",
				   "rm6 5>6 4>5 2>4 1>2 0>1 new 0"},
			  PlanCase{"oldest_cannot_go", "ffffffh",
				   "rm5 4>5 3>4 2>3 1>2 0>1 new 0"},
			  PlanCase{"every_number_held", "hhhhhhh", "none"}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
