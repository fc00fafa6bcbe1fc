/*
 * Checks that the run time starts a thread for work that finds none idle, and that wait_idle
 * covers tasks, jobs and the work they start. The tests use the shared run time and capture locals
 * by reference, so wait_idle must return before those locals go.
 */
#include "src/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace brumlet {
namespace {

// Every party waits until all have arrived, or gives up after `limit`.
class Meeting {
 public:
  explicit Meeting(int parties) : left_(parties) {}
  bool arrive_and_wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The last to arrive wakes the others and finds its own condition already true.
    if (--left_ == 0) all_.notify_all();
    return all_.wait_for(lock, limit, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

TEST(Runtime, BlockingJobsAndTasksEachGetAThreadWhenNoneIsIdle) {
  Runtime& rt = Runtime::shared();
  for (const bool blocking : {true, false}) {
    // All four must be waiting at once. With only three threads, one wait would run out after 20
    // seconds and add 0, leaving `met` below 4.
    Meeting meeting(4);
    std::atomic<int> met{0};
    for (int i = 0; i < 4; ++i) {
      auto work = [&] { met += meeting.arrive_and_wait(std::chrono::seconds(20)) ? 1 : 0; };
      blocking ? rt.spawn_blocking(work) : rt.spawn_task(work);
    }
    rt.wait_idle();
    EXPECT_EQ(met.load(), 4) << (blocking ? "jobs" : "tasks") << " did not run side by side";
  }
}

TEST(Runtime, ATaskAwaitsItsJobAndWaitIdleCoversBoth) {
  Runtime& rt = Runtime::shared();
  std::atomic<int> result{0};
  std::atomic<bool> failed{false};
  rt.spawn_task([&] {
    result = rt.blocking([] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 return 42;
               }).get();
    try {
      rt.blocking([]() -> int { throw std::runtime_error("job failed"); }).get();
    } catch (const std::runtime_error& e) {
      failed = std::string(e.what()) == "job failed";
    }
    // Background work started by the task counts until it is done too.
    rt.spawn_task([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      result += 1;
    });
  });
  rt.wait_idle();
  // The job's 42 plus the 1 from the nested task.
  EXPECT_EQ(result.load(), 43);
  EXPECT_TRUE(failed.load());
}

}  // namespace
}  // namespace brumlet
