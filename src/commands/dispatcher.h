// The one door for every page command: the table of names, routes and
// arguments, the argument reader, and the runner that answers each call
// exactly once.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.h"
#include "kit/result.h"
#include "src/commands/call.h"
#include "src/commands/texts.h"
#include "src/host.h"

namespace brumlet {

enum class Route {
  Main,  // runs inside invoke_dispatch on the main thread
  Task,  // a task on the run time
  Job,   // a task that hands its long work to the blocking pool
};

using ArgRead = Result<std::any> (*)(const ordered_json& value);

struct ArgSpec {
  std::string_view key;
  ArgRead read;
  bool optional = false;  // a missing key and null both mean "not given"
};

// The arguments after reading, by key. Getters assume the table's types.
class Args {
 public:
  void put(std::string_view key, std::any value) { values_.emplace_back(key, std::move(value)); }

  template <class T>
  const T& get(std::string_view key) const {
    return std::any_cast<const T&>(*find(key));
  }
  // Optional arguments: none when not given.
  template <class T>
  std::optional<T> maybe(std::string_view key) const {
    const std::any* v = find(key);
    if (v == nullptr || !v->has_value()) return std::nullopt;
    return std::any_cast<const T&>(*v);
  }

 private:
  const std::any* find(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string_view, std::any>> values_;
};

// What a body gets: the host, its arguments, the call's responder and its
// place in the order the dispatcher took calls in (from 1). A body answers
// through `respond` or hands the responder on.
struct Command {
  Host& host;
  std::string_view name;
  const Args& args;
  Responder& responder;
  // A task may run after a call that reached the dispatcher later.
  uint64_t arrival;

  void respond(const Result<ordered_json>& outcome) {
    if (outcome) {
      responder.ok(*outcome);
    } else {
      responder.error(outcome.error());
    }
  }
};

using Body = void (*)(Command& command);

struct CommandDef {
  std::string_view name;
  Route route;
  std::vector<ArgSpec> args;
  Body body;
};

const std::vector<CommandDef>& command_table();

// Exact, case-sensitive match.
const CommandDef* find_command(std::string_view name);

// Reads the arguments in table order; the first failing one decides.
Result<Args> read_arguments(const CommandDef& def,
                            const std::variant<std::string, RawBody>& payload);

// Readers for the table's argument types.
Result<std::any> arg_text(const ordered_json& value);
Result<std::any> arg_u64(const ordered_json& value);
Result<std::any> arg_bool(const ordered_json& value);
Result<std::any> arg_text_list(const ordered_json& value);

// Takes the call when it names a command and answers it (now for the main
// route, later from a task otherwise). Returns false and leaves the call
// untouched otherwise; the caller then answers "Command {} not found". Main
// thread.
bool invoke_dispatch(Host& host, PageCall& call);

// Takes the call and sends it down the command's route (invoke_dispatch
// after the name has matched).
void dispatch_command(Host& host, const CommandDef& def, PageCall& call);

}  // namespace brumlet
