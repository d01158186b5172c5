// A small JSON reader and string quoting for the peers' control messages.
//
//   auto v = peers::Json::parse(
//           R"({"type":"CALL_CLOSED","param":"486 Busy"})");
//   if (v && v->is_object()) use(v->get("param").str());
//
// Strict RFC 8259 parsing (a whole text, no trailing commas or comments);
// \u escapes, surrogate pairs included, come out as UTF-8. Numbers are
// kept as double. Missing members read as null, and str() of a non-string
// as "".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peers {

class Json {
public:
	enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

	static std::optional<Json> parse(std::string_view text);

	Type type() const { return type_; }
	bool is_null() const { return type_ == Type::kNull; }
	bool is_object() const { return type_ == Type::kObject; }
	bool is_array() const { return type_ == Type::kArray; }
	bool is_string() const { return type_ == Type::kString; }

	bool boolean() const { return type_ == Type::kBool && bool_; }
	double number() const { return type_ == Type::kNumber ? number_ : 0.0; }
	const std::string &str() const;
	const std::vector<Json> &items() const { return items_; }
	const std::map<std::string, Json> &members() const { return members_; }
	bool has(const std::string &key) const
	{
		return members_.count(key) != 0;
	}
	const Json &get(const std::string &key) const;  // null when missing
	const Json &operator[](size_t i) const;  // null when out of range

private:
	friend class JsonParser;
	Type type_ = Type::kNull;
	bool bool_ = false;
	double number_ = 0;
	std::string string_;
	std::vector<Json> items_;
	std::map<std::string, Json> members_;
};

// `s` as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace peers
