/*
 * Drives the throttle and the emitter built on it with a hand-advanced clock, so both sides of the
 * 80 ms limit are checked exactly and without waiting.
 */
#include "kit/progress.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/recording_sink.h"

namespace brumlet {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, FirstPassesThen80MsApart) {
  testing::FakeClock clock;
  Throttle throttle(clock);
  EXPECT_TRUE(throttle.ready());  // the last time starts a second back
  clock.advance(79ms);
  EXPECT_FALSE(throttle.ready());
  // The refused call at 79 ms left the last time alone, so 1 ms more completes the interval.
  clock.advance(1ms);
  EXPECT_TRUE(throttle.ready());
  clock.advance(79'999'999ns);
  EXPECT_FALSE(throttle.ready());
  clock.advance(1ns);
  EXPECT_TRUE(throttle.ready());
}

TEST(ProgressEmitter, OffersAreThrottledAndFinalEventsAreNot) {
  testing::FakeClock clock;
  testing::RecordingSink sink;
  sink.refuse();  // a failed emission changes nothing
  ProgressEmitter emitter(sink, "scan-progress", clock);
  int built = 0;
  auto payload = [&] {
    ++built;
    return ordered_json{{"percent", built}};
  };
  emitter.offer(payload);
  clock.advance(10ms);
  emitter.offer(payload);  // dropped, and never built
  // Sent although only 10 ms have passed: emit_now does not ask the throttle.
  emitter.emit_now({{"percent", 100}});
  const auto events = sink.events();
  // The first offer and the final event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(events[0].name, "scan-progress");
  EXPECT_EQ(events[1].payload["percent"], 100);
}

}  // namespace
}  // namespace brumlet
