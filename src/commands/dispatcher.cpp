/*
 * Carries a page call from its command name to its answer. invoke_dispatch looks the name up,
 * dispatch_command gives the call its arrival number and either runs it in place or spawns a task,
 * and run_command reads the arguments and calls the body. A failed read stops before the body, and
 * a throw becomes an error answer. The call moves into the scope that runs it, and its responder
 * with it.
 */
#include "src/commands/dispatcher.h"

#include <atomic>
#include <exception>

namespace brumlet {
namespace {

// Erases a reader's type so that Args can hold mixed values; a getter must later ask for exactly
// the T stored here.
template <class T>
Result<std::any> wrap(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return std::any(std::move(*r));
}

// The one place in the core that turns a throw into the call's answer.
void run_command(Host& host, const CommandDef& def, PageCall& call, uint64_t arrival) {
  try {
    auto args = read_arguments(def, call.args);
    if (!args) {
      call.responder.error(args.error());
      return;
    }
    // The command only borrows args and the responder, so a body that hands work on must copy or
    // move what that work needs.
    Command command{host, def.name, *args, call.responder, arrival};
    def.body(command);
  } catch (const std::exception& e) {
    const std::string_view what = e.what();
    call.responder.error(what.empty() ? std::string_view("command failed") : what);
  } catch (...) {
    call.responder.error("command failed");
  }
}

}  // namespace

Result<std::any> arg_text(const ordered_json& value) {
  return wrap(read_text(value));
}
Result<std::any> arg_u64(const ordered_json& value) {
  return wrap(read_u64(value));
}
Result<std::any> arg_bool(const ordered_json& value) {
  return wrap(read_bool(value));
}
Result<std::any> arg_text_list(const ordered_json& value) {
  return wrap(read_text_list(value));
}

const CommandDef* find_command(std::string_view name) {
  for (const CommandDef& def : command_table()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

Result<Args> read_arguments(const CommandDef& def,
                            const std::variant<std::string, RawBody>& payload) {
  Args args;
  // A command without arguments ignores its payload, even a raw body.
  if (def.args.empty()) return args;
  const std::string_view first = def.args.front().key;
  if (std::holds_alternative<RawBody>(payload)) {
    return fail(invalid_args_text(first, def.name, raw_body_text(def.name, first)));
  }
  const std::string& text = std::get<std::string>(payload);
  ordered_json object = ordered_json::object();
  if (!text.empty()) {
    // Strict: a repeated key anywhere in the arguments is refused, and the
    // answer names the argument it lies in.
    std::string where;
    auto parsed = parse_strict_json(text, &where);
    if (!parsed) {
      return fail(invalid_args_text(where.empty() ? first : std::string_view(where), def.name,
                                    parsed.error()));
    }
    object = std::move(*parsed);
  }
  if (!object.is_object()) {
    return fail(invalid_args_text(first, def.name, invalid_type_text(object, "a map")));
  }
  for (const ArgSpec& spec : def.args) {
    const auto it = object.find(std::string(spec.key));
    // Null counts as absent only for an optional argument; a required one given null goes on to
    // its reader.
    const bool absent = it == object.end() || (spec.optional && it->is_null());
    if (absent) {
      if (spec.optional) {
        args.put(spec.key, std::any());
        continue;
      }
      return fail(invalid_args_text(spec.key, def.name, missing_key_text(def.name, spec.key)));
    }
    auto value = spec.read(*it);
    if (!value) return fail(invalid_args_text(spec.key, def.name, value.error()));
    args.put(spec.key, std::move(*value));
  }
  return args;
}

bool invoke_dispatch(Host& host, PageCall& call) {
  const CommandDef* def = find_command(call.command);
  if (def == nullptr) return false;
  dispatch_command(host, *def, call);
  return true;
}

void dispatch_command(Host& host, const CommandDef& def, PageCall& call) {
  static std::atomic<uint64_t> arrivals{0};
  // fetch_add returns the old value, so the first call gets 1. The number is taken before the
  // routes split, so it keeps dispatch order even when tasks start late.
  const uint64_t arrival = arrivals.fetch_add(1, std::memory_order_relaxed) + 1;
  if (def.route == Route::Main) {
    PageCall taken = std::move(call);
    run_command(host, def, taken, arrival);
    return;
  }
  try {
    // host and def are held by reference and must outlive the task.
    host.runtime().spawn_task([&host, &def, taken = std::move(call), arrival]() mutable {
      run_command(host, def, taken, arrival);
    });
  } catch (...) {
    // The call went down with the task; its responder has answered.
  }
}

}  // namespace brumlet
