// The wall clock and the sleeper behind the scheduled scan, injectable so a
// test can run its cycles without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace brumlet {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Whole Unix seconds; 0 when the clock reads before 1970.
  virtual uint64_t unix_now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  uint64_t unix_now() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
  }
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::seconds duration) = 0;
};

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::seconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace brumlet
