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

// Length of the valid UTF-8 sequence at s, of the n > 0 bytes there (1
// to 4), or 0 when none starts there: no overlong forms, no surrogates,
// nothing beyond U+10FFFF, nothing cut off by the end
size_t utf8_seq(const unsigned char *s, size_t n) noexcept
{
	const unsigned char c = s[0];

	if (c < 0x80)
		return 1;

	auto cont = [&](size_t i) { return i < n && (s[i] & 0xc0) == 0x80; };

	if (c >= 0xc2 && c <= 0xdf)
		return cont(1) ? 2 : 0;

	if (c >= 0xe0 && c <= 0xef) {
		const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
		const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
		if (n < 2 || s[1] < lo || s[1] > hi || !cont(2))
			return 0;
		return 3;
	}

	if (c >= 0xf0 && c <= 0xf4) {
		const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
		const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
		if (n < 2 || s[1] < lo || s[1] > hi || !cont(2) || !cont(3))
			return 0;
		return 4;
	}

	return 0;
}

// The bytes of the n at p once repaired
size_t utf8_repaired_size(const unsigned char *p, size_t n) noexcept
{
	size_t need = 0;
	for (size_t i = 0; i < n;) {
		const size_t k = utf8_seq(&p[i], n - i);
		need += k ? k : sizeof(kReplacement) - 1;
		i += k ? k : 1;
	}
	return need;
}

// Writes the n bytes at p repaired to out (utf8_repaired_size bytes)
void utf8_repair_into(char *out, const unsigned char *p, size_t n) noexcept
{
	size_t o = 0;
	for (size_t i = 0; i < n;) {
		const size_t k = utf8_seq(&p[i], n - i);
		if (k) {
			memcpy(&out[o], &p[i], k);
			o += k;
			i += k;
		} else {
			memcpy(&out[o], kReplacement, sizeof(kReplacement) - 1);
			o += sizeof(kReplacement) - 1;
			++i;
		}
	}
}

}  // namespace

int webapp_utf8_dup(char **outp, const char *in) noexcept
{
	if (!outp)
		return EINVAL;

	if (!in)
		in = "";

	const auto *s = reinterpret_cast<const unsigned char *>(in);
	const size_t len = strlen(in);
	const size_t need = utf8_repaired_size(s, len);

	auto *out = static_cast<char *>(mem_alloc(need + 1, nullptr));
	if (!out)
		return ENOMEM;

	utf8_repair_into(out, s, len);
	out[need] = '\0';

	*outp = out;
	return 0;
}

size_t webapp_utf8_cut(char *s, size_t max) noexcept
{
	if (!s)
		return 0;

	const auto *u = reinterpret_cast<const unsigned char *>(s);
	size_t end = 0;
	const size_t len = strlen(s);
	for (size_t i = 0; i < len;) {
		size_t n = utf8_seq(&u[i], len - i);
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

bool webapp_utf8_valid(const char *p, size_t n) noexcept
{
	if (!p)
		return n == 0;

	const auto *u = reinterpret_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n;) {
		const size_t k = utf8_seq(&u[i], n - i);
		if (!k)
			return false;
		i += k;
	}
	return true;
}

int webapp_utf8_repair(struct mbuf *mb, const char *p, size_t n) noexcept
{
	if (!mb || (!p && n))
		return EINVAL;

	const auto *u = reinterpret_cast<const unsigned char *>(p);
	const size_t need = utf8_repaired_size(u, n);

	// appended at the end, behind what mb holds
	if (mb->size < mb->end + need) {
		const int err = mbuf_resize(mb, mb->end + need);
		if (err)
			return err;
	}

	utf8_repair_into(reinterpret_cast<char *>(mb->buf + mb->end), u, n);
	mb->end += need;
	return 0;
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
