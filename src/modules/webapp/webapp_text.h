/**
 * @file webapp_text.h  Texts that come from outside (the page, the
 * network, the engine) on their way into the web control application:
 * the room each field of the page has, UTF-8 repair and cutting, and the
 * masking of credentials in the SIP trace.
 *
 * [engine-thread] the functions, unless a declaration says otherwise.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct mbuf;
struct odict;

/* ------------------------------------------------- the page's fields */

/* Room for the text fields of the page's commands and stored records,
 * with the terminating NUL: a longer text is cut to the room */
/** User, password, domain, contact name: 49 bytes */
inline constexpr size_t kWebappFieldSize = 50;
/** The domain of an account to delete: 69 bytes */
inline constexpr size_t kWebappDomainSize = 70;
/** A SIP address: 99 bytes */
inline constexpr size_t kWebappAddressSize = 100;
/** An account's parameters and quick-dial text: 299 bytes */
inline constexpr size_t kWebappParamsSize = 300;

/* ------------------------------------------------------ texts from outside */

/** The entry of a constant table (commands, options, record keys) whose
 * `name` is the text from outside, compared byte for byte; NULL for none */
template <class T, size_t N>
const T *webapp_find_named(const T (&table)[N], const char *name) noexcept
{
	for (const T &entry : table) {
		if (0 == strcmp(entry.name, name))
			return &entry;
	}
	return nullptr;
}

/** A copy of in (NULL: the empty text) with every byte that does not
 * start a valid UTF-8 sequence replaced by U+FFFD; release with mem_deref.
 * 0, EINVAL without outp, or ENOMEM. */
int webapp_utf8_dup(char **outp, const char *in) noexcept;

/** True when the n bytes at p are valid UTF-8 (what a websocket text
 * frame must hold) */
bool webapp_utf8_valid(const char *p, size_t n) noexcept;

/** Append the n bytes at p to mb's end with every byte that does not
 * start a valid UTF-8 sequence replaced by U+FFFD. Bytes below 0x80 stay
 * as they are, so a JSON text stays the same JSON with its texts
 * repaired. 0, EINVAL, or ENOMEM (mb then holds what it held). */
int webapp_utf8_repair(struct mbuf *mb, const char *p, size_t n) noexcept;

/** Cut s to at most max bytes, never inside a character; the new length */
size_t webapp_utf8_cut(char *s, size_t max) noexcept;

/** A deep copy of od whose keys and texts are valid UTF-8: every byte
 * that starts no valid sequence becomes U+FFFD (a key that then equals
 * an earlier one is left out). 0 or ENOMEM. */
int webapp_utf8_odict(struct odict **odp, const struct odict *od) noexcept;

/** The words of the error number err for the page, in buf: the
 * project's own texts, the same as the log's "%m" gives before the
 * number (on Windows the C runtime's own texts end at its first few
 * numbers, "Unknown error" beyond). Returns buf. [any thread] */
const char *webapp_error_words(int err, char *buf, size_t size) noexcept;

/** Copy a SIP message for the trace into dst (at most size bytes) with
 * the values of its Authorization and Proxy-Authorization fields replaced
 * by "[masked]"; returns the bytes written */
size_t webapp_sip_trace_mask(char *dst, size_t size, const uint8_t *pkt,
			     size_t len) noexcept;
