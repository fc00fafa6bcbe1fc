// Progress events, the clock behind their throttle, and the cancellation flag.
// Jobs offer payloads; the throttle drops those that come within 80 ms of the
// last one sent. Emission failures never fail a job.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brumlet {

using ordered_json = nlohmann::ordered_json;

// The one flag that scans and cleans read at their checkpoints.
using CancelFlag = std::atomic<bool>;

inline bool cancelled(const CancelFlag& flag) {
  return flag.load(std::memory_order_relaxed);
}

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event to the page; false when it could not be sent.
  virtual bool emit(std::string_view name, const ordered_json& payload) = 0;
};

// A sink that drops everything (the scheduled scan has no page to tell).
class NullSink final : public EventSink {
 public:
  bool emit(std::string_view, const ordered_json&) override { return true; }
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  static const SteadyClock& instance();
};

inline constexpr std::chrono::milliseconds kProgressInterval{80};

// Lets a call through when at least the interval has passed since the last
// one let through. The last time starts one second before construction, so
// the first call always passes.
class Throttle {
 public:
  explicit Throttle(const MonotonicClock& clock,
                    std::chrono::nanoseconds interval = kProgressInterval)
      : clock_(clock), interval_(interval), last_(clock.now() - std::chrono::seconds(1)) {}

  bool ready() {
    const auto now = clock_.now();
    if (now - last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  const MonotonicClock& clock_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds last_;
};

// One job's event stream: throttled offers and unthrottled final events.
class ProgressEmitter {
 public:
  ProgressEmitter(EventSink& sink, std::string_view event,
                  const MonotonicClock& clock = SteadyClock::instance())
      : sink_(sink), event_(event), throttle_(clock) {}

  // Sends the payload unless the throttle drops it. Builds it only when sent.
  template <class MakePayload>
  void offer(MakePayload&& make) {
    if (throttle_.ready()) sink_.emit(event_, make());
  }
  void emit_now(const ordered_json& payload) { sink_.emit(event_, payload); }

 private:
  EventSink& sink_;
  std::string_view event_;
  Throttle throttle_;
};

}  // namespace brumlet
