/*
 * Implements the host's system calls with POSIX and Linux interfaces, built only when _WIN32 is
 * not defined. Libraries open with RTLD_NOW and RTLD_LOCAL, so unresolved symbols fail at load and
 * a plug-in's symbols stay out of the global namespace; stop requests arrive through a SIGINT and
 * SIGTERM handler that calls the registered function.
 */
#ifndef _WIN32
#include "corhost/sys.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace corhost::sys {

const char kSep[] = "/";

void *load_library(const std::string &path, std::string *err)
{
	// Clears any earlier error so the dlerror read below belongs to this dlopen; the path stands
	// in as the message when none is set.
	dlerror();
	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!h && err) {
		const char *e = dlerror();
		*err = std::string("dlopen failed: ") + (e ? e : path);
	}
	return h;
}

void *symbol(void *lib, const char *name)
{
	return dlsym(lib, name);
}

void unload_library(void *lib)
{
	dlclose(lib);
}

std::string exe_dir()
{
	char buf[PATH_MAX];
	// readlink does not terminate its result, hence one byte kept back for the terminator; failure
	// or a path without a slash gives the current folder.
	const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n <= 0)
		return ".";
	buf[n] = '\0';
	std::string s(buf);
	const size_t slash = s.rfind('/');
	return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool file_exists(const std::string &p)
{
	struct stat st;
	// Only regular files count; a folder or a missing path gives false.
	return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string real_path(const std::string &p)
{
	char real[PATH_MAX];
	// A path realpath cannot resolve, such as one that does not exist, comes back unchanged.
	return realpath(p.c_str(), real) ? std::string(real) : p;
}

int make_dir(const std::string &p)
{
	return mkdir(p.c_str(), 0755) == 0 ? 0 : errno;
}

FILE *open_file(const std::string &p)
{
	return std::fopen(p.c_str(), "r");
}

std::string app_data_dir()
{
	const char *home = std::getenv("HOME");
	return home ? home : "";
}

namespace {
void (*g_on_stop)() = nullptr;
void on_signal(int)
{
	if (g_on_stop)
		g_on_stop();
}
}  // namespace

// A later call replaces the function; the handler stays installed and calls it on every signal,
// not only the first.
void on_stop_request(void (*on_stop)())
{
	g_on_stop = on_stop;
	struct sigaction sa;
	std::memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
}

std::string raise_audio_priority()
{
	sched_param sp{};
	// Asks for 40 but no more than the system's SCHED_FIFO maximum; pthread_setschedparam returns
	// its error number instead of setting errno, hence strerror of e.
	sp.sched_priority = std::min(kAudioFifoPriority,
				     sched_get_priority_max(SCHED_FIFO));
	const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
	if (e)
		return std::string("normal (SCHED_FIFO refused: ") +
		       std::strerror(e) + ")";
	return "SCHED_FIFO " + std::to_string(sp.sched_priority);
}

// The result is ignored: Linux refuses a name longer than 15 letters and the thread keeps its old
// one.
void name_thread(const char *name)
{
	(void)pthread_setname_np(pthread_self(), name);
}

}  // namespace corhost::sys
#endif
