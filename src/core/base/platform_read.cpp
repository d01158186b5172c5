/**
 * @file platform_read.cpp  The bounded read of a whole stored file, the
 * same on every system: built on the platform's own open of regular
 * files only, its reads and its close.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <re.h>

#include "core/base/platform.h"

int corplat_read_file(struct mbuf *mb, const char *path, size_t max) noexcept
{
	uint8_t chunk[4096];
	int fd = -1;

	if (!mb || !path)
		return EINVAL;

	int err = corplat_open_regular(path, true, &fd, nullptr);
	if (err)
		return err;

	// a file another program is writing is not read half-way
	err = corplat_held(fd);
	if (err) {
		corplat_close(fd);
		return err;
	}

	const size_t start = mb->end;
	size_t total = 0;

	for (;;) {
		size_t n = 0;
		err = corplat_read(fd, chunk, sizeof(chunk), &n);
		if (err || n == 0)
			break;
		total += n;
		if (total > max) {
			err = EFBIG;
			break;
		}
		if (mbuf_write_mem(mb, chunk, n)) {
			err = ENOMEM;
			break;
		}
	}

	corplat_close(fd);

	if (err) {
		mb->end = start;
		mb->pos = std::min(mb->pos, start);
	}
	return err;
}
