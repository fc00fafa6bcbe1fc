/*
 * Stands in for the application's shell: what the code under test asks of the host becomes a
 * Record, and the outcome is what the test set beforehand. An action is recorded before its
 * outcome is decided, so a failed one shows up too. Answers take the same path: make_call supplies
 * a responder that records an "answer", add counts it and wakes the waiters, and invoke reads it
 * back from the records. One mutex guards this state, since calls may come from several threads.
 */
#include "testing/fake_host.h"

#include <gtest/gtest.h>

#include <chrono>

#include "src/commands/dispatcher.h"

namespace brumlet::testing {

// Locks mutex_ itself, so a caller must not hold it. The count and the record change under one
// lock, so a waiter that sees the new count also finds the record.
void FakeHost::add(Record record) {
  std::lock_guard lock(mutex_);
  if (record.what == "answer") ++answers_;
  records_.push_back(std::move(record));
  changed_.notify_all();
}

bool FakeHost::emit(std::string_view event, const ordered_json& payload) {
  add({"emit", std::string(event), payload, std::this_thread::get_id()});
  return true;
}

Result<void> FakeHost::set_launch_at_login(bool enabled) {
  add({"set_launch_at_login", {}, enabled, std::this_thread::get_id()});
  // Taken only after add has released the mutex, which is not recursive. The error is not cleared
  // on use, so later calls fail as well.
  std::lock_guard lock(mutex_);
  if (launch_error_) return fail(*launch_error_);
  return {};
}

Result<void> FakeHost::open_target(std::string_view target) {
  add({"open_target", {}, std::string(target), std::this_thread::get_id()});
  std::lock_guard lock(mutex_);
  if (open_error_) return fail(*open_error_);
  return {};
}

void FakeHost::notify(std::string_view title, std::string_view body) {
  add({"notify", std::string(title), std::string(body), std::this_thread::get_id()});
}

void FakeHost::exit_app(int code) {
  add({"exit_app", {}, code, std::this_thread::get_id()});
}

bool FakeHost::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return has_main_window_ && label == "main";
}

Result<void> FakeHost::window_action(std::string_view label, WindowAction action) {
  // Indexed by the enum's value, so the order here must match the order of WindowAction.
  static constexpr const char* kNames[] = {"show", "unminimise", "focus", "hide"};
  add({"window", std::string(label), kNames[static_cast<int>(action)], std::this_thread::get_id()});
  // has_window takes the lock itself and so has to run before the lock below. A missing window is
  // reported ahead of any error the test set.
  if (!has_window(label)) return fail("no window " + std::string(label));
  std::lock_guard lock(mutex_);
  if (window_error_) return fail(*window_error_);
  return {};
}

Result<void> FakeHost::make_tray(TraySpec spec) {
  ordered_json menu = ordered_json::array();
  for (const auto& entry : spec.menu) {
    menu.push_back(ordered_json{{"id", entry.id}, {"text", entry.text}});
  }
  // Recorded while spec is still whole, as it is moved into tray_ afterwards. stateRegistered
  // keeps what registered_state() gave at this moment, which a later look could not tell.
  add({"make_tray", spec.id,
       ordered_json{{"id", spec.id},
                    {"title", spec.title},
                    {"menu", std::move(menu)},
                    {"stateRegistered", registered_state() != nullptr}},
       std::this_thread::get_id()});
  std::lock_guard lock(mutex_);
  tray_ = std::move(spec);
  return {};
}

bool FakeHost::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_.has_value() && tray_shown_;
}

void FakeHost::set_has_main_window(bool has) {
  std::lock_guard lock(mutex_);
  has_main_window_ = has;
}

void FakeHost::fail_window_actions(std::string text) {
  std::lock_guard lock(mutex_);
  window_error_ = std::move(text);
}

void FakeHost::set_tray_shown(bool shown) {
  std::lock_guard lock(mutex_);
  tray_shown_ = shown;
}

void FakeHost::click_tray(std::string_view entry_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_ || !tray_->on_menu) {
      ADD_FAILURE() << "no tray to click";
      return;
    }
    // Copied out so that it runs without the lock: a handler that calls back into this host would
    // otherwise deadlock.
    handler = tray_->on_menu;
  }
  handler(entry_id);
}

void FakeHost::fail_launch_at_login(std::string text) {
  std::lock_guard lock(mutex_);
  launch_error_ = std::move(text);
}

void FakeHost::fail_open_target(std::string text) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(text);
}

PageCall FakeHost::make_call(std::string command, std::string args_json) {
  // The responder needs its own copy, because command is moved into the call. It also keeps this,
  // so the host must outlive the calls it made.
  std::string name = command;
  return PageCall{std::move(command), std::move(args_json), Responder([this, name](Answer a) {
                    add({"answer", name, ordered_json{{"ok", a.ok}, {"body", a.body}},
                         std::this_thread::get_id()});
                  })};
}

Answer FakeHost::invoke(std::string command, std::string args_json) {
  size_t before;
  {
    std::lock_guard lock(mutex_);
    // Read before dispatching, so an answer that arrives before the wait begins still counts: with
    // 3 recorded, the wait is for the 4th.
    before = answers_;
  }
  PageCall call = make_call(command, std::move(args_json));
  // When the dispatcher does not take the call, the answer is given here through the call's own
  // responder, and there is nothing to wait for.
  if (!invoke_dispatch(*this, call)) {
    Answer a{false, not_found_text(command)};
    call.responder.error(a.body);
    return a;
  }
  wait_for_answers(before + 1);
  std::lock_guard lock(mutex_);
  // Goes from the newest record back, so that earlier answers to the same command are passed over.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->what == "answer" && it->name == command) {
      return {it->detail["ok"].get<bool>(), it->detail["body"].get<std::string>()};
    }
  }
  return {false, "no answer recorded"};
}

void FakeHost::wait_for_answers(size_t count) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so answers already there return at once. A timeout
  // marks the test as failed but does not throw, and the caller carries on.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_ >= count; })) {
    ADD_FAILURE() << "waited 30 s for " << count << " answers, have " << answers_;
  }
}

std::vector<FakeHost::Record> FakeHost::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<FakeHost::Record> FakeHost::records(std::string_view what) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.what == what) out.push_back(r);
  }
  return out;
}

}  // namespace brumlet::testing
