#include "src/app/setup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "kit/files.h"
#include "kit/paths.h"
#include "kit/places.h"

#include "src/app/app_state.h"
#include "src/app/window_events.h"
#include "src/auth/secret_store.h"
#include "src/auth/session.h"
#include "src/commands/app_commands.h"
#include "src/host.h"
#include "src/reports.h"
#include "src/scheduler.h"
#include "src/settings.h"
#include "src/telemetry.h"

namespace brumlet {
namespace {

// The data folder's files that are written by replace, each as its writer
// treats a link in its place.
struct ReplacedFile {
  std::string_view name;
  Links links;
};
constexpr ReplacedFile kReplacedDataFiles[] = {
    {"settings.json", Links::Follow}, {"lifetime.json", Links::Follow},
    {"session.json", Links::Refuse},  {"session.token", Links::Refuse},
    {"device-id", Links::Refuse},     {"pending-signin.json", Links::Refuse},
    {"last-scan", Links::Refuse}};

// Older than this, a sibling is no save in progress but a killed one's.
constexpr std::chrono::hours kStaleSiblingAge{1};

}  // namespace

Result<std::string> draw_client_id() {
  return random_hex(16);
}

Result<void> join_test_keyring() {
#if BRUMLET_TEST_HOOKS
  // Root's user keyring outlives every run; a test run keeps to its own.
  if (const char* kind = test_env("BRUMLET_TEST_SECRET_STORE");
      kind != nullptr && std::string_view(kind) == "session") {
    if (auto joined = join_fresh_session_keyring(); !joined) {
      return fail("cannot join a session keyring of its own: " + joined.error());
    }
  }
#endif
  return {};
}

void remove_stale_siblings() {
  const auto dir = data_dir();
  if (!dir) return;
  for (const ReplacedFile& file : kReplacedDataFiles)
    remove_stale_siblings_of(join_path(*dir, file.name), kStaleSiblingAge, file.links);
}

Result<void> setup_core(Host& host) {
  remove_stale_siblings();
  auto state = std::make_shared<AppState>();
  state->http = HttpClient::shared();
  telemetry_enabled_flag().store(load_settings().telemetry_enabled, std::memory_order_relaxed);
  auto client_id = draw_client_id();
  if (!client_id) return fail(std::move(client_id).error());
  TelemetryClient telemetry{state->http, std::move(*client_id)};
  send_telemetry_event(telemetry, "app_started", {{"os", "linux"}});
  state->telemetry.set(std::move(telemetry));
  // The uninstall preparation and the scheduled scan reach the session store
  // and the account service through these two.
  set_local_sign_out([] {
    sign_out_locally();
    return !read_refresh_token().has_value();
  });
  set_schedule_problem_sender(
      [&runtime = host.runtime(), http = state->http](std::string_view problem) {
        start_status_report(runtime, http, true, false, std::string(problem));
      });
  host.register_state(std::move(state));
  return {};
}

Result<void> setup_app(Host& host, const std::function<void(Host&)>& start_scheduler_thread) {
  if (auto core = setup_core(host); !core) return core;
  if (auto tray = host.make_tray(tray_spec(host)); !tray) return tray;
  try {
    start_scheduler_thread(host);
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

Result<void> setup_app(Host& host) {
  return setup_app(host, [](Host& h) {
    // One scheduler for the life of the process, however often setup runs.
    static std::once_flag started;
    std::call_once(started, [&h] { start_scheduler(h); });
  });
}

Result<std::shared_ptr<AppState>> app_state(const Host& host, std::string_view command) {
  auto state = host.registered_state();
  if (!state) {
    return fail(
        fmt::format("state not registered: command `{}` needs the application state", command));
  }
  return state;
}

// Both under the one lock, so a clear cannot slip between a later cancel's
// record and its store.
void cancel_calls_before(AppState& state, uint64_t arrival) {
  state.cancelled_at.locked([&](uint64_t& at) {
    at = std::max(at, arrival);
    state.cancel->store(true, std::memory_order_relaxed);
  });
}

void clear_cancel_for(AppState& state, uint64_t arrival) {
  state.cancelled_at.locked([&](const uint64_t& at) {
    if (at < arrival) state.cancel->store(false, std::memory_order_relaxed);
  });
}

}  // namespace brumlet
