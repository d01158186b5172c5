/**
 * @file platform_net.cpp  Opening the page in the user's browser (Linux
 * form: xdg-open started with posix_spawnp, reaped with WNOHANG).
 */
#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

extern char **environ;

extern "C" int corplat_open_url(const char *url, int *pid)
{
	posix_spawn_file_actions_t fa;
	pid_t child = 0;
	int err;

	if (!url || !*url || !pid)
		return EINVAL;

	err = posix_spawn_file_actions_init(&fa);
	if (err)
		return err;

	// the host's sockets and files (the engine's listener among them)
	// must not live on in the browser that xdg-open may start
	err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	if (!err)
		err = posix_spawn_file_actions_addopen(&fa, 1, "/dev/null",
						       O_WRONLY, 0);
	if (!err)
		err = posix_spawn_file_actions_adddup2(&fa, 1, 2);
	if (!err)
		err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);

	if (!err) {
		char opener[] = "xdg-open";
		char *const argv[] = {opener, const_cast<char *>(url), nullptr};

		err = posix_spawnp(&child, opener, &fa, nullptr, argv, environ);
	}

	(void)posix_spawn_file_actions_destroy(&fa);

	if (err)
		return err;

	*pid = child;
	return 0;
}

extern "C" int corplat_reap(int pid)
{
	int status;

	if (pid <= 0)
		return 0;

	for (;;) {
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == 0)
			return EAGAIN;
		if (r < 0 && errno == EINTR)
			continue;
		// ended and reaped, or reaped by someone else (ECHILD)
		return 0;
	}
}
