// The strict JSON reader. nlohmann's own parser keeps the last of repeated
// keys silently; this one refuses them at any depth, and its typed getters
// refuse what serde-like readers refuse: a u64 only from an unsigned integer,
// a text only from a string. Error texts are short lower-case phrases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/result.h"

namespace brumlet {

using ordered_json = nlohmann::ordered_json;

// Every reader below refuses an array or object opened past this depth
// before it builds anything under it; what the program reads nests a few
// levels at most, and a deep text would otherwise cost memory in
// proportion to its depth.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON value; only white space may follow it. Repeated keys fail
// with "duplicate field `{key}`".
Result<ordered_json> parse_strict_json(std::string_view text);

// The same; on failure `top_key`, when given, names the member of the
// top-level object in which the error lies (empty when outside any).
Result<ordered_json> parse_strict_json(std::string_view text, std::string* top_key);

// The plain reader: a repeated key keeps its last value, as nlohmann's own
// parser does. Errors are the parser's detail.
Result<nlohmann::json> parse_json(std::string_view text);
Result<ordered_json> parse_ordered_json(std::string_view text);

// Whether the text is one JSON value that the readers above would take
// apart from repeated keys; nothing is built.
bool json_accepts(std::string_view text);

struct JsonMember {
  std::string key;
  std::string_view raw;  // the value as written, a view into the text read
};

// Reads a top-level object as parse_strict_json does and returns its members
// in order, each with its value's text rather than the value. Inside the
// values of the keys in `unread` repeated keys are left alone (only the
// syntax is checked), so their own reader can refuse them in its own words.
// A value that is not an object: "invalid type: {found}, expected a map".
Result<std::vector<JsonMember>> parse_json_members(
    std::string_view text, std::initializer_list<std::string_view> unread = {});

// "string \"abc\"", "integer `-1`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_json_value(const ordered_json& value);

// "invalid type: {found}, expected {expected}".
std::string invalid_type_text(const ordered_json& found, std::string_view expected);

Result<std::string> read_text(const ordered_json& value);
Result<uint64_t> read_u64(const ordered_json& value);
Result<bool> read_bool(const ordered_json& value);
Result<std::vector<std::string>> read_text_list(const ordered_json& value);

template <class T, class ReadElement>
Result<std::vector<T>> read_list(const ordered_json& value, ReadElement&& read_element) {
  if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    Result<T> item = read_element(element);
    if (!item) return fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

enum class UnknownKeys { Refuse, Skip };

// Reads one record: a JSON object, or (when allowed) an array holding the
// fields by position. Getters return the field's value or the error text.
class RecordReader {
 public:
  static Result<RecordReader> open(const ordered_json& value, std::string_view record_name,
                                   std::initializer_list<std::string_view> fields,
                                   UnknownKeys unknown, bool allow_array = false);

  // The field's value, or nullptr when it is missing.
  const ordered_json* find(std::string_view key) const;

  // A missing required field: "missing field `{key}`" (array form: the
  // length error).
  std::string missing_text(std::string_view key) const;

  template <class Read>
  auto required(std::string_view key, Read&& read) const -> decltype(read(*find(key))) {
    const ordered_json* v = find(key);
    if (v == nullptr) return fail(missing_text(key));
    return read(*v);
  }

  // required(), stored into `out` when it reads.
  template <class Read, class T>
  Result<void> required_into(std::string_view key, Read&& read, T& out) const {
    auto v = required(key, read);
    if (!v) return fail(std::move(v).error());
    out = std::move(*v);
    return {};
  }

  // Missing gives the empty value (an empty text or list); null is read
  // like any other value, so it is a wrong type where null is not allowed.
  template <class Read>
  auto or_empty(std::string_view key, Read&& read) const -> decltype(read(*find(key))) {
    const ordered_json* v = find(key);
    if (v == nullptr) return typename decltype(read(*v))::value_type{};
    return read(*v);
  }

  // Missing and null both give no value.
  template <class Read>
  auto optional(std::string_view key, Read&& read) const
      -> Result<std::optional<typename decltype(read(*find(key)))::value_type>> {
    const ordered_json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) return fail(std::move(r).error());
    return std::optional(std::move(*r));
  }

 private:
  const ordered_json* value_ = nullptr;
  std::string record_name_;
  std::vector<std::string_view> fields_;
  bool array_form_ = false;
};

}  // namespace brumlet
