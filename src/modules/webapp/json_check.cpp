/**
 * @file json_check.cpp  The strict reading of JSON that comes from
 * outside (websocket frames, the store files, the provisioning reply): a
 * small checker of its own, then the engine's decoder.
 *
 * Why a second reader: the engine's decoder (json_decode_odict) takes
 * loose text for JSON. It stops at the top object's closing brace and
 * ignores whatever follows, and it accepts empty members ("{,"a":1}"),
 * TRUE, a lone "-" (as 0), leading zeros, unknown escapes and raw
 * control characters inside strings. Only text that this checker finds
 * to be exactly one JSON object reaches it.
 *
 * [engine-thread] all of it.
 */
#include <cerrno>
#include <cstring>

#include "modules/webapp/webapp_records.h"

namespace {

constexpr uint32_t kDecodeHashSize = 32;
constexpr unsigned kDecodeDepth = 8;

// The decoder refuses a container opened kDecodeDepth levels below the
// top one; the check refuses the same, so that nothing deeper ever
// reaches it.
constexpr unsigned kMaxContainers = kDecodeDepth + 1;

// A small strict JSON reader (RFC 8259) that only checks. It keeps its
// own stack of open containers, so no input, however deep, recurses.
class JsonCheck {
public:
	JsonCheck(const char *p, size_t n) noexcept : p_(p), end_(p + n) {}

	bool object_text() noexcept
	{
		blanks();
		if (p_ == end_)
			return true;
		if (*p_ != '{')
			return false;
		if (!value())
			return false;
		blanks();
		return p_ == end_;
	}

private:
	const char *p_;
	const char *end_;
	char stack_[kMaxContainers];
	unsigned depth_ = 0;

	void blanks() noexcept
	{
		while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' ||
				     *p_ == '\r'))
			++p_;
	}

	bool take(char c) noexcept
	{
		blanks();
		if (p_ < end_ && *p_ == c) {
			++p_;
			return true;
		}
		return false;
	}

	bool word(const char *w) noexcept
	{
		const size_t n = strlen(w);
		if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, w, n))
			return false;
		p_ += n;
		return true;
	}

	static bool hex(char c) noexcept
	{
		return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
		       (c >= 'A' && c <= 'F');
	}

	bool string() noexcept
	{
		if (p_ >= end_ || *p_ != '"')
			return false;
		++p_;
		while (p_ < end_) {
			const unsigned char c =
				static_cast<unsigned char>(*p_++);
			if (c == '"')
				return true;
			if (c < 0x20)
				return false;
			if (c != '\\')
				continue;
			if (p_ >= end_)
				return false;
			const char e = *p_++;
			if (e == 'u') {
				if (end_ - p_ < 4 || !hex(p_[0]) ||
				    !hex(p_[1]) || !hex(p_[2]) || !hex(p_[3]))
					return false;
				p_ += 4;
			} else if (!e || !strchr("\"\\/bfnrt", e)) {
				return false;
			}
		}
		return false;
	}

	bool digits() noexcept
	{
		const char *s = p_;
		while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
			++p_;
		return p_ > s;
	}

	bool number() noexcept
	{
		if (p_ < end_ && *p_ == '-')
			++p_;
		if (p_ < end_ && *p_ == '0')
			++p_;
		else if (!digits())
			return false;
		if (p_ < end_ && *p_ == '.') {
			++p_;
			if (!digits())
				return false;
		}
		if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
			++p_;
			if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
				++p_;
			if (!digits())
				return false;
		}
		return true;
	}

	// Where the walk goes after a step
	enum class Then {
		kFail,        // not JSON
		kValue,       // a value starts here (inside a container)
		kAfterValue,  // a value just ended
		kDone,        // the outermost value ended
	};

	// One value; containers are walked with the explicit stack: each
	// value starts (a scalar read whole, or a container opened) and,
	// once it ends, the containers it ends are closed.
	bool value() noexcept
	{
		Then then = Then::kValue;
		while (then == Then::kValue) {
			then = start_value();
			if (then == Then::kAfterValue)
				then = after_value();
		}
		return then == Then::kDone;
	}

	Then start_value() noexcept
	{
		blanks();
		if (p_ >= end_)
			return Then::kFail;
		if (*p_ == '{' || *p_ == '[')
			return open_container();
		return scalar() ? Then::kAfterValue : Then::kFail;
	}

	// At '{' or '[': pushed, and closed at once when empty; an object's
	// first key read
	Then open_container() noexcept
	{
		const char c = *p_;
		if (depth_ >= kMaxContainers)
			return Then::kFail;
		stack_[depth_++] = c;
		++p_;
		if (take(c == '{' ? '}' : ']')) {
			--depth_;
			return Then::kAfterValue;
		}
		if (c == '{' && !member_key())
			return Then::kFail;
		return Then::kValue;
	}

	bool scalar() noexcept
	{
		switch (*p_) {
		case '"':
			return string();
		case 't':
			return word("true");
		case 'f':
			return word("false");
		case 'n':
			return word("null");
		default:
			return number();
		}
	}

	// After a value: the next member (with an object's key), or the
	// close of the open container, and of the ones that close with it
	Then after_value() noexcept
	{
		while (depth_ > 0) {
			const char open = stack_[depth_ - 1];
			if (take(',')) {
				if (open == '{' && !member_key())
					return Then::kFail;
				return Then::kValue;
			}
			if (!take(open == '{' ? '}' : ']'))
				return Then::kFail;
			--depth_;
		}
		return Then::kDone;
	}

	bool member_key() noexcept
	{
		blanks();
		return string() && take(':');
	}
};

}  // namespace

bool webapp_json_is_object(const char *text, size_t len) noexcept
{
	if (!text)
		return len == 0;

	return JsonCheck(text, len).object_text();
}

int webapp_json_decode(struct odict **odp, const char *text,
		       size_t len) noexcept
{
	if (!odp)
		return EINVAL;

	if (!webapp_json_is_object(text, len))
		return EBADMSG;

	// the decoder takes an empty text as an empty object
	static const char empty[] = "";
	const int err = json_decode_odict(
		odp, kDecodeHashSize, text ? text : empty, len, kDecodeDepth);
	return err ? EBADMSG : 0;
}
