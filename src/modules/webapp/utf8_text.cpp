/**
 * @file utf8_text.cpp  Texts from outside (a peer's address, a dial text,
 * an engine reason) made fit for the page's websocket frames: a text
 * frame must be valid UTF-8, or the browser closes the socket, and the
 * JSON encoder copies bytes above 0x7f as they are.
 *
 * [engine-thread] (no state)
 */
#include <cstring>

#include "webapp_calls.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when none starts
// there: no overlong forms, no surrogates, nothing beyond U+10FFFF
size_t utf8_seq(const unsigned char *s) noexcept
{
	const unsigned char c = s[0];

	if (c < 0x80)
		return 1;

	auto cont = [](unsigned char b) { return (b & 0xc0) == 0x80; };

	if (c >= 0xc2 && c <= 0xdf)
		return cont(s[1]) ? 2 : 0;

	if (c >= 0xe0 && c <= 0xef) {
		const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
		const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
		if (s[1] < lo || s[1] > hi || !cont(s[2]))
			return 0;
		return 3;
	}

	if (c >= 0xf0 && c <= 0xf4) {
		const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
		const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
		if (s[1] < lo || s[1] > hi || !cont(s[2]) || !cont(s[3]))
			return 0;
		return 4;
	}

	return 0;
}

}  // namespace

int webapp_utf8_dup(char **outp, const char *in) noexcept
{
	if (!outp)
		return EINVAL;

	if (!in)
		in = "";

	const auto *s = reinterpret_cast<const unsigned char *>(in);
	size_t need = 1;
	for (size_t i = 0; s[i];) {
		const size_t n = utf8_seq(&s[i]);
		need += n ? n : sizeof(kReplacement) - 1;
		i += n ? n : 1;
	}

	auto *out = static_cast<char *>(mem_alloc(need, nullptr));
	if (!out)
		return ENOMEM;

	size_t o = 0;
	for (size_t i = 0; s[i];) {
		const size_t n = utf8_seq(&s[i]);
		if (n) {
			memcpy(&out[o], &s[i], n);
			o += n;
			i += n;
		} else {
			memcpy(&out[o], kReplacement, sizeof(kReplacement) - 1);
			o += sizeof(kReplacement) - 1;
			++i;
		}
	}
	out[o] = '\0';

	*outp = out;
	return 0;
}

size_t webapp_utf8_cut(char *s, size_t max) noexcept
{
	if (!s)
		return 0;

	const auto *u = reinterpret_cast<const unsigned char *>(s);
	size_t end = 0;
	for (size_t i = 0; u[i];) {
		size_t n = utf8_seq(&u[i]);
		if (!n)
			n = 1;
		if (i + n > max)
			break;
		i += n;
		end = i;
	}

	s[end] = '\0';
	return end;
}
