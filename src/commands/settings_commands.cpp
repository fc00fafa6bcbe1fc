#include "kit/error.h"
#include "src/commands/bodies.h"
#include "src/net/http.h"
#include "src/reports.h"
#include "src/settings.h"

namespace brumlet {

Result<std::any> arg_settings(const ordered_json& value) {
  auto s = read_settings(value);
  if (!s) return fail(std::move(s).error());
  return std::any(std::move(*s));
}

void get_settings(Command& command) {
  command.responder.ok(to_json(load_settings()));
}

// Launch at login, the analytics switch and the status report take effect
// whether or not the write succeeds; the failure is still answered, so the
// page does not say "Saved" for a file that was not written.
void save_settings(Command& command) {
  const auto& s = command.args.get<Settings>("newSettings");
  set_launch_at_login(command.host, s.launch_at_login);
  telemetry_enabled_flag().store(s.telemetry_enabled, std::memory_order_relaxed);
  const auto saved = save_settings_file(s);
  if (s.reminders) {
    start_status_report(command.host.runtime(), HttpClient::shared(), s.schedule_enabled,
                        /*used=*/false);
  }
  if (!saved) return command.responder.error(engine_error_display(saved.error()));
  command.responder.ok(nullptr);
}

}  // namespace brumlet
