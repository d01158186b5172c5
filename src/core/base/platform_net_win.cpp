/**
 * @file platform_net_win.cpp  The web control listener's socket, the
 * check of numeric address texts, the shut-down of a connection, and
 * opening the page in the user's browser (Windows form: the shell's
 * "open" of the address).
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include "core/base/platform.h"
#include "core/base/platform_win.h"

int corplat_open_url(const char *url, int *pid) noexcept
{
	std::wstring w;

	if (!url || !*url || !pid)
		return EINVAL;
	if (!corplat_wide(url, &w) || w.empty())
		return EINVAL;

	// the shell opens the address with the user's browser; a result of
	// 32 or less is a failure
	const HINSTANCE r = ShellExecuteW(nullptr, L"open", w.c_str(), nullptr,
					  nullptr, SW_SHOWNORMAL);
	if (reinterpret_cast<INT_PTR>(r) <= 32)
		return EIO;

	// nothing to reap
	*pid = 0;
	return 0;
}

int corplat_reap(int pid) noexcept
{
	(void)pid;
	return 0;
}

/*
 * Only the sending direction, also where both are asked for: a Windows
 * socket whose receiving side is shut down never shows select the peer's
 * end, so its owner (the engine's loop) would wait for its guard timer
 * instead of seeing the connection end. With the sending side shut, the
 * peer reads the end, closes, and the engine sees that at once.
 */
int corplat_socket_shutdown(corplat_socket sock, bool send_only) noexcept
{
	(void)send_only;

	if (sock == INVALID_SOCKET)
		return EBADF;

	return shutdown(static_cast<SOCKET>(sock), SD_SEND) ?
		       WSAGetLastError() :
		       0;
}

int corplat_socket_sndbuf(corplat_socket sock, size_t bytes) noexcept
{
	const int n = static_cast<int>(bytes);

	if (sock == INVALID_SOCKET)
		return EBADF;

	return setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_SNDBUF,
			  reinterpret_cast<const char *>(&n), sizeof(n)) ?
		       WSAGetLastError() :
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
	// no zone, no brackets: a '%' would be taken as a zone
	if (memchr(text, '%', len))
		return false;
	return inet_pton(ipv6 ? AF_INET6 : AF_INET, text, bin) == 1;
}

/*
 * The listener: exclusive use of its address and port (no other socket,
 * of this process or another, can bind them while it is open: a second
 * engine takes the fallback), the system's largest backlog, non-blocking,
 * and not inherited by programs the host starts.
 */
int corplat_listen_socket(const void *sa, size_t salen,
			  corplat_socket *fdp) noexcept
{
	if (!sa || salen < sizeof(ADDRESS_FAMILY) || !fdp)
		return EINVAL;

	const auto *addr = static_cast<const struct sockaddr *>(sa);
	const SOCKET s =
		WSASocketW(addr->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr,
			   0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
	if (s == INVALID_SOCKET)
		return WSAGetLastError();

	const DWORD one = 1;
	(void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
			 reinterpret_cast<const char *>(&one), sizeof(one));

	int err = 0;
	if (bind(s, addr, static_cast<int>(salen)) || listen(s, SOMAXCONN))
		err = WSAGetLastError();
	if (!err) {
		u_long nb = 1;
		if (ioctlsocket(s, FIONBIO, &nb))
			err = WSAGetLastError();
	}
	if (err) {
		(void)closesocket(s);
		return err;
	}

	*fdp = s;
	return 0;
}
