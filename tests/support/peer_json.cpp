/*
 * Parses JSON text into Json values with a recursive-descent JsonParser, and quotes strings for
 * JSON output. Json::parse runs one JsonParser over a string_view; it fills each Json's type and
 * storage fields directly as pos_ advances, and any syntax error makes the whole parse return
 * nullopt. The lookup accessors return references to shared constants when the type is wrong, a
 * key is missing or an index is out of range, so chained lookups need no checks.
 */
#include "peer_json.h"

#include <cstdlib>

namespace peers {

namespace {
// Shared fallbacks for missing members, out-of-range indices and non-strings; they live for the
// whole program, so returned references stay valid.
const Json kNull;
const std::string kEmpty;
// Nesting deeper than 200 levels fails the parse instead of recursing further.
constexpr int kMaxDepth = 200;
}  // namespace

class JsonParser {
public:
	explicit JsonParser(std::string_view s) : s_(s) {}

	// The input must be exactly one value with optional surrounding whitespace; anything after it,
	// such as a second value, fails.
	std::optional<Json> document()
	{
		Json v;
		skip_space();
		if (!value(v, 0))
			return std::nullopt;
		skip_space();
		if (pos_ != s_.size())
			return std::nullopt;
		return v;
	}

private:
	void skip_space()
	{
		while (pos_ < s_.size() &&
		       (s_[pos_] == ' ' || s_[pos_] == '\t' ||
			s_[pos_] == '\n' || s_[pos_] == '\r'))
			++pos_;
	}

	bool literal(std::string_view word)
	{
		// substr clamps at the end of the input, so a truncated word simply fails to match.
		if (s_.substr(pos_, word.size()) != word)
			return false;
		pos_ += word.size();
		return true;
	}

	bool value(Json &v, int depth)
	{
		if (depth > kMaxDepth || pos_ >= s_.size())
			return false;
		// Dispatches on the first character; anything else goes to number(), which fails unless a
		// digit or minus sign starts it.
		switch (s_[pos_]) {
		case '{':
			return object(v, depth);
		case '[':
			return array(v, depth);
		case '"':
			v.type_ = Json::Type::kString;
			return string(v.string_);
		case 't':
			v.type_ = Json::Type::kBool;
			v.bool_ = true;
			return literal("true");
		case 'f':
			v.type_ = Json::Type::kBool;
			return literal("false");
		case 'n':
			return literal("null");
		default:
			return number(v);
		}
	}

	bool object(Json &v, int depth)
	{
		v.type_ = Json::Type::kObject;
		++pos_;
		skip_space();
		if (pos_ < s_.size() && s_[pos_] == '}') {
			++pos_;
			return true;
		}
		for (;;) {
			std::string key;
			skip_space();
			if (pos_ >= s_.size() || s_[pos_] != '"' ||
			    !string(key))
				return false;
			skip_space();
			if (pos_ >= s_.size() || s_[pos_++] != ':')
				return false;
			skip_space();
			Json member;
			if (!value(member, depth + 1))
				return false;
			// A repeated key overwrites the earlier value, so the last occurrence wins.
			v.members_[key] = std::move(member);
			skip_space();
			if (pos_ >= s_.size())
				return false;
			const char c = s_[pos_++];
			if (c == '}')
				return true;
			if (c != ',')
				return false;
		}
	}

	bool array(Json &v, int depth)
	{
		v.type_ = Json::Type::kArray;
		++pos_;
		skip_space();
		if (pos_ < s_.size() && s_[pos_] == ']') {
			++pos_;
			return true;
		}
		for (;;) {
			skip_space();
			Json item;
			if (!value(item, depth + 1))
				return false;
			v.items_.push_back(std::move(item));
			skip_space();
			if (pos_ >= s_.size())
				return false;
			const char c = s_[pos_++];
			if (c == ']')
				return true;
			if (c != ',')
				return false;
		}
	}

	bool hex4(unsigned &out)
	{
		// Checks that four characters remain before consuming any; a non-hex digit fails the whole
		// string.
		if (pos_ + 4 > s_.size())
			return false;
		out = 0;
		for (int i = 0; i < 4; ++i) {
			const char c = s_[pos_++];
			out <<= 4;
			if (c >= '0' && c <= '9')
				out |= (unsigned)(c - '0');
			else if (c >= 'a' && c <= 'f')
				out |= (unsigned)(c - 'a' + 10);
			else if (c >= 'A' && c <= 'F')
				out |= (unsigned)(c - 'A' + 10);
			else
				return false;
		}
		return true;
	}

