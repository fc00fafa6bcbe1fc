// A host without a window: records every call in order (events, answers,
// launch-at-login, opener, notifications, exit) with the thread that made it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/commands/call.h"
#include "src/host.h"

namespace brumlet::testing {

class FakeHost final : public Host {
 public:
  struct Record {
    // "emit", "answer", "set_launch_at_login", "open_target", "notify", "exit_app",
    // "window" (name: label, detail: "show", "unminimise", "focus" or "hide"),
    // "make_tray" (detail: id, title, menu, stateRegistered)
    std::string what;
    std::string name;  // the event's name, the answered call's command, ...
    ordered_json detail;
    std::thread::id thread;
  };

  bool emit(std::string_view event, const ordered_json& payload) override;
  Result<void> set_launch_at_login(bool enabled) override;
  Result<void> open_target(std::string_view target) override;
  void notify(std::string_view title, std::string_view body) override;
  void exit_app(int code) override;
  Runtime& runtime() override { return Runtime::shared(); }
  bool has_window(std::string_view label) override;
  Result<void> window_action(std::string_view label, WindowAction action) override;
  Result<void> make_tray(TraySpec spec) override;
  bool tray_shown() override;

  // Whether "main" exists (it does by default).
  void set_has_main_window(bool has);
  // Window actions fail with this text from now on.
  void fail_window_actions(std::string text);
  // Whether a tray is on screen once made (it is by default).
  void set_tray_shown(bool shown);
  // Chooses a menu entry of the tray made last, as a click would.
  void click_tray(std::string_view entry_id);

  // The next launch-at-login calls fail with this text.
  void fail_launch_at_login(std::string text);
  // The next opener calls fail with this text.
  void fail_open_target(std::string text);

  // A call whose answer is recorded as "answer" (detail: ok, body).
  PageCall make_call(std::string command, std::string args_json = "");
  // Dispatches and waits for the answer; an unrecognised name gets the
  // shell's "Command {} not found".
  Answer invoke(std::string command, std::string args_json = "");
  // Waits until `count` answers have been recorded (fails the test after 30 s).
  void wait_for_answers(size_t count);

  std::vector<Record> records() const;
  std::vector<Record> records(std::string_view what) const;

 private:
  void add(Record record);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  size_t answers_ = 0;
  std::optional<std::string> launch_error_;
  std::optional<std::string> open_error_;
  std::optional<std::string> window_error_;
  bool has_main_window_ = true;
  bool tray_shown_ = true;
  std::optional<TraySpec> tray_;
};

}  // namespace brumlet::testing
