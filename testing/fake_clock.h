// A monotonic clock that moves only when the test says so.
#pragma once

#include <chrono>

#include "kit/progress.h"

namespace brumlet::testing {

class FakeClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

}  // namespace brumlet::testing
