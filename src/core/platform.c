/**
 * @file platform.c  Linux form of the platform layer.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/utsname.h>
#include <re.h>
#include "platform.h"


/*
 * The user's application-data folder. On Linux that is the home folder:
 * $HOME when it is set to an absolute path (as every Unix program takes
 * it), otherwise the engine library's answer from the password entry.
 */
int corplat_gethome(char *buf, size_t sz)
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
 * or another, are refused it, while anyone may read it. The lock is taken
 * before the file is emptied, so a refused open leaves the other engine's
 * file exactly as it was.
 */
int corplat_log_fopen(FILE **fp, const char *path)
{
	FILE *f;
	int fd, err;

	if (!fp || !path)
		return EINVAL;

	fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
		return errno ? errno : EIO;

	if (fcntl(fd, F_OFD_SETLK, &(struct flock){
			.l_type = F_WRLCK, .l_whence = SEEK_SET}) < 0) {
		err = (errno == EAGAIN || errno == EACCES) ? EBUSY : errno;
		goto error;
	}

	if (ftruncate(fd, 0) < 0) {
		err = errno;
		goto error;
	}

	f = fdopen(fd, "w");
	if (!f) {
		err = errno;
		goto error;
	}

	*fp = f;
	return 0;

 error:
	(void)close(fd);
	return err ? err : EIO;
}


bool corplat_log_held(const char *path)
{
	struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
	bool held = false;
	int fd;

	if (!path)
		return false;

	fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;

	/* only asks: taking the lock, even briefly, could refuse another
	 * engine that opens the file at that very moment */
	if (0 == fcntl(fd, F_OFD_GETLK, &fl))
		held = fl.l_type != F_UNLCK;

	(void)close(fd);

	return held;
}


int corplat_localtime(struct tm *tm)
{
	time_t now;

	if (!tm)
		return EINVAL;

	now = time(NULL);
	if (now == (time_t)-1)
		return errno ? errno : EIO;

	if (!localtime_r(&now, tm))
		return errno ? errno : EINVAL;

	return 0;
}


int corplat_os_name(char *buf, size_t sz)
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
