// Clocks that move only when the test says so, and a sleeper that moves the
// wall clock instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "kit/clock.h"
#include "kit/progress.h"

namespace brumlet::testing {

class FakeClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

// Moves 100 ms each time it is read: every throttle passes, so every offered
// event is sent and its order shows.
class TickingClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return now_ += std::chrono::milliseconds(100); }

 private:
  mutable std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(uint64_t now = 1'700'000'000) : now_(now) {}
  uint64_t unix_now() const override { return now_; }
  void set(uint64_t now) { now_ = now; }
  void advance(uint64_t seconds) { now_ += seconds; }

 private:
  uint64_t now_;
};

// Records each sleep and advances the wall clock by it. After `limit` sleeps
// it throws Stop, the only way out of a loop that never returns.
class FakeSleeper final : public Sleeper {
 public:
  struct Stop {};

  FakeSleeper(FakeWallClock& clock, size_t limit) : clock_(clock), limit_(limit) {}
  void sleep_for(std::chrono::seconds duration) override {
    slept.push_back(duration);
    clock_.advance(static_cast<uint64_t>(duration.count()));
    if (slept.size() >= limit_) throw Stop{};
  }

  std::vector<std::chrono::seconds> slept;

 private:
  FakeWallClock& clock_;
  size_t limit_;
};

}  // namespace brumlet::testing
