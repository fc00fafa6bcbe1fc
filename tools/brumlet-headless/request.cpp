#include "tools/brumlet-headless/request.h"

#include "kit/json.h"

namespace brumlet::headless {

Result<Request> parse_request(std::string_view line) {
  auto fail_request = [](std::string_view why) {
    return fail("invalid request: " + std::string(why));
  };
  // A line that is not JSON answers as the strict reader of the whole line
  // does, repeated keys inside the arguments included.
  if (!json_accepts(line)) {
    auto parsed = parse_strict_json(line);
    return fail_request(parsed ? std::string("invalid json") : parsed.error());
  }
  if (line[line.find_first_not_of(" \t\n\r")] != '{') {
    return fail_request(invalid_type_text(*parse_ordered_json(line), "struct Request"));
  }
  // Everything but the arguments is read strictly here; the arguments go on
  // as text, so a repeated key inside them reaches the dispatcher.
  auto members = parse_json_members(line, {"args"});
  if (!members) return fail_request(members.error());
  ordered_json top = ordered_json::object();
  auto& fields = top.get_ref<ordered_json::object_t&>();
  Request request;
  for (auto& [key, raw] : *members) {
    if (key == "args") {
      request.args = std::string(raw);
      fields.emplace_back(std::move(key), ordered_json::object());
    } else {
      fields.emplace_back(std::move(key), *parse_ordered_json(raw));
    }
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
