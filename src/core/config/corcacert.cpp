/**
 * @file corcacert.cpp  Built-in certificate authorities: the loader
 *
 * Only the spans from a "-----BEGIN CERTIFICATE-----" line to the next
 * "-----END CERTIFICATE-----" matter; everything between them (header
 * comments, names, fingerprint lines) is skipped.
 */
#include <cstring>
#include <string_view>

#include "core/config/corcacert.h"
#include "core/base/mem_ref.h"

#define DEBUG_MODULE "corcacert"
#define DEBUG_LEVEL  5
#include <re_dbg.h>

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

// Each pass finds the next begin marker, then the first end marker after it, hands that span to
// the TLS library and drops everything through the end marker; a begin with no end after it stops
// the scan. Returns 0 when at least one certificate was added and ENOENT when none was, an empty
// list included: two good blocks and one bad one give 0 and a warning.
int scan(std::string_view list, struct tls *tls) noexcept
{
	uint32_t added = 0, failed = 0;

	for (;;) {
		const size_t begin = list.find(kPemBegin);
		if (begin == std::string_view::npos)
			break;

		size_t end = list.find(kPemEnd, begin);
		if (end == std::string_view::npos)
			break;

		// Moves end past the marker so that the span keeps it, and so that remove_prefix below
		// starts the next search after this block.
		end += kPemEnd.size();
		const std::string_view cert = list.substr(begin, end - begin);

		/* the TLS library takes a NUL-terminated text */
		Ref<char> pem(static_cast<char *>(
			mem_alloc(cert.size() + 1, nullptr)));
		// An allocation failure returns at once, leaving in place the certificates already added.
		if (!pem)
			return ENOMEM;

		memcpy(pem.get(), cert.data(), cert.size());
		pem.get()[cert.size()] = '\0';
		list.remove_prefix(end);

		if (tls_add_capem(tls, pem.get()) == 0)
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

	return scan(list, tls);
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

	struct tls *tls = nullptr;
	err = http_client_get_tls(cli.get(), &tls);
	if (!err)
		err = scan(list, tls);
	// *clip is set only on success; on failure the new client stays with cli.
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
