// The window's side of Host: events through the bridge, the window "main",
// the tray, desktop notifications and the desktop's opener.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <optional>

#include "shell/context.h"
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
  bool has_window(std::string_view label) override;
  Result<void> window_action(std::string_view label, WindowAction action) override;
  Result<void> make_tray(TraySpec spec) override;
  bool tray_shown() override;

  int exit_code() const { return exit_code_.load(); }
  // Main thread, once the window's view has its bridge.
  void set_bridge(Bridge* bridge) { bridge_.store(bridge); }
  // Main thread, before setup: the window "main" and the tray's icon.
  void set_main_window(GtkWindow* window, std::optional<WindowIcon> icon);

 private:
  std::atomic<int> exit_code_{0};
  std::atomic<Bridge*> bridge_{nullptr};
  GtkWindow* main_ = nullptr;
  std::optional<WindowIcon> icon_;
};

}  // namespace brumlet
