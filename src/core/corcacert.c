/**
 * @file corcacert.c  Built-in certificate authorities: the loader
 *
 * Only the spans from a "-----BEGIN CERTIFICATE-----" line to the next
 * "-----END CERTIFICATE-----" matter; everything between them (header
 * comments, names, fingerprint lines) is skipped.
 */
#include <string.h>
#include "corcacert.h"

#define DEBUG_MODULE "corcacert"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

static const char pem_begin[] = "-----BEGIN CERTIFICATE-----";
static const char pem_end[]   = "-----END CERTIFICATE-----";

/* Adds one NUL-terminated PEM certificate to some TLS context */
typedef int (capem_add_h)(void *arg, const char *pem);


static int tls_capem_add(void *arg, const char *pem)
{
	return tls_add_capem(arg, pem);
}


/* This engine's HTTP client does not hand out its TLS context; it adds a
 * CA certificate to that context itself (tls_add_capem inside). */
static int http_capem_add(void *arg, const char *pem)
{
	return http_client_add_capem(arg, pem);
}


static int scan(const char *list, capem_add_h *addh, void *arg)
{
	uint32_t added = 0, failed = 0;
	const char *pos = list;

	for (;;) {
		const char *begin, *end;
		size_t len;
		char *pem;

		begin = strstr(pos, pem_begin);
		if (!begin)
			break;

		end = strstr(begin, pem_end);
		if (!end)
			break;

		end += sizeof(pem_end) - 1;
		len = (size_t)(end - begin);

		pem = mem_alloc(len + 1, NULL);
		if (!pem)
			return ENOMEM;

		memcpy(pem, begin, len);
		pem[len] = '\0';
		pos = end;

		if (addh(arg, pem) == 0)
			++added;
		else
			++failed;

		mem_deref(pem);
	}

	if (failed)
		dbg_printf(DBG_WARNING,
			   "corcacert: %u CA certificates could not be added\n",
			   failed);

	return added ? 0 : ENOENT;
}


int corcacert_add_list(struct tls *tls, const char *list)
{
	if (!tls || !list)
		return EINVAL;

	return scan(list, tls_capem_add, tls);
}


int corcacert_add(struct tls *tls)
{
	return corcacert_add_list(tls, corcacert_pem);
}


int corcacert_tls_add(struct tls *tls)
{
	if (!tls)
		return EINVAL;

	return corcacert_add(tls);
}


int corcacert_http_client_alloc_list(struct http_cli **clip,
				     struct dnsc *dnsc, const char *list)
{
	struct http_cli *cli = NULL;
	int err;

	if (!clip || !list)
		return EINVAL;

	err = http_client_alloc(&cli, dnsc);
	if (err)
		return err;

	err = scan(list, http_capem_add, cli);
	if (err) {
		mem_deref(cli);
		return err;
	}

	*clip = cli;

	return 0;
}


int corcacert_http_client_alloc(struct http_cli **clip, struct dnsc *dnsc)
{
	return corcacert_http_client_alloc_list(clip, dnsc, corcacert_pem);
}
