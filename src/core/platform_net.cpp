/**
 * @file platform_net.cpp  The web control listener's backlog and opening
 * the page in the user's browser (Linux form: xdg-open started with
 * posix_spawnp, reaped with WNOHANG).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"

extern char **environ;

int corplat_open_url(const char *url, int *pid) noexcept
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
	err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY,
					       0);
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

int corplat_reap(int pid) noexcept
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

int corplat_listen_widen(const void *sa, size_t salen) noexcept
{
	struct sockaddr_storage have;
	int err = ENOENT;

	if (!sa || !salen || salen > sizeof(have))
		return EINVAL;

	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return errno;

	// the descriptors this process has open; the one listening on
	// exactly this address is the listener
	for (struct dirent *d; (d = readdir(dir));) {
		char *end = nullptr;
		const long fd = strtol(d->d_name, &end, 10);
		if (!*d->d_name || *end || fd < 0 || fd == dirfd(dir))
			continue;

		int listening = 0;
		socklen_t len = sizeof(listening);
		if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN,
			       &listening, &len) ||
		    !listening)
			continue;

		len = sizeof(have);
		if (getsockname(static_cast<int>(fd),
				reinterpret_cast<struct sockaddr *>(&have),
				&len) ||
		    len != salen || memcmp(&have, sa, salen))
			continue;

		err = listen(static_cast<int>(fd), SOMAXCONN) ? errno : 0;
		break;
	}

	(void)closedir(dir);
	return err;
}
