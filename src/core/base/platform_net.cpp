/**
 * @file platform_net.cpp  The web control listener's socket, the check
 * of numeric address texts, and opening the page in the user's browser
 * (Linux form: xdg-open started with posix_spawnp, reaped with WNOHANG).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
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

int corplat_socket_shutdown(corplat_socket sock, bool send_only) noexcept
{
	if (sock < 0)
		return EBADF;

	return shutdown(sock, send_only ? SHUT_WR : SHUT_RDWR) ? errno : 0;
}

int corplat_socket_sndbuf(corplat_socket sock, size_t bytes) noexcept
{
	const int n = static_cast<int>(bytes);

	if (sock < 0)
		return EBADF;

	return setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &n, sizeof(n)) ? errno :
									0;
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

int corplat_listen_socket(const void *sa, size_t salen,
			  corplat_socket *fdp) noexcept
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
