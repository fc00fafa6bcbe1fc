/*
 * Drives DropTracker directly, without GTK signals, and compares the exact JSON texts that reach a
 * fake host. Each test makes its own host and tracker, plays one drag, and then lets the main loop
 * run so that a queued leave is decided before the events are read.
 */
#include "shell/drag_drop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_host.h"

namespace brumlet {
namespace {

// Draining the default main context runs the tracker's idle callback, so call this while the
// tracker is still alive.
std::vector<std::string> drag_events(const testing::FakeHost& host) {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::vector<std::string> out;
  for (const auto& r : host.records("emit")) {
    EXPECT_EQ(r.name, "shell:drag-drop");
    out.push_back(r.detail.dump());
  }
  return out;
}

// The web address has to vanish from the paths, which is why the expected texts list one folder.
const std::vector<std::string> kUris{"file:///home/u/Photos", "https://example.com/"};
const std::string kEnter = R"({"type":"enter","paths":["/home/u/Photos"]})";
const std::string kDrop = R"({"type":"drop","paths":["/home/u/Photos"]})";
const std::string kOver = R"({"type":"over"})";
const std::string kLeave = R"({"type":"leave"})";

TEST(DropTracker, EnterWaitsForThePathsThenOverAndLeave) {
  testing::FakeHost host;
  DropTracker tracker(host);
  // Only the address matters, as the drag's identity; the value is not read.
  int drag;
  tracker.motion(&drag);
  tracker.data(&drag, kUris);
  tracker.motion(&drag);
  tracker.leave(&drag);
  // The first motion adds no event, since the paths had not arrived yet.
  EXPECT_EQ(drag_events(host), (std::vector<std::string>{kEnter, kOver, kLeave}));
}

// GTK sends a leave right before each drop: that one is no leave.
TEST(DropTracker, TheLeaveBeforeADropIsNotSentAndLateSignalsAreIgnored) {
  testing::FakeHost host;
  DropTracker tracker(host);
  int drag;
  tracker.motion(&drag);
  tracker.data(&drag, kUris);
  tracker.leave(&drag);
  tracker.drop(&drag);
  // finished_ already names this drag, so neither its new path nor the motion gets through.
  tracker.data(&drag, {"file:///late"});
  tracker.motion(&drag);
  EXPECT_EQ(drag_events(host), (std::vector<std::string>{kEnter, kDrop}));
}

TEST(DropTracker, ADragThatNeverDeliveredPathsSendsNothing) {
  testing::FakeHost host;
  DropTracker tracker(host);
  int drag;
  tracker.motion(&drag);
  tracker.motion(&drag);
  tracker.leave(&drag);
  EXPECT_EQ(drag_events(host), std::vector<std::string>{});
}

}  // namespace
}  // namespace brumlet
