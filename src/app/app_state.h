// The one shared state of the process: made by setup, registered with the
// host and never replaced. Each guarded field has its own lock, held only to
// copy or replace the value, so no code ever holds two of them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/progress.h"
#include "kit/result.h"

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

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The analytics sender's state; the sender adds its HTTP handle.
struct TelemetryClient {
  std::string client_id;  // 32 lower-case hex digits, new at every start
};

struct AppState {
  // One flag for every scan and clean the page starts; jobs get a handle.
  std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>(false);
  Guarded<std::optional<std::string>> duplicates_root;
  Guarded<std::optional<std::string>> large_files_root;
  Guarded<std::optional<TelemetryClient>> telemetry;
};

// The registered state, or the error text naming the command.
Result<std::shared_ptr<AppState>> app_state(const Host& host, std::string_view command);

}  // namespace brumlet
