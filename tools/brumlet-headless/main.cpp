// brumlet-headless: runs commands without a window, one JSON object per line
// on standard input, and prints each command's events and then its reply or
// error, one compact JSON object per line. A test and benchmark driver.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {
namespace {

std::map<std::string, Verb>& verbs() {
  static auto* table = new std::map<std::string, Verb>();  // never destroyed
  return *table;
}

void print_line(const ordered_json& line) {
  static std::mutex* out = new std::mutex();
  const std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::lock_guard lock(*out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints events as they come and sets the flag after the requested number.
class PrintingSink final : public EventSink {
 public:
  PrintingSink(CancelFlag& cancel, uint64_t cancel_after)
      : cancel_(cancel), cancel_after_(cancel_after) {}

  bool emit(std::string_view name, const ordered_json& payload) override {
    ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    print_line(line);
    if (cancel_after_ > 0 && ++count_ >= cancel_after_) cancel_.store(true);
    return true;
  }

 private:
  CancelFlag& cancel_;
  uint64_t cancel_after_;
  std::atomic<uint64_t> count_{0};
};

Result<ordered_json> run_line(const std::string& text) {
  auto request = parse_strict_json(text);
  if (!request) return fail("invalid request: " + request.error());
  auto reader = RecordReader::open(
      *request, "Request", {"cmd", "args", "cancelAfterEvents", "waitIdle"}, UnknownKeys::Refuse);
  if (!reader) return fail("invalid request: " + reader.error());
  auto cmd = reader->required("cmd", read_text);
  if (!cmd) return fail("invalid request: " + cmd.error());
  auto cancel_after = reader->optional("cancelAfterEvents", read_u64);
  if (!cancel_after) return fail("invalid request: " + cancel_after.error());
  const ordered_json* args = reader->find("args");
  static const ordered_json kNoArgs = ordered_json::object();

  const Verb* verb = find_verb(*cmd);
  if (verb == nullptr) return fail("Command " + *cmd + " not found");
  CancelFlag cancel{false};
  PrintingSink sink(cancel, cancel_after->value_or(0));
  return (*verb)(args != nullptr ? *args : kNoArgs, sink, cancel);
}

// Deep trees keep one descriptor per level open.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

Registration::Registration(std::string name, Verb verb) {
  verbs().emplace(std::move(name), std::move(verb));
}

const Verb* find_verb(const std::string& name) {
  const auto it = verbs().find(name);
  return it == verbs().end() ? nullptr : &it->second;
}

}  // namespace brumlet::headless

int main() {
  using namespace brumlet;
  headless::raise_descriptor_limit();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto outcome = headless::run_line(line);
    ordered_json out;
    if (outcome) {
      out["reply"] = std::move(*outcome);
    } else {
      out["error"] = outcome.error();
    }
    headless::print_line(out);
  }
  std::fflush(stdout);
  std::_Exit(0);
}
