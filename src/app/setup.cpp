#include "src/app/setup.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "src/app/app_state.h"
#include "src/host.h"
#include "src/settings.h"

namespace brumlet {

Result<std::string> draw_client_id() {
  unsigned char bytes[16];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("OS random number generator unavailable");
    have += static_cast<size_t>(n);
  }
  std::string id;
  for (const unsigned char b : bytes)
    id += fmt::format("{:02x}", b);
  return id;
}

Result<void> setup_core(Host& host) {
  auto state = std::make_shared<AppState>();
  telemetry_enabled_flag().store(load_settings().telemetry_enabled, std::memory_order_relaxed);
  auto client_id = draw_client_id();
  if (!client_id) return fail(std::move(client_id).error());
  state->telemetry.set(TelemetryClient{std::move(*client_id)});
  host.register_state(std::move(state));
  return {};
}

Result<std::shared_ptr<AppState>> app_state(const Host& host, std::string_view command) {
  auto state = host.registered_state();
  if (!state) {
    return fail(
        fmt::format("state not registered: command `{}` needs the application state", command));
  }
  return state;
}

}  // namespace brumlet
