/**
 * @file platform_file.cpp  Stored files, replaced all or nothing (Linux
 * form: a private temporary file, fsync, rename, fsync of the folder).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace {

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

	// mkostemp creates the file new (O_EXCL, so never through a link)
	// with mode 0600, in the folder of the final name so that the rename
	// stays on one file system
	std::string tmp = std::string(path) + ".XXXXXX";
	const int fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0)
		return errno;

	int err = write_all(fd, static_cast<const char *>(data), len);
	if (!err && fsync(fd) != 0)
		err = errno;
	if (close(fd) != 0 && !err)
		err = errno;
	if (!err && rename(tmp.c_str(), path) != 0)
		err = errno;

	if (err) {
		(void)unlink(tmp.c_str());
		return err;
	}

	sync_folder(path);
	return 0;
}
