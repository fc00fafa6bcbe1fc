#include "tools/brumlet-headless/request.h"

#include <set>
#include <utility>
#include <vector>

#include "kit/json.h"

namespace brumlet::headless {
namespace {

size_t skip_blank(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
    ++i;
  return i;
}

// End of the string token that opens at s[i].
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t value_end(std::string_view s, size_t i) {
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) break;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\r' && s[i] != '\n')
    ++i;
  return i;
}

// The members of a top-level object with their raw value texts. Called only
// on text that is known to be valid JSON.
std::vector<std::pair<std::string, std::string_view>> members(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = skip_blank(s, 0) + 1;  // past "{"
  while (true) {
    i = skip_blank(s, i);
    if (i >= s.size() || s[i] == '}') break;
    const size_t key_end = string_end(s, i);
    std::string key = ordered_json::parse(s.substr(i, key_end - i)).get<std::string>();
    i = skip_blank(s, key_end) + 1;  // past ":"
    i = skip_blank(s, i);
    const size_t end = value_end(s, i);
    out.emplace_back(std::move(key), s.substr(i, end - i));
    i = skip_blank(s, end);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

}  // namespace

Result<Request> parse_request(std::string_view line) {
  auto fail_request = [](std::string_view why) {
    return fail("invalid request: " + std::string(why));
  };
  if (!ordered_json::accept(line)) {
    auto parsed = parse_strict_json(line);
    return fail_request(parsed ? std::string("invalid json") : parsed.error());
  }
  const size_t first = skip_blank(line, 0);
  if (line[first] != '{') {
    return fail_request(invalid_type_text(ordered_json::parse(line), "struct Request"));
  }
  // Everything but the arguments is read strictly here; the arguments go on
  // as text.
  ordered_json top = ordered_json::object();
  std::set<std::string> seen;
  Request request;
  for (auto& [key, raw] : members(line)) {
    if (!seen.insert(key).second) return fail_request("duplicate field `" + key + "`");
    if (key == "args") {
      request.args = std::string(raw);
      top[key] = ordered_json::object();
      continue;
    }
    auto value = parse_strict_json(raw);
    if (!value) return fail_request(value.error());
    top[key] = std::move(*value);
  }
  auto reader = RecordReader::open(top, "Request", {"cmd", "args", "cancelAfterEvents", "waitIdle"},
                                   UnknownKeys::Refuse);
  if (!reader) return fail_request(reader.error());
  auto cmd = reader->required("cmd", read_text);
  if (!cmd) return fail_request(cmd.error());
  request.cmd = std::move(*cmd);
  auto cancel_after = reader->optional("cancelAfterEvents", read_u64);
  if (!cancel_after) return fail_request(cancel_after.error());
  request.cancel_after_events = cancel_after->value_or(0);
  auto wait_idle = reader->optional("waitIdle", read_bool);
  if (!wait_idle) return fail_request(wait_idle.error());
  request.wait_idle = wait_idle->value_or(false);
  return request;
}

}  // namespace brumlet::headless
