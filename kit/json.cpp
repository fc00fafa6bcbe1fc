#include "kit/json.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include <fmt/format.h>

namespace brumlet {
namespace {

// Hands the lexer one character at a time and counts them: nlohmann's SAX
// interface reports no positions, and the members reader needs them.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  std::size_t* read_;
};

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string parser_detail(const nlohmann::detail::exception& ex) {
  std::string what = ex.what();
  if (const auto close = what.find("] ");
      !what.empty() && what[0] == '[' && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  return what;
}

// Hands every event on to `inner`, but refuses an array or object that
// would open past kMaxJsonDepth: the parser then stops at once, so a deep
// text never grows a tree (or a stack of open frames) beyond that depth.
// Errors of the text itself are kept here; the inner handler keeps its own.
template <class Json, class Inner>
class DepthLimit {
 public:
  explicit DepthLimit(Inner& inner) : inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) {
    return inner_.number_float(v, s);
  }
  bool string(typename Json::string_t& v) { return inner_.string(v); }
  bool binary(typename Json::binary_t& v) { return inner_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && inner_.start_object(n); }
  bool key(typename Json::string_t& k) { return inner_.key(k); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t at, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_ = parser_detail(ex);
    return inner_.parse_error(at, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    if (depth_ == kMaxJsonDepth) {
      error_ = fmt::format("json nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    ++depth_;
    return true;
  }

  Inner& inner_;
  std::size_t depth_ = 0;
  std::string error_;
};

// The first error either handler saw, or a generic one.
template <class Limit>
std::string first_error(const Limit& limit, const std::string& inner_error) {
  if (!limit.error().empty()) return limit.error();
  return inner_error.empty() ? std::string("invalid json") : inner_error;
}

template <class Json>
Result<Json> parse_plain(std::string_view text) {
  Json root;
  nlohmann::detail::json_sax_dom_parser<Json> dom(root, false);
  DepthLimit<Json, decltype(dom)> limit(dom);
  if (!Json::sax_parse(text.begin(), text.end(), &limit, nlohmann::detail::input_format_t::json,
                       true)) {
    return fail(first_error(limit, std::string()));
  }
  return root;
}

// The keys of one open object. A flat table of their hashes, probed in
// order, answers "seen before?" in a probe or two without a node per key,
// which kept large objects in cache; the keys are kept to tell a repeat from
// a hash collision.
class KeySet {
 public:
  // False when `key` is already in the set.
  bool insert(std::string_view key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.index == 0) {
        keys_.emplace_back(key);
        slot = {hash, keys_.size()};
        return true;
      }
      if (slot.hash == hash && keys_[slot.index - 1] == key) return false;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t index = 0;  // position in keys_ plus one; 0 marks a free slot
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(8, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].index != 0)
        i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two long, at most half full
  std::vector<std::string> keys_;
};

// Builds the value like nlohmann's own DOM parser, but stops at the first
// repeated key of any object. Members are appended without a lookup: the
// ordered map's own insert searches every key, which made one object of
// many keys quadratic. In members mode a top-level object is not built at
// all (its keys are still checked); the text of each of its values is
// handed out instead.
class StrictSax final : public nlohmann::json_sax<ordered_json> {
 public:
  explicit StrictSax(ordered_json& root) : root_(root) {}

  void collect_members(std::string_view text, const std::size_t* read, std::vector<JsonMember>* out,
                       std::initializer_list<std::string_view> unread) {
    text_ = text;
    read_ = read;
    members_ = out;
    unread_ = unread;
  }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v, true); }
  bool number_unsigned(number_unsigned_t v) override { return put(v, true); }
  bool number_float(number_float_t v, const string_t&) override { return put(v, true); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      root_is_object_ = true;
      if (members_ != nullptr) building_ = false;
    }
    open(ordered_json::object());
    return true;
  }
  bool key(string_t& k) override {
    if (frames_.size() == 1) {
      top_key_ = k;
      if (collecting()) {
        value_from_ = *read_;
        member_key_ = k;
        unread_value_ = std::find(unread_.begin(), unread_.end(), k) != unread_.end();
      }
    }
    const bool checked = !(unread_value_ && frames_.size() > 1);
    if (checked && !frames_.back().keys.insert(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(ordered_json::array());
    return true;
  }
  bool end_array() override { return close(); }
  // The depth limit around this handler keeps the text's own errors.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  const std::string& error() const { return error_; }
  // The top-level member being read (meaningful only when the root is an object).
  const std::string& top_key() const { return top_key_; }
  bool root_is_object() const { return root_is_object_; }

 private:
  struct Frame {
    ordered_json* value;  // null when nothing is built
    KeySet keys;
  };

  // Reading the members of a top-level object, directly inside it.
  bool collecting() const { return members_ != nullptr && root_is_object_; }

  template <class V>
  bool put(V&& v, bool number = false) {
    if (building_) place(ordered_json(std::forward<V>(v)));
    if (frames_.size() == 1 && collecting()) take_member(number);
    return true;
  }

  void open(ordered_json&& v) {
    ordered_json* at = building_ ? place(std::move(v)) : nullptr;
    frames_.push_back({at, {}});
  }

  bool close() {
    frames_.pop_back();
    if (frames_.size() == 1 && collecting()) take_member(false);
    return true;
  }

  ordered_json* place(ordered_json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ordered_json* top = frames_.back().value;
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    auto& members = top->get_ref<ordered_json::object_t&>();
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  // The lexer has read the value's last character, and for a number the one
  // after it; only white space and the colon lie between the key and it.
  void take_member(bool number) {
    const std::size_t start = text_.find_first_not_of(" \t\n\r:", value_from_);
    std::string_view raw = text_.substr(start, *read_ - start);
    if (number) {
      while (!raw.empty() && (raw.back() < '0' || raw.back() > '9'))
        raw.remove_suffix(1);
    }
    members_->push_back({std::move(member_key_), raw});
    unread_value_ = false;
  }

  ordered_json& root_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string top_key_;
  std::string error_;
  bool root_is_object_ = false;
  bool building_ = true;

  std::string_view text_;
  const std::size_t* read_ = nullptr;
  std::vector<JsonMember>* members_ = nullptr;
  std::vector<std::string_view> unread_;
  std::size_t value_from_ = 0;
  std::string member_key_;
  bool unread_value_ = false;
};

}  // namespace

Result<ordered_json> parse_strict_json(std::string_view text) {
  return parse_strict_json(text, nullptr);
}

Result<ordered_json> parse_strict_json(std::string_view text, std::string* top_key) {
  ordered_json root;
  StrictSax sax(root);
  DepthLimit<ordered_json, StrictSax> limit(sax);
  const bool ok = ordered_json::sax_parse(text.begin(), text.end(), &limit,
                                          nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (top_key != nullptr) *top_key = sax.root_is_object() ? sax.top_key() : std::string();
    return fail(first_error(limit, sax.error()));
  }
  return root;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  return parse_plain<nlohmann::json>(text);
}

Result<ordered_json> parse_ordered_json(std::string_view text) {
  return parse_plain<ordered_json>(text);
}

bool json_accepts(std::string_view text) {
  nlohmann::detail::json_sax_acceptor<ordered_json> acceptor;
  DepthLimit<ordered_json, decltype(acceptor)> limit(acceptor);
  return ordered_json::sax_parse(text.begin(), text.end(), &limit,
                                 nlohmann::detail::input_format_t::json, true);
}

Result<std::vector<JsonMember>> parse_json_members(std::string_view text,
                                                   std::initializer_list<std::string_view> unread) {
  ordered_json root;
  std::vector<JsonMember> members;
  std::size_t read = 0;
  StrictSax sax(root);
  sax.collect_members(text, &read, &members, unread);
  DepthLimit<ordered_json, StrictSax> limit(sax);
  const bool ok = ordered_json::sax_parse(CountingIterator(text.data(), &read),
                                          CountingIterator(text.data() + text.size(), &read),
                                          &limit, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(first_error(limit, sax.error()));
  if (!sax.root_is_object()) return fail(invalid_type_text(root, "a map"));
  return members;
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

}  // namespace brumlet
