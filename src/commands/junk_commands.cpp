// The page's junk scan: the engine's job on the blocking pool, whose
// scan-progress events (the final one included) reach the page before the
// reply. A finished scan sends one usage event with a coarse size only.
#include "engine/junk.h"
#include "kit/error.h"
#include "src/app/app_state.h"
#include "src/commands/bodies.h"
#include "src/telemetry.h"

namespace brumlet {

void scan_junk(Command& command) {
  auto state = app_state(command.host, command.name);
  if (!state) return command.responder.error(state.error());
  // A cancel_scan sent before this call is forgotten.
  clear_cancel_for(**state, command.arrival);
  Host& host = command.host;
  auto job = host.runtime().blocking(
      [&host, state = *state] { return scan_junk_job(host, *state->cancel); });
  const auto outcome = job.get();
  if (!outcome) return command.responder.error(engine_error_display(outcome.error()));
  track_event(**state, "scan_completed",
              {{"tool", "disk_cleaner"}, {"found_bucket", size_bucket(outcome->total_bytes)}});
  command.responder.ok(to_json(*outcome));
}

}  // namespace brumlet
