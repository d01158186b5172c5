/**
 * @file platform.cpp  Linux form of the platform layer.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <re.h>

#include "core/base/platform.h"

/*
 * The user's application-data folder. On Linux that is the home folder:
 * $HOME when it is set to an absolute path (as every Unix program takes
 * it), otherwise the engine library's answer from the password entry.
 */
int corplat_gethome(char *buf, size_t sz) noexcept
{
	const char *home = getenv("HOME");

	if (!buf || !sz)
		return EINVAL;

	if (home && home[0] == '/') {
		if (strlen(home) >= sz)
			return ENOMEM;
		str_ncpy(buf, home, sz);
		return 0;
	}

	return fs_gethome(buf, sz);
}

/*
 * Log files. The current file holds a write lock of its open file
 * description for as long as it is open: other engines, in this process
 * or another, are refused it, while anyone may read it. A new file is
 * created new (never over what stands at the name); a file appended to
 * is locked before anything is written. The file is the user's alone
 * (0600, also when an older run left it readable by others), and a link
 * at its name is refused, never followed.
 */
int corplat_log_open(FILE **fp, const char *path, bool append,
		     unsigned long long *size) noexcept
{
	if (!fp || !path)
		return EINVAL;

	// O_NONBLOCK: a FIFO at the name would otherwise hold the open until
	// a reader came; only a regular file is taken
	const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
			  (append ? O_APPEND : O_CREAT | O_EXCL);
	const int fd = open(path, flags, 0600);
	if (fd < 0)
		return errno ? errno : EIO;

	int err = 0;
	struct flock lock = {};
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;
	struct stat st;

	if (fstat(fd, &st) < 0)
		err = errno;
	else if (!S_ISREG(st.st_mode))
		err = kCorplatNotRegular;
	else if (fcntl(fd, F_OFD_SETLK, &lock) < 0)
		err = (errno == EAGAIN || errno == EACCES) ? EBUSY : errno;
	else if (fchmod(fd, 0600) < 0)
		err = errno;

	if (!err) {
		if (FILE *f = fdopen(fd, append ? "a" : "w")) {
			*fp = f;
			if (size)
				*size = static_cast<unsigned long long>(
					st.st_size);
			return 0;
		}
		err = errno;
	}

	(void)close(fd);
	return err ? err : EIO;
}

bool corplat_log_held(const char *path) noexcept
{
	if (!path)
		return false;

	const int fd =
		open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return false;

	/* only asks: taking the lock, even briefly, could refuse another
	 * engine that opens the file at that very moment */
	struct flock lock = {};
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;

	bool held = false;
	if (0 == fcntl(fd, F_OFD_GETLK, &lock))
		held = lock.l_type != F_UNLCK;

	(void)close(fd);

	return held;
}

/* A running engine's file is the only one that cannot move here: a
 * rename moves an open file along with its readers */
CorplatLogState corplat_log_state(const char *path) noexcept
{
	struct stat st;

	if (!path || lstat(path, &st) != 0)
		return CorplatLogState::absent;

	return corplat_log_held(path) ? CorplatLogState::held :
					CorplatLogState::free;
}

int corplat_localtime(struct tm *tm) noexcept
{
	if (!tm)
		return EINVAL;

	const time_t now = time(nullptr);
	if (now == static_cast<time_t>(-1))
		return errno ? errno : EIO;

	if (!localtime_r(&now, tm))
		return errno ? errno : EINVAL;

	return 0;
}

int corplat_os_name(char *buf, size_t sz) noexcept
{
	struct utsname u;

	if (!buf || !sz)
		return EINVAL;

	if (uname(&u) < 0)
		return errno ? errno : EIO;

	if (strlen(u.sysname) >= sz)
		return ENOMEM;

	str_ncpy(buf, u.sysname, sz);
	return 0;
}

void corplat_wipe(void *p, size_t n) noexcept
{
	if (p && n)
		explicit_bzero(p, n);
}

uintptr_t corplat_thread_id() noexcept
{
	// the thread's own block, read from its register
	return static_cast<uintptr_t>(pthread_self());
}

int corplat_media_thread(const char *name) noexcept
{
	(void)name;  // named by its creator
	// a thread's own nice value: PRIO_PROCESS with the thread's id
	const auto tid = static_cast<id_t>(gettid());
	if (setpriority(PRIO_PROCESS, tid, -10) != 0)
		return errno == EACCES ? EPERM : errno;
	return 0;
}
