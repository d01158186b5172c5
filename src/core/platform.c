/**
 * @file platform.c  Linux form of the platform layer.
 */
#include <stdlib.h>
#include <string.h>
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
