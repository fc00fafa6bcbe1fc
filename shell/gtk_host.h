// The window's side of Host. The page channel, notifications and the opener
// join it as they are built; until then events have nowhere to go.
#pragma once

#include <atomic>

#include "src/host.h"

namespace brumlet {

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

 private:
  std::atomic<int> exit_code_{0};
};

}  // namespace brumlet
