// The small commands that belong to no other area, and the test build's
// job-route command.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "src/app/app_state.h"
#include "src/commands/bodies.h"

#ifndef BRUMLET_VERSION
#error "BRUMLET_VERSION comes from the build"
#endif

namespace brumlet {

// Passes on its own arrival, as the scans do when they clear the flag, so the order of the calls
// decides which scan a cancel concerns.
void cancel_scan(Command& command) {
  auto state = app_state(command.host, command.name);
  if (!state) return command.responder.error(state.error());
  cancel_calls_before(**state, command.arrival);
  command.responder.ok(nullptr);
}

void can_self_update(Command& command) {
  // Only the presence of the variable counts, so an empty value also answers true.
  command.responder.ok(std::getenv("APPIMAGE") != nullptr);
}

void app_version(Command& command) {
  command.responder.ok(BRUMLET_VERSION);
}

#if BRUMLET_TEST_HOOKS
// Waiting for the job puts every event before the reply: a count of 3 emits indexes 0, 1 and 2,
// then answers 3.
void test_emit_then_reply(Command& command) {
  const auto count = command.args.get<uint64_t>("count");
  const auto delay = std::chrono::milliseconds(command.args.get<uint64_t>("delayMs"));
  Host& host = command.host;
  auto job = host.runtime().blocking([&host, count, delay] {
    for (uint64_t i = 0; i < count; ++i) {
      std::this_thread::sleep_for(delay);
      host.emit("test-progress", ordered_json{{"index", i}});
    }
    return count;
  });
  command.responder.ok(job.get());
}
#endif

}  // namespace brumlet
