// A host that does nothing and has no window: the base of test hosts that
// only watch the events a command sends.
#pragma once

#include <string_view>

#include "src/host.h"
#include "src/runtime.h"

namespace brumlet::testing {

class StubHost : public Host {
 public:
  Result<void> set_launch_at_login(bool) override { return {}; }
  Result<void> open_target(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  void exit_app(int) override {}
  Runtime& runtime() override { return Runtime::shared(); }
  bool has_window(std::string_view) override { return false; }
  Result<void> window_action(std::string_view, WindowAction) override { return fail("no window"); }
  Result<void> make_tray(TraySpec) override { return {}; }
  bool tray_shown() override { return false; }
};

}  // namespace brumlet::testing
