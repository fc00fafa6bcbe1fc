// The one shared state of the process: made by setup, registered with the
// host and never replaced. Each guarded field has its own lock, held only to
// copy or replace the value, so no code ever holds two of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/progress.h"
#include "kit/result.h"
#include "src/auth/pending_sign_in.h"
#include "src/net/http.h"
#include "src/telemetry.h"

namespace brumlet {

class Host;

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock; `f` must not block.
  template <class F>
  void with(F&& f) const {
    std::lock_guard lock(mutex_);
    f(value_);
  }
  // Runs `f` on the value under the lock and may change it; for a
  // compare-and-replace, or file work that must not interleave with other
  // users of the value. `f` must not block on the network.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  // One flag for every scan and clean the page starts; jobs get a handle.
  // The page's calls set and clear it through cancel_calls_before and
  // clear_cancel_for.
  std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>(false);
  // The arrival (Command::arrival) of the latest cancel_scan.
  Guarded<uint64_t> cancelled_at;
  // The shared HTTPS client; commands and reports take their own handle.
  HttpClient http;
  Guarded<std::optional<std::string>> duplicates_root;
  Guarded<std::optional<std::string>> large_files_root;
  Guarded<std::optional<TelemetryClient>> telemetry;
  // The device sign-in started last, kept until it ends.
  Guarded<std::optional<PendingSignIn>> pending_sign_in;
};

// cancel_scan, which arrived `arrival`-th: stops every scan and clean asked
// for before it.
void cancel_calls_before(AppState& state, uint64_t arrival);
// A scan or clean about to start its job: clears the flag unless a
// cancel_scan arrived after this call did. The call's task may start after
// that cancel has run, so the flag alone cannot tell.
void clear_cancel_for(AppState& state, uint64_t arrival);

// The registered state, or the error text naming the command.
Result<std::shared_ptr<AppState>> app_state(const Host& host, std::string_view command);

}  // namespace brumlet
