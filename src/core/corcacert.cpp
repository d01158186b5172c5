/**
 * @file corcacert.cpp  Built-in certificate authorities: the loader
 *
 * Only the spans from a "-----BEGIN CERTIFICATE-----" line to the next
 * "-----END CERTIFICATE-----" matter; everything between them (header
 * comments, names, fingerprint lines) is skipped.
 */
#include <cstring>
#include <string_view>

#include "corcacert.h"
#include "mem_ref.h"

#define DEBUG_MODULE "corcacert"
#define DEBUG_LEVEL  5
#include <re_dbg.h>

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

/* Adds one NUL-terminated PEM certificate to some TLS context */
using CapemAdd = int (*)(void *arg, const char *pem) noexcept;

int tls_capem_add(void *arg, const char *pem) noexcept
{
	return tls_add_capem(static_cast<struct tls *>(arg), pem);
}

/* This engine's HTTP client does not hand out its TLS context; it adds a
 * CA certificate to that context itself (tls_add_capem inside). */
int http_capem_add(void *arg, const char *pem) noexcept
{
	return http_client_add_capem(static_cast<struct http_cli *>(arg), pem);
}

int scan(std::string_view list, CapemAdd add, void *arg) noexcept
{
	uint32_t added = 0, failed = 0;

	for (;;) {
		const size_t begin = list.find(kPemBegin);
		if (begin == std::string_view::npos)
			break;

		size_t end = list.find(kPemEnd, begin);
		if (end == std::string_view::npos)
			break;

		end += kPemEnd.size();
		const std::string_view cert = list.substr(begin, end - begin);

		/* the TLS library takes a NUL-terminated text */
		Ref<char> pem(static_cast<char *>(
			mem_alloc(cert.size() + 1, nullptr)));
		if (!pem)
			return ENOMEM;

		memcpy(pem.get(), cert.data(), cert.size());
		pem.get()[cert.size()] = '\0';
		list.remove_prefix(end);

		if (add(arg, pem.get()) == 0)
			++added;
		else
			++failed;
	}

	if (failed)
		dbg_printf(DBG_WARNING,
			   "corcacert: %u CA certificates could not be added\n",
			   failed);

	return added ? 0 : ENOENT;
}

}  // namespace

int corcacert_add_list(struct tls *tls, const char *list) noexcept
{
	if (!tls || !list)
		return EINVAL;

	return scan(list, tls_capem_add, tls);
}

int corcacert_add(struct tls *tls) noexcept
{
	return corcacert_add_list(tls, corcacert_pem);
}

int corcacert_tls_add(struct tls *tls) noexcept
{
	if (!tls)
		return EINVAL;

	return corcacert_add(tls);
}

int corcacert_http_client_alloc_list(struct http_cli **clip, struct dnsc *dnsc,
				     const char *list) noexcept
{
	if (!clip || !list)
		return EINVAL;

	Ref<struct http_cli> cli;
	int err = http_client_alloc(cli.out(), dnsc);
	if (err)
		return err;

	err = scan(list, http_capem_add, cli.get());
	if (err)
		return err;

	*clip = cli.release();

	return 0;
}

int corcacert_http_client_alloc(struct http_cli **clip,
				struct dnsc *dnsc) noexcept
{
	return corcacert_http_client_alloc_list(clip, dnsc, corcacert_pem);
}
