// Startup-item and application verbs: the engine jobs called directly under
// the page's command names, with the command layer's argument errors.
#include <string>

#include "engine/applications.h"
#include "engine/startup.h"
#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {
namespace {

// One required argument, worded as the dispatcher words its errors.
template <class Read>
auto argument(const ordered_json& args, const char* command, const char* key, Read&& read)
    -> decltype(read(args)) {
  const auto found = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || found == args.end()) {
    return fail(invalid_args_text(
        key, command, std::string("command ") + command + " missing required key " + key));
  }
  auto value = read(*found);
  if (!value) return fail(invalid_args_text(key, command, value.error()));
  return value;
}

const Registration list_startup_items{
    "list_startup_items", [](const ordered_json&, EventSink&, CancelFlag&) -> Result<ordered_json> {
      return to_json(list_startup_items_job());
    }};

const Registration set_startup_enabled{
    "set_startup_enabled",
    [](const ordered_json& args, EventSink&, CancelFlag&) -> Result<ordered_json> {
      constexpr const char* kCommand = "set_startup_enabled";
      BRUMLET_TRY(const std::string id, argument(args, kCommand, "id", read_text));
      BRUMLET_TRY(const bool enabled, argument(args, kCommand, "enabled", read_bool));
      return job_answer(set_startup_enabled_job(id, enabled));
    }};

const Registration list_apps{
    "list_apps", [](const ordered_json&, EventSink&, CancelFlag&) -> Result<ordered_json> {
      return to_json(list_apps_job());
    }};

}  // namespace
}  // namespace brumlet::headless
