#include "kit/json.h"

#include <unordered_set>

#include <fmt/format.h>

namespace brumlet {
namespace {

// Builds the value like nlohmann's own DOM parser, but stops at the first
// repeated key of any object.
class StrictSax final : public nlohmann::json_sax<ordered_json> {
 public:
  explicit StrictSax(ordered_json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (stack_.empty()) root_is_object_ = true;
    ordered_json* obj = place(ordered_json::object());
    stack_.push_back(obj);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (stack_.size() == 1) top_key_ = k;
    if (!keys_.back().insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    ordered_json* arr = place(ordered_json::array());
    stack_.push_back(arr);
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (const auto close = what.find("] ");
        !what.empty() && what[0] == '[' && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_ = what;
    return false;
  }

  const std::string& error() const { return error_; }
  // The top-level member being read (meaningful only when the root is an object).
  const std::string& top_key() const { return top_key_; }
  bool root_is_object() const { return root_is_object_; }

 private:
  template <class V>
  bool put(V&& v) {
    place(ordered_json(std::forward<V>(v)));
    return true;
  }

  ordered_json* place(ordered_json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ordered_json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    auto& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  ordered_json& root_;
  std::vector<ordered_json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
  std::string top_key_;
  std::string error_;
  bool root_is_object_ = false;
};

}  // namespace

Result<ordered_json> parse_strict_json(std::string_view text) {
  return parse_strict_json(text, nullptr);
}

Result<ordered_json> parse_strict_json(std::string_view text, std::string* top_key) {
  ordered_json root;
  StrictSax sax(root);
  const bool ok = ordered_json::sax_parse(text.begin(), text.end(), &sax,
                                          nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (top_key != nullptr) *top_key = sax.root_is_object() ? sax.top_key() : std::string();
    return fail(sax.error().empty() ? std::string("invalid json") : sax.error());
  }
  return root;
}

std::string describe_json_value(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case ordered_json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case ordered_json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case ordered_json::value_t::string:
      return fmt::format("string {}",
                         value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    case ordered_json::value_t::array:
      return "sequence";
    case ordered_json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_text(const ordered_json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

Result<std::string> read_text(const ordered_json& value) {
  if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

Result<uint64_t> read_u64(const ordered_json& value) {
  if (!value.is_number_unsigned()) return fail(invalid_type_text(value, "u64"));
  return value.get<uint64_t>();
}

Result<bool> read_bool(const ordered_json& value) {
  if (!value.is_boolean()) return fail(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

Result<std::vector<std::string>> read_text_list(const ordered_json& value) {
  return read_list<std::string>(value, read_text);
}

Result<RecordReader> RecordReader::open(const ordered_json& value, std::string_view record_name,
                                        std::initializer_list<std::string_view> fields,
                                        UnknownKeys unknown, bool allow_array) {
  RecordReader reader;
  reader.value_ = &value;
  reader.record_name_ = record_name;
  reader.fields_.assign(fields.begin(), fields.end());
  if (value.is_array() && allow_array) {
    reader.array_form_ = true;
    if (value.size() > reader.fields_.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return reader;
  }
  if (!value.is_object()) {
    return fail(invalid_type_text(value, fmt::format("struct {}", record_name)));
  }
  if (unknown == UnknownKeys::Refuse) {
    for (const auto& [key, v] : value.items()) {
      bool known = false;
      for (std::string_view f : reader.fields_)
        known = known || f == key;
      if (!known) {
        std::string expected;
        for (size_t i = 0; i < reader.fields_.size(); ++i) {
          expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", reader.fields_[i]);
        }
        return fail(fmt::format("unknown field `{}`, expected one of {}", key, expected));
      }
    }
  }
  return reader;
}

const ordered_json* RecordReader::find(std::string_view key) const {
  if (array_form_) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
    }
    return nullptr;
  }
  const auto it = value_->find(std::string(key));
  return it == value_->end() ? nullptr : &*it;
}

std::string RecordReader::missing_text(std::string_view key) const {
  if (array_form_) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(),
                       record_name_, fields_.size());
  }
  return fmt::format("missing field `{}`", key);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace brumlet
