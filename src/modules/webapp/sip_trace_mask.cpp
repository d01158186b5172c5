/**
 * @file sip_trace_mask.cpp  A SIP message as the trace may log it: the
 * values of the Authorization and Proxy-Authorization header fields
 * (the digest credentials computed from an account's password) are
 * replaced, folded continuation lines included.
 *
 * [engine-thread] (no state)
 */
#include <cstring>

#include "core/base/engine_compat.h"
#include "modules/webapp/webapp_text.h"

namespace {

constexpr char kMasked[] = " [masked]";
constexpr const char *kCredentialFields[] = {"authorization",
					     "proxy-authorization"};

// The line starts with one of the credential field names and a colon
bool credential_line(const char *line, size_t n) noexcept
{
	for (const char *name : kCredentialFields) {
		const size_t k = strlen(name);
		const struct pl text = {line, n};
		if (n < k || pl_strncasecmp(&text, name, k))
			continue;

		size_t i = k;
		while (i < n && (line[i] == ' ' || line[i] == '\t'))
			++i;
		if (i < n && line[i] == ':')
			return true;
	}
	return false;
}

}  // namespace

size_t webapp_sip_trace_mask(char *dst, size_t size, const uint8_t *pkt,
			     size_t len) noexcept
{
	size_t o = 0;
	bool masking = false;  // inside a credential field's lines
	bool body = false;     // past the empty line that ends the headers

	if (!dst || !size || !pkt)
		return 0;

	auto put = [&](const char *p, size_t n) {
		if (n > size - o)
			n = size - o;
		memcpy(dst + o, p, n);
		o += n;
	};

	const auto *text = reinterpret_cast<const char *>(pkt);
	for (size_t at = 0; at < len && o < size;) {
		const char *nl = static_cast<const char *>(
			memchr(text + at, '\n', len - at));
		const size_t end = nl ? size_t(nl - text) + 1 : len;
		const char *line = text + at;
		const size_t n = end - at;  // with its line end
		size_t content = n;         // without it
		while (content &&
		       (line[content - 1] == '\n' || line[content - 1] == '\r'))
			--content;

		if (body) {
			put(line, n);
		} else if (content == 0) {
			body = true;
			masking = false;
			put(line, n);
		} else if (masking && (line[0] == ' ' || line[0] == '\t')) {
			// a folded continuation of the masked value: left out
		} else if (credential_line(line, content)) {
			masking = true;
			const char *colon =
				static_cast<const char *>(memchr(line, ':', n));
			put(line, size_t(colon - line) + 1);
			put(kMasked, sizeof(kMasked) - 1);
			put(line + content, n - content);
		} else {
			masking = false;
			put(line, n);
		}

		at = end;
	}

	return o;
}
