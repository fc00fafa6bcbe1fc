// The one interface through which the core reaches the shell (the window's
// GtkHost, the driver's recording host, the tests' FakeHost). Every method
// may be called from any thread unless it says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.h"
#include "kit/progress.h"
#include "kit/result.h"
#include "src/runtime.h"

namespace brumlet {

struct AppState;

enum class WindowAction { Show, Unminimise, Focus, Hide };

// One menu entry of the tray; an empty id is a separator.
struct TrayEntry {
  std::string id;
  std::string text;
};

// The tray icon; the host shows the configuration's default window icon
// with it when there is one.
struct TraySpec {
  std::string id;
  std::string title;
  std::vector<TrayEntry> menu;
  // Called on the main thread with the chosen entry's id.
  std::function<void(std::string_view id)> on_menu;
};

class Host : public EventSink {
 public:
  // Sends a named event to the page, queued behind earlier events and
  // replies. False when it could not be sent (callers ignore that).
  bool emit(std::string_view event, const ordered_json& payload) override = 0;

  // Writes or removes the launch-at-login entry.
  virtual Result<void> set_launch_at_login(bool enabled) = 0;

  // Hands one target (address, folder or command text) to the desktop's
  // default handler, detached.
  virtual Result<void> open_target(std::string_view target) = 0;

  // A desktop notification; failures are dropped.
  virtual void notify(std::string_view title, std::string_view body) = 0;

  // Ends the application with the exit code once the loop returns.
  virtual void exit_app(int code) = 0;

  virtual Runtime& runtime() = 0;

  // Main thread. Whether the window with this label exists.
  virtual bool has_window(std::string_view label) = 0;
  // Main thread. May fail (no such window); callers ignore that.
  virtual Result<void> window_action(std::string_view label, WindowAction action) = 0;

  // Main thread, once. Without an indicator library there is no tray and
  // this still succeeds; it fails only when the menu or icon cannot be made.
  virtual Result<void> make_tray(TraySpec spec) = 0;
  // Main thread. Whether a tray icon is on screen now, so a hidden window
  // could come back.
  virtual bool tray_shown() = 0;

  // The state registry. The first registration stays; a later one is
  // dropped and answers false.
  bool register_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(registry_mutex_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }
  std::shared_ptr<AppState> registered_state() const {
    std::lock_guard lock(registry_mutex_);
    return state_;
  }

 private:
  mutable std::mutex registry_mutex_;
  std::shared_ptr<AppState> state_;
};

}  // namespace brumlet
