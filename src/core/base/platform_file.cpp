/**
 * @file platform_file.cpp  Stored files, replaced all or nothing (Linux
 * form: a private new file, locked while it is written, fsync, rename,
 * fsync of the folder), the removal of new files a killed host left
 * behind, and reads of regular files only.
 */
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re.h>

#include "core/base/platform.h"

namespace {

// The new file of a replacement is "<name>" kPartial "XXXXXX"
constexpr char kPartial[] = ".corvena-partial.";
constexpr size_t kPartialRandom = 6;

// Tries a few names: a cleaner of another engine may remove a new file
// between its creation and its lock (it is then unlinked, see below)
constexpr int kCreateTries = 8;

// How often a store lock held by another engine is tried again
constexpr unsigned kLockPollMs = 5;

int lock_wait(int fd) noexcept
{
	while (flock(fd, LOCK_EX) != 0) {
		if (errno != EINTR)
			return errno;
	}
	return 0;
}

// Creates the new file for path, locked by this open until it is closed;
// 0 with the descriptor and its name, or an errno value
int create_partial(const char *path, int *fdp, std::string *name) noexcept
{
	for (int i = 0; i < kCreateTries; ++i) {
		// mkostemp creates the file new (O_EXCL, so never through a
		// link) with mode 0600, in the folder of the final name so
		// that the rename stays on one file system
		*name = std::string(path) + kPartial + "XXXXXX";
		const int fd = mkostemp(name->data(), O_CLOEXEC);
		if (fd < 0)
			return errno;

		struct stat st;
		int err = lock_wait(fd);
		if (!err && fstat(fd, &st) != 0)
			err = errno;
		if (!err && st.st_nlink > 0) {
			*fdp = fd;
			return 0;
		}

		// removed by a cleaner before the lock: take another name
		(void)close(fd);
		if (err)
			return err;
	}
	return EAGAIN;
}

bool is_partial_name(const char *name) noexcept
{
	const char *at = strstr(name, kPartial);
	if (!at || at == name)
		return false;
	// the last one: a name may hold the marker more than once
	for (const char *next; (next = strstr(at + 1, kPartial));)
		at = next;
	return strlen(at + sizeof(kPartial) - 1) == kPartialRandom;
}

// Writes all of data to fd; 0 or an errno value.
int write_all(int fd, const char *data, size_t len) noexcept
{
	while (len > 0) {
		const ssize_t n = write(fd, data, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		data += n;
		len -= static_cast<size_t>(n);
	}
	return 0;
}

// Flushes the folder that holds path, so that the rename itself is on
// disk; a failure here changes nothing that readers see.
void sync_folder(const std::string &path) noexcept
{
	const size_t slash = path.rfind('/');
	const std::string dir = slash == std::string::npos ? "." :
				slash == 0                 ? "/" :
					     path.substr(0, slash);
	const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (fd >= 0) {
		(void)fsync(fd);
		(void)close(fd);
	}
}

}  // namespace

int corplat_write_file(const char *path, const void *data, size_t len) noexcept
{
	if (!path || !*path || (!data && len))
		return EINVAL;

	std::string tmp;
	int fd = -1;
	int err = create_partial(path, &fd, &tmp);
	if (err)
		return err;

	// the lock is held until the rename is done (close releases it)
	err = write_all(fd, static_cast<const char *>(data), len);
	if (!err && fsync(fd) != 0)
		err = errno;
	if (!err && rename(tmp.c_str(), path) != 0)
		err = errno;
	if (err)
		(void)unlink(tmp.c_str());
	// the bytes are on disk (fsync): once renamed, the file is replaced
	(void)close(fd);

	if (err)
		return err;

	sync_folder(path);
	return 0;
}

int corplat_write_text(const char *path, const char *text) noexcept
{
	if (!text)
		return EINVAL;

	return corplat_write_file(path, text, strlen(text));
}

int corplat_rename_noreplace(const char *from, const char *to) noexcept
{
	if (!from || !to)
		return EINVAL;

	if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
		return 0;
	if (errno != EINVAL && errno != ENOSYS)
		return errno;

	// a file system without the flag: a hard link never replaces
	// (ENOENT when from is gone, EEXIST when to is taken)
	if (link(from, to) != 0)
		return errno;
	(void)unlink(from);
	return 0;
}

int corplat_rename(const char *from, const char *to) noexcept
{
	if (!from || !to)
		return EINVAL;

	return rename(from, to) == 0 ? 0 : errno;
}

int corplat_remove(const char *path) noexcept
{
	if (!path)
		return EINVAL;

	return remove(path) == 0 ? 0 : errno;
}

/*
 * A new file whose lock can be had belongs to no running writer: either
 * its writer was killed, or it has just been renamed (then its name is
 * gone, or names another file, which the inode check below leaves alone).
 * It is removed while this open holds the lock, so a writer that created
 * it just now sees it unlinked once it gets the lock and takes another.
 */
unsigned corplat_remove_stale_writes(const char *folder) noexcept
{
	unsigned removed = 0;

	if (!folder)
		return 0;

	const int dfd =
		open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
	if (dfd < 0)
		return 0;

	DIR *dir = fdopendir(dfd);
	if (!dir) {
		(void)close(dfd);
		return 0;
	}

	while (const struct dirent *e = readdir(dir)) {
		if (!is_partial_name(e->d_name))
			continue;

		const int fd =
			openat(dfd, e->d_name,
			       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			continue;

		struct stat st, now;
		if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		    flock(fd, LOCK_EX | LOCK_NB) == 0 &&
		    fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
		    now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
		    unlinkat(dfd, e->d_name, 0) == 0)
			++removed;

		(void)close(fd);
	}

	(void)closedir(dir);
	return removed;
}

int corplat_open_regular(const char *path, bool follow_links, int *fdp,
			 unsigned long long *size) noexcept
{
	if (!path || !fdp)
		return EINVAL;

	// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
	// writer; on a regular file it changes nothing
	const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC |
			  (follow_links ? 0 : O_NOFOLLOW);
	const int fd = open(path, flags);
	if (fd < 0)
		return errno ? errno : EIO;

	struct stat st;
	int err = 0;
	if (fstat(fd, &st) != 0)
		err = errno ? errno : EIO;
	else if (!S_ISREG(st.st_mode))
		err = kCorplatNotRegular;

	if (err) {
		(void)close(fd);
		return err;
	}

	*fdp = fd;
	if (size)
		*size = static_cast<unsigned long long>(st.st_size);
	return 0;
}

int corplat_read(int fd, void *buf, size_t len, size_t *got) noexcept
{
	if (!got)
		return EINVAL;

	for (;;) {
		const ssize_t n = read(fd, buf, len);
		if (n >= 0) {
			*got = static_cast<size_t>(n);
			return 0;
		}
		if (errno != EINTR)
			return errno;
	}
}

void corplat_close(int fd) noexcept
{
	(void)close(fd);
}

int corplat_lock_take(const char *path, unsigned wait_ms,
		      CorplatLock *lock) noexcept
{
	if (!path || !lock)
		return EINVAL;

	lock->handle = -1;

	// never blocks on a FIFO, never follows a link; a read-only open
	// locks as well where the folder takes no new files, or the file
	// takes no writes (another owner's, an immutable one)
	int fd = open(path,
		      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
		      0600);
	if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM))
		fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return errno;

	struct stat st;
	int err = fstat(fd, &st) != 0 ? errno : 0;
	if (!err && !S_ISREG(st.st_mode))
		err = kCorplatNotRegular;
	if (err) {
		(void)close(fd);
		return err;
	}

	// another holder only reads, merges and writes a small file
	for (unsigned waited = 0;; waited += kLockPollMs) {
		if (flock(fd, LOCK_EX | LOCK_NB) == 0)
			break;
		err = errno;
		if (err == EINTR)
			continue;
		if (err != EWOULDBLOCK || waited >= wait_ms) {
			(void)close(fd);
			return err == EWOULDBLOCK ? EBUSY : err;
		}
		(void)usleep(kLockPollMs * 1000);
	}

	// the lock is the name's: one that was given a new file meanwhile
	// (a lock file replaced) counts as taken, to be tried again
	struct stat now;
	if (lstat(path, &now) != 0 || now.st_dev != st.st_dev ||
	    now.st_ino != st.st_ino) {
		(void)close(fd);
		return EBUSY;
	}

	lock->handle = fd;
	return 0;
}

int corplat_held(int fd) noexcept
{
	struct flock fl = {};
	fl.l_type = F_RDLCK;
	fl.l_whence = SEEK_SET;

	// what a read lock of this open would meet: another's write lock
	if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
		return 0;
	return fl.l_type == F_WRLCK ? kCorplatHeld : 0;
}

void corplat_lock_give(CorplatLock *lock) noexcept
{
	if (!lock || lock->handle < 0)
		return;

	// closing the only open of it releases the lock
	(void)close(static_cast<int>(lock->handle));
	lock->handle = -1;
}
