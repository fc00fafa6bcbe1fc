// brumlet-headless: runs commands without a window, one JSON object per line
// on standard input, and prints each command's events and then its reply or
// error, one compact JSON object per line. Commands go through the real
// dispatcher with a host that prints what the window would do, except the
// driver's own verb, engine:clean_files_job. A test and benchmark driver.
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/autostart.h"
#include "src/commands/dispatcher.h"
#include "src/opener.h"
#include "tools/brumlet-headless/request.h"
#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {
namespace {

void print_text(const std::string& text) {
  static auto* out = new std::mutex();  // never destroyed
  std::lock_guard lock(*out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_line(const ordered_json& line) {
  print_text(line.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// Prints events as they come and the host calls that have no window to act
// on; sets the current command's cancellation flag after the requested
// number of events.
class DriverHost final : public Host {
 public:
  bool emit(std::string_view name, const ordered_json& payload) override {
    ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    print_line(line);
    std::lock_guard lock(mutex_);
    if (cancel_after_ > 0 && ++events_ >= cancel_after_ && cancel_ != nullptr) cancel_->store(true);
    return true;
  }

  Result<void> set_launch_at_login(bool enabled) override {
    print_host("set_launch_at_login", {{"enabled", enabled}});
    auto done = enabled ? enable_launch_at_login() : disable_launch_at_login();
    if (!done) return fail(engine_error_display(done.error()));
    return {};
  }
  Result<void> open_target(std::string_view target) override {
    print_host("open_target", {{"target", std::string(target)}});
    return open_with_default_handler(target);
  }
  void notify(std::string_view title, std::string_view body) override {
    print_host("notify", {{"title", std::string(title)}, {"body", std::string(body)}});
  }
  void exit_app(int code) override { print_host("exit_app", {{"code", code}}); }
  Runtime& runtime() override { return Runtime::shared(); }
  bool has_window(std::string_view) override { return false; }
  Result<void> window_action(std::string_view label, WindowAction action) override {
    static constexpr const char* kNames[] = {"show", "unminimise", "focus", "hide"};
    print_host("window_action",
               {{"label", std::string(label)}, {"action", kNames[static_cast<int>(action)]}});
    return fail("no window");
  }
  Result<void> make_tray(TraySpec spec) override {
    ordered_json menu = ordered_json::array();
    for (const auto& entry : spec.menu) {
      menu.push_back(ordered_json{{"id", entry.id}, {"text", entry.text}});
    }
    print_host("make_tray", {{"id", spec.id}, {"title", spec.title}, {"menu", std::move(menu)}});
    return {};
  }
  bool tray_shown() override { return false; }

  // The flag that the next command's events count towards.
  void start_command(CancelFlag* cancel, uint64_t cancel_after) {
    std::lock_guard lock(mutex_);
    cancel_ = cancel;
    cancel_after_ = cancel_after;
    events_ = 0;
  }

 private:
  static void print_host(std::string_view call, ordered_json args) {
    ordered_json line;
    line["host"] = call;
    line["args"] = std::move(args);
    print_line(line);
  }

  std::mutex mutex_;
  CancelFlag* cancel_ = nullptr;
  uint64_t cancel_after_ = 0;
  uint64_t events_ = 0;
};

// The one answer of one call, awaited by the reading thread.
class AnswerSlot {
 public:
  void put(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
    ready_.notify_all();
  }
  Answer take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return answer_.has_value(); });
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Answer> answer_;
};

Answer run_clean_verb(DriverHost& host, const Request& request) {
  static const ordered_json kNoArgs = ordered_json::object();
  ordered_json args = kNoArgs;
  if (!request.args.empty()) {
    auto parsed = parse_strict_json(request.args);
    if (!parsed) return {false, "invalid request: " + parsed.error()};
    args = std::move(*parsed);
  }
  CancelFlag cancel{false};
  host.start_command(&cancel, request.cancel_after_events);
  auto outcome = clean_files_verb(args, host, cancel);
  host.start_command(nullptr, 0);  // the flag goes with this frame
  if (!outcome) return {false, outcome.error()};
  return {true, outcome->dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
}

Answer run_dispatched(DriverHost& host, const Request& request) {
  auto state = host.registered_state();
  host.start_command(state->cancel.get(), request.cancel_after_events);
  auto slot = std::make_shared<AnswerSlot>();
  PageCall call{request.cmd, request.args,
                Responder([slot](Answer a) { slot->put(std::move(a)); })};
  if (!invoke_dispatch(host, call)) return {false, not_found_text(request.cmd)};
  return slot->take();
}

Answer run_request(DriverHost& host, const Request& request) {
  Answer answer = request.cmd == kCleanFilesVerb ? run_clean_verb(host, request)
                                                 : run_dispatched(host, request);
  if (request.wait_idle) host.runtime().wait_idle();
  return answer;
}

// Walks and removals budget half the soft limit for their folders; the
// more they may hold, the less of a deep tree they open again by name.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int run() {
  if (auto joined = join_test_keyring(); !joined) {
    std::fprintf(stderr, "brumlet-headless: %s\n", joined.error().c_str());
    return 1;
  }
  raise_descriptor_limit();
  static auto* host = new DriverHost();  // never destroyed: tasks may still use it at exit
  if (auto ready = setup_core(*host); !ready) {
    std::fprintf(stderr, "brumlet-headless: %s\n", ready.error().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = parse_request(line);
    Answer answer = request ? run_request(*host, *request) : Answer{false, request.error()};
    if (answer.ok) {
      print_text("{\"reply\":" + answer.body + "}");
    } else {
      print_line(ordered_json{{"error", answer.body}});
    }
  }
  return 0;
}

}  // namespace brumlet::headless

int main() {
  const int code = brumlet::headless::run();
  std::fflush(stdout);
  std::_Exit(code);
}