	// Encodes a code point as 1 to 4 bytes: 0xE9 becomes C3 A9.
	static void utf8(std::string &out, unsigned cp)
	{
		if (cp < 0x80) {
			out += (char)cp;
		} else if (cp < 0x800) {
			out += (char)(0xC0 | cp >> 6);
			out += (char)(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			out += (char)(0xE0 | cp >> 12);
			out += (char)(0x80 | (cp >> 6 & 0x3F));
			out += (char)(0x80 | (cp & 0x3F));
		} else {
			out += (char)(0xF0 | cp >> 18);
			out += (char)(0x80 | (cp >> 12 & 0x3F));
			out += (char)(0x80 | (cp >> 6 & 0x3F));
			out += (char)(0x80 | (cp & 0x3F));
		}
	}

	bool string(std::string &out)
	{
		++pos_;  // the opening quote
		while (pos_ < s_.size()) {
			// Bytes other than quote, backslash and controls are copied raw, so multibyte UTF-8
			// passes through unchanged and unchecked.
			const unsigned char c = (unsigned char)s_[pos_++];
			if (c == '"')
				return true;
			if (c < 0x20)
				return false;  // control characters must be
					       // escaped
			if (c != '\\') {
				out += (char)c;
				continue;
			}
			if (pos_ >= s_.size())
				return false;
			const char e = s_[pos_++];
			switch (e) {
			case '"':
				out += '"';
				break;
			case '\\':
				out += '\\';
				break;
			case '/':
				out += '/';
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'n':
				out += '\n';
				break;
			case 'r':
				out += '\r';
				break;
			case 't':
				out += '\t';
				break;
			case 'u': {
				unsigned cp;
				if (!hex4(cp))
					return false;
				if (cp >= 0xD800 && cp < 0xDC00) {
					unsigned lo;
					if (s_.substr(pos_, 2) != "\\u")
						return false;
					pos_ += 2;
					if (!hex4(lo) || lo < 0xDC00 ||
					    lo >= 0xE000)
						return false;
					cp = 0x10000 + ((cp - 0xD800) << 10) +
					     (lo - 0xDC00);
				} else if (cp >= 0xDC00 && cp < 0xE000) {
					return false;  // a lone low surrogate
				}
				utf8(out, cp);
				break;
			}
			default:
				return false;
			}
		}
		return false;
	}

	bool number(Json &v)
	{
		const size_t start = pos_;
		if (pos_ < s_.size() && s_[pos_] == '-')
			++pos_;
		auto digits = [&] {
			const size_t from = pos_;
			while (pos_ < s_.size() && s_[pos_] >= '0' &&
			       s_[pos_] <= '9')
				++pos_;
			return pos_ - from;
		};
		// A leading 0 stands alone, so in 01 the 1 is left over and the caller fails on it;
		// otherwise at least one digit is required, as after a dot and after the exponent.
		if (pos_ < s_.size() && s_[pos_] == '0')
			++pos_;
		else if (digits() == 0)
			return false;
		if (pos_ < s_.size() && s_[pos_] == '.') {
			++pos_;
			if (digits() == 0)
				return false;
		}
		if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
			++pos_;
			if (pos_ < s_.size() &&
			    (s_[pos_] == '+' || s_[pos_] == '-'))
				++pos_;
			if (digits() == 0)
				return false;
		}
		v.type_ = Json::Type::kNumber;
		// strtod gets a NUL-terminated copy because the view is not terminated; the text was
		// already checked against the grammar above.
		v.number_ = std::strtod(
			std::string(s_.substr(start, pos_ - start)).c_str(),
			nullptr);
		return true;
	}

	std::string_view s_;
	size_t pos_ = 0;
};

std::optional<Json> Json::parse(std::string_view text)
{
	return JsonParser(text).document();
}

const std::string &Json::str() const
{
	return type_ == Type::kString ? string_ : kEmpty;
}

const Json &Json::get(const std::string &key) const
{
	const auto it = members_.find(key);
	return it == members_.end() ? kNull : it->second;
}

const Json &Json::operator[](size_t i) const
{
	return i < items_.size() ? items_[i] : kNull;
}

std::string json_quote(std::string_view s)
{
	static const char kHex[] = "0123456789abcdef";
	std::string out = "\"";
	for (const char ch : s) {
		const unsigned char c = (unsigned char)ch;
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				out += "\\u00";
				out += kHex[c >> 4];
				out += kHex[c & 15];
			} else {
				out += (char)c;
			}
		}
	}
	return out + "\"";
}

}  // namespace peers
