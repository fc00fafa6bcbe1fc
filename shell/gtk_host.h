// The window's side of Host. Events go to the page through the bridge;
// notifications and the opener join it as they are built.
#pragma once

#include <atomic>

#include "src/host.h"

namespace brumlet {

class Bridge;

class GtkHost final : public Host {
 public:
  bool emit(std::string_view event, const ordered_json& payload) override;
  Result<void> set_launch_at_login(bool enabled) override;
  Result<void> open_target(std::string_view target) override;
  void notify(std::string_view title, std::string_view body) override;
  // Any thread: the loop is left from the main thread.
  void exit_app(int code) override;
  Runtime& runtime() override;

  int exit_code() const { return exit_code_.load(); }
  // Main thread, once the window's view has its bridge.
  void set_bridge(Bridge* bridge) { bridge_.store(bridge); }

 private:
  std::atomic<int> exit_code_{0};
  std::atomic<Bridge*> bridge_{nullptr};
};

}  // namespace brumlet
