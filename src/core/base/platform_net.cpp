/**
 * @file platform_net.cpp  The web control listener's socket, the check
 * of numeric address texts, and opening the page in the user's browser
 * (Linux form: xdg-open started with posix_spawnp, reaped with WNOHANG).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/platform.h"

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

namespace {

int tcp_shutdown(const void *la, size_t lalen, const void *pa, size_t palen,
		 int how) noexcept
{
	struct sockaddr_storage have;
	int err = ENOENT;

	if (!la || !pa || !lalen || !palen || lalen > sizeof(have) ||
	    palen > sizeof(have))
		return EINVAL;

	DIR *dir = opendir("/proc/self/fd");
	if (!dir)
		return errno;

	// the descriptors this process has open; the one connected from
	// exactly this local address to exactly this peer is the connection
	for (struct dirent *d; (d = readdir(dir));) {
		char *end = nullptr;
		const long fd = strtol(d->d_name, &end, 10);
		if (!*d->d_name || *end || fd < 0 || fd == dirfd(dir))
			continue;

		socklen_t len = sizeof(have);
		if (getsockname(static_cast<int>(fd),
				reinterpret_cast<struct sockaddr *>(&have),
				&len) ||
		    len != lalen || memcmp(&have, la, lalen))
			continue;

		len = sizeof(have);
		if (getpeername(static_cast<int>(fd),
				reinterpret_cast<struct sockaddr *>(&have),
				&len) ||
		    len != palen || memcmp(&have, pa, palen))
			continue;

		err = shutdown(static_cast<int>(fd), how) ? errno : 0;
		break;
	}

	(void)closedir(dir);
	return err;
}

}  // namespace

int corplat_tcp_shutdown(const void *la, size_t lalen, const void *pa,
			 size_t palen) noexcept
{
	return tcp_shutdown(la, lalen, pa, palen, SHUT_RDWR);
}

int corplat_tcp_shutdown_send(const void *la, size_t lalen, const void *pa,
			      size_t palen) noexcept
{
	return tcp_shutdown(la, lalen, pa, palen, SHUT_WR);
}

bool corplat_ip_literal(const char *p, size_t len, bool ipv6) noexcept
{
	char text[INET6_ADDRSTRLEN];
	unsigned char bin[sizeof(struct in6_addr)];

	if (!p || len >= sizeof(text))
		return false;

	memcpy(text, p, len);
	text[len] = '\0';
	return inet_pton(ipv6 ? AF_INET6 : AF_INET, text, bin) == 1;
}

int corplat_listen_socket(const void *sa, size_t salen, int *fdp) noexcept
{
	if (!sa || salen < sizeof(sa_family_t) || !fdp)
		return EINVAL;

	const auto *addr = static_cast<const struct sockaddr *>(sa);
	const int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC,
			      IPPROTO_TCP);
	if (fd < 0)
		return errno;

	// A listening socket on Linux is exclusive: while it listens no
	// other socket can bind an overlapping address and port (nobody
	// here sets SO_REUSEPORT), so a second engine on the same port
	// fails and takes the fallback. SO_REUSEADDR only lets a new run
	// take the port again over connections left in TIME_WAIT.
	const int one = 1;
	(void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

	int err = 0;
	if (bind(fd, addr, static_cast<socklen_t>(salen)) ||
	    listen(fd, SOMAXCONN))
		err = errno;
	if (!err) {
		const int fl = fcntl(fd, F_GETFL);
		if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
			err = errno;
	}
	if (err) {
		(void)close(fd);
		return err;
	}

	*fdp = fd;
	return 0;
}
