/**
 * @file utf8_text.cpp  Texts from outside (a peer's address, a dial text,
 * an engine reason, a contact or an option from the page or a stored
 * file) made fit for the page's websocket frames: a text
 * frame must be valid UTF-8, or the browser closes the socket, and the
 * JSON encoder copies bytes above 0x7f as they are.
 *
 * [engine-thread] (no state)
 */
#include <cstring>

#include "core/base/mem_ref.h"
#include "modules/webapp/webapp_text.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr uint32_t kUtf8HashSize = 32;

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

namespace {

// od's containers are at most the decoder's 8 levels deep, so the copy
// recurses no deeper than that
int utf8_copy_into(struct odict *dst, const struct odict *src) noexcept
{
	for (struct le *le = src->lst.head; le; le = le->next) {
		const auto *e =
			static_cast<const struct odict_entry *>(le->data);
		Ref<char> key;
		int err = webapp_utf8_dup(key.out(), odict_entry_key(e));
		if (err)
			return err;

		// a key that became equal to an earlier one: keys stay unique
		if (odict_lookup(dst, key.get()))
			continue;

		switch (odict_entry_type(e)) {
		case ODICT_OBJECT:
		case ODICT_ARRAY: {
			Ref<struct odict> sub;
			err = odict_alloc(sub.out(), kUtf8HashSize);
			if (!err)
				err = utf8_copy_into(
					sub.get(),
					odict_entry_type(e) == ODICT_OBJECT ?
						odict_entry_object(e) :
						odict_entry_array(e));
			if (!err)
				err = odict_entry_add(dst, key.get(),
						      odict_entry_type(e),
						      sub.get());
			break;
		}
		case ODICT_STRING: {
			Ref<char> text;
			err = webapp_utf8_dup(text.out(), odict_entry_str(e));
			if (!err)
				err = odict_entry_add(dst, key.get(),
						      ODICT_STRING, text.get());
			break;
		}
		case ODICT_INT:
			err = odict_entry_add(dst, key.get(), ODICT_INT,
					      odict_entry_int(e));
			break;
		case ODICT_DOUBLE:
			err = odict_entry_add(dst, key.get(), ODICT_DOUBLE,
					      odict_entry_dbl(e));
			break;
		case ODICT_BOOL:
			err = odict_entry_add(
				dst, key.get(), ODICT_BOOL,
				static_cast<int>(odict_entry_boolean(e)));
			break;
		case ODICT_NULL:
			err = odict_entry_add(dst, key.get(), ODICT_NULL);
			break;
		case ODICT_ERR:
			err = EINVAL;
			break;
		}
		if (err)
			return err;
	}

	return 0;
}

}  // namespace

int webapp_utf8_odict(struct odict **odp, const struct odict *od) noexcept
{
	Ref<struct odict> copy;

	if (!odp)
		return EINVAL;

	int err = odict_alloc(copy.out(), kUtf8HashSize);
	if (err)
		return err;

	if (od) {
		err = utf8_copy_into(copy.get(), od);
		if (err)
			return err;
	}

	*odp = copy.release();
	return 0;
}
