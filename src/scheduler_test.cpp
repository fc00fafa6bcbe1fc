/*
 * Drives the scheduled scan in a temporary tree with a fake host, clock and sleeper. A cycle test
 * writes settings.json and the marker, runs one cycle with a scan that counts its runs and moves
 * the clock, then compares the reports, the host's records and the marker's text. Reports come
 * from background tasks, so they are read through a helper that waits for the runtime first. The
 * last tests use the real junk scan and the real detached thread, the latter in a forked child.
 */
#include "src/scheduler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kit/files.h"
#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/runtime.h"
#include "src/settings.h"
#include "testing/fake_clock.h"
#include "testing/fake_host.h"
#include "testing/fake_program.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using testing::FakeHost;
using testing::FakeSleeper;
using testing::FakeWallClock;

constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kHour = 3600;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The unit is picked from the byte count before any rounding, so 2^30 - 1 bytes reads "1024 MB"
// and one byte more reads "1.0 GB". Ties go to the even digit in both units: 1.5 MB becomes 2 and
// 1.25 GB becomes 1.2. The largest value prints as 2^34 GB.
TEST(SizeText, BinaryUnitsAndTiesToEven) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 MB"},
      {524'288, "0 MB"},  // half of 2^20: the tie goes to 0
      {1'572'864, "2 MB"},
      {536'870'912, "512 MB"},
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.0 GB"},
      {1'342'177'280, "1.2 GB"},  // 1.25 GiB
      {2'147'483'648, "2.0 GB"},
      {14'388'140'851, "13.4 GB"},
      {kMax, "17179869184.0 GB"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(size_text(bytes), text) << bytes;
  EXPECT_EQ(clutter_body(2'147'483'648),
            "Brumlet found 2.0 GB that could be cleaned up. Open the app to review it.");
}

TEST(LastScanMarker, Parsing) {
  // The two long numbers sit on the edge of 64 bits: 2^64 - 1 is kept, 2^64 gives 0 rather than
  // wrapping. The last literal is split in two because a hex escape takes every hex digit that
  // follows, so "\xff12" would be one oversized character.
  const std::pair<std::string, uint64_t> cases[] = {
      {"1700000000", 1'700'000'000},
      {"  1700000000\n", 1'700'000'000},
      {"\u00a01700000000\u2003", 1'700'000'000},  // Unicode white space
      {"+42", 42},
      {"18446744073709551615", kMax},
      {"", 0},
      {" \n", 0},
      {"+", 0},
      {"++1", 0},
      {"-1", 0},
      {"12a3", 0},
      {"1 2", 0},
      {"18446744073709551616", 0},
      {"123456789012345678901", 0},
      {"\xff"
       "12",
       0},
  };
  for (const auto& [text, value] : cases)
    EXPECT_EQ(parse_last_scan(text), value) << text;
}

// Fixture that owns everything a cycle touches. The sender captures `this`, so no report task may
// outlive the fixture.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.path("home"));
    env.set("XDG_CONFIG_HOME", tree.path("config"));
    // Takes the place of the account client and only records. It is called from a background task,
    // hence the lock around `reports`.
    set_schedule_problem_sender([this](std::string_view problem) {
      std::lock_guard lock(mutex);
      reports.emplace_back(problem);
    });
  }
  void TearDown() override {
    // Waits for report tasks still under way before the sender is dropped and the members they
    // write to are destroyed.
    Runtime::shared().wait_idle();
    set_schedule_problem_sender(nullptr);
  }

  // Saves a whole settings file for the next cycle to read. The default threshold of 0 makes any
  // total notify, even 0. A failed ASSERT leaves only this helper, not the test that called it.
  void settings(bool enabled, uint64_t interval_hours, bool reminders = true,
                uint64_t threshold = 0) {
    Settings s;
    s.schedule_enabled = enabled;
    s.interval_hours = interval_hours;
    s.reminders = reminders;
    s.threshold_bytes = threshold;
    ASSERT_TRUE(save_settings_file(s).ok());
  }
  // Writes the marker, or removes it for nullopt; a marker that is already absent is fine, so the
  // result of unlink is ignored. Callers run settings() first, whose save makes the data folder.
  void marker(std::optional<uint64_t> last) {
    const std::string path = *last_scan_path();
    if (last) {
      ASSERT_TRUE(replace_file(path, std::to_string(*last), 0644).ok());
    } else {
      ::unlink(path.c_str());
    }
  }
  std::optional<std::string> marker_text() {
    auto text = read_whole_file(*last_scan_path(), 100);
    if (!text) return std::nullopt;
    return *text;
  }
  // A scan that finds `total`, or fails; the clock moves on while it runs.
  ScheduledScan scan_finding(std::optional<uint64_t> total, uint64_t takes = 7) {
    // The clock advances before the result is returned, so the marker's value tells the end of the
    // scan from its start: with the default 7 seconds a scan begun at kNow must leave kNow + 7.
    return [this, total, takes]() -> EngineResult<JunkScanResult> {
      ++scans;
      clock.advance(takes);
      if (!total) return fail(EngineError::cancelled());
      JunkScanResult r;
      r.total_bytes = *total;
      return r;
    };
  }
  // Each report goes out as a background task of its own, so the two of one
  // cycle may arrive in either order.
  std::vector<std::string> reported() {
    // The wait has to come before the lock: the sender needs the same mutex, and waiting with it
    // held would block both sides for good.
    Runtime::shared().wait_idle();
    std::lock_guard lock(mutex);
    std::vector<std::string> sorted = reports;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  testing::TempTree tree{{"home", Dir{}}, {"config", Dir{}}};
  testing::ScopedEnv env;
  FakeHost host;
  FakeWallClock clock{kNow};
  int scans = 0;
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST_F(Schedule, CycleDecisions) {
  struct Case {
    const char* what;
    bool enabled;
    uint64_t interval_hours;
    bool reminders;
    std::optional<uint64_t> last;  // none: no marker
    bool scans;
    std::vector<std::string> reports;
  };
  // Age is now minus the marker; a scan is due from one period and overdue from two. No marker
  // counts as 0, an age of kNow seconds, hence overdue at 24 hours. A marker 5 seconds ahead must
  // not turn into a huge unsigned age. In 64 bits 5'124'095'576'030'432 hours would wrap to 3584
  // seconds, which the age of 4000 exceeds. 2'562'047'788'015'216 hours is 2^63 + 1792 seconds,
  // which fits, but its double would wrap to 3584 as well.
  const std::vector<Case> cases = {
      {"off", false, 1, true, std::nullopt, false, {}},
      {"never ran", true, 24, true, std::nullopt, true, {"overdue"}},
      {"never ran, reminders off", true, 24, false, std::nullopt, true, {}},
      {"just under the interval", true, 24, true, kNow - 24 * kHour + 1, false, {}},
      {"interval old", true, 24, true, kNow - 24 * kHour, true, {}},
      {"just under twice", true, 24, true, kNow - 48 * kHour + 1, true, {}},
      {"twice the interval old", true, 24, true, kNow - 48 * kHour, true, {"overdue"}},
      {"twice old, reminders off", true, 24, false, kNow - 48 * kHour, true, {}},
      {"0 hours is one: due", true, 0, true, kNow - kHour, true, {}},
      {"0 hours is one: not yet", true, 0, true, kNow - kHour + 1, false, {}},
      {"0 hours is one: overdue", true, 0, true, kNow - 2 * kHour, true, {"overdue"}},
      {"clock set back", true, 1, true, kNow + 5, false, {}},
      // Saturates instead of wrapping round to a period of a few seconds.
      {"huge interval, never ran", true, kMax, true, std::nullopt, false, {}},
      {"huge interval, period wraps", true, 5'124'095'576'030'432, true, kNow - 4000, false, {}},
      {"huge interval, twice wraps", true, 2'562'047'788'015'216, true, 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings(c.enabled, c.interval_hours, c.reminders);
    marker(c.last);
    // The scan of the case before moved the clock on by 7 seconds, and the ages in the table count
    // from kNow.
    clock.set(kNow);
    scans = 0;
    {
      std::lock_guard lock(mutex);
      reports.clear();
    }
    run_schedule_cycle(host, clock, scan_finding(0));
    EXPECT_EQ(scans, c.scans ? 1 : 0);
    EXPECT_EQ(reported(), c.reports);
    if (c.scans) {
      EXPECT_EQ(marker_text(), std::to_string(kNow + 7));  // when the scan ended
    } else {
      // A cycle that does not scan leaves the marker as it was, and does not create one where
      // there was none.
      EXPECT_EQ(marker_text(), c.last ? std::optional(std::to_string(*c.last)) : std::nullopt);
    }
  }
}

TEST_F(Schedule, NotifiesFromTheThresholdUp) {
  struct Case {
    uint64_t threshold;
    uint64_t total;
    bool notifies;
    const char* size;
  };
  // The comparison is on exact bytes, not on the text: one byte under the threshold would also
  // print as "2.0 GB", yet it must stay silent.
  const Case cases[] = {
      {2'147'483'648, 2'147'483'648, true, "2.0 GB"},  // exactly the threshold
      {2'147'483'648, 2'147'483'647, false, ""},
      {0, 0, true, "0 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    // A host of its own for each case, so the count of records below covers this one cycle.
    FakeHost fresh;
    settings(true, 1, true, c.threshold);
    marker(std::nullopt);
    run_schedule_cycle(fresh, clock, scan_finding(c.total));
    const auto records = fresh.records();
    if (!c.notifies) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Exactly two records, the event before the notification. ASSERT guards the indexing that
    // follows.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].what, "emit");
    EXPECT_EQ(records[0].name, "scheduled-scan");
    EXPECT_EQ(records[0].detail.dump(), std::to_string(c.total));  // the bare number
    EXPECT_EQ(records[1].what, "notify");
    EXPECT_EQ(records[1].name, "Clutter is building up");
    EXPECT_EQ(records[1].detail, std::string("Brumlet found ") + c.size +
                                     " that could be cleaned up. Open the app to review it.");
  }
}

TEST_F(Schedule, AFailedScanIsReportedAndStillMarked) {
  settings(true, 1, true, 0);
  // Three hours is past twice the one-hour interval, so one cycle gives both problems: overdue,
  // then the failure. With threshold 0 any successful scan would notify, so the empty host records
  // show that a failed one does not.
  marker(kNow - 3 * kHour);
  run_schedule_cycle(host, clock, scan_finding(std::nullopt, 40));
  EXPECT_EQ(reported(), (std::vector<std::string>{"overdue", "scan-failed"}));
  EXPECT_TRUE(host.records().empty());
  EXPECT_EQ(marker_text(), std::to_string(kNow + 40));

  // With reminders off nothing is reported, and the marker moves all the same.
  settings(true, 1, false, 0);
  marker(kNow - 3 * kHour);
  {
    std::lock_guard lock(mutex);
    reports.clear();
  }
  run_schedule_cycle(host, clock, scan_finding(std::nullopt, 5));
  EXPECT_TRUE(reported().empty());
  // The clock was not reset after the first cycle: 40 seconds from that scan and 5 from this one.
  EXPECT_EQ(marker_text(), std::to_string(kNow + 45));
}

TEST_F(Schedule, MarkerRecreatesTheDataFolder) {
  settings(true, 1);
  ASSERT_EQ(std::system(("rm -rf '" + tree.path("config/Brumlet") + "'").c_str()), 0);
  // Defaults now: off. Switch on through a fresh file in a fresh folder.
  settings(true, 1, true, 1);
  ::unlink(tree.path("config/Brumlet/last-scan").c_str());
  run_schedule_cycle(host, clock, scan_finding(0));
  EXPECT_EQ(marker_text(), std::to_string(kNow + 7));
}

// 30 s, then 900 s after each cycle; settings and the marker read afresh.
TEST_F(Schedule, LoopWaitsThirtySecondsThenPausesAfterEachCycle) {
  settings(true, 1);
  marker(std::nullopt);
  FakeSleeper sleeper(clock, 6);  // the first wait and five pauses
  const ScheduledScan scan = scan_finding(1, 0);
  // The loop has no end of its own; the exception from the fake sleeper is the way out.
  EXPECT_THROW(scheduled_scan_loop(host, clock, sleeper, scan), FakeSleeper::Stop);
  const std::vector<std::chrono::seconds> expected = {
      std::chrono::seconds(30),  std::chrono::seconds(900), std::chrono::seconds(900),
      std::chrono::seconds(900), std::chrono::seconds(900), std::chrono::seconds(900)};
  EXPECT_EQ(sleeper.slept, expected);
  // Due in the first cycle and again 3600 s later, in the fifth.
  EXPECT_EQ(scans, 2);
  // Cycles run at kNow + 30, 930, 1830, 2730 and 3630. The first writes the marker kNow + 30; the
  // ages after it are 900, 1800, 2700 and 3600 seconds, and only the last reaches the one-hour
  // interval.
  EXPECT_EQ(marker_text(), std::to_string(kNow + 30 + 4 * 900));
}

// The page's cancellation flag does not reach the scheduled scan.
TEST_F(Schedule, RealScanRunsWithAFlagOfItsOwn) {
  tree.add({"home/.cache/app/blob", Content{std::string(3 * 1'048'576, 'x')}});
  tree.set_age("home/.cache/app/blob", std::chrono::hours(48));  // fresh files are left out
  // Set after the blob is in place, since adding an entry renews the folder's own modification
  // time.
  tree.set_age("home/.cache/app", std::chrono::hours(48));
  env.set("TMPDIR", tree.path("tmp"));
  env.unset("XDG_CACHE_HOME");
  env.unset("CARGO_HOME");
  tree.add({"tmp", Dir{}});
  const testing::FakeProgram ps("ps", "exit 0");
  // Setup creates the app state whose cancel flag is raised next. A scan that shared the flag
  // would end cancelled and send no notification.
  ASSERT_TRUE(setup_core(host).ok());
  (*app_state(host, "test"))->cancel->store(true);

  settings(true, 1, true, 1);
  marker(std::nullopt);
  const ScheduledScan scan = scheduled_junk_scan;
  run_schedule_cycle(host, clock, scan);
  const auto notes = host.records("notify");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].detail,
            "Brumlet found 3 MB that could be cleaned up. Open the app to review it.");
  EXPECT_EQ(host.records("emit").at(0).detail, 3 * 1'048'576);
}

class NoWait final : public Sleeper {
 public:
  void sleep_for(std::chrono::seconds) override {}
};

// A process that ends while the scheduler thread is mid-scan ends with 0:
// nothing the thread uses is torn down under it.
TEST_F(Schedule, ExitDuringAScanIsClean) {
  // Schedule on and no marker: the child's first cycle is due, so the thread is sure to reach the
  // scan.
  settings(true, 1);
  marker(std::nullopt);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Allocated and never deleted, since the scheduler thread goes on using them while exit() runs
    // the static destructors.
    static auto* child_host = new FakeHost();
    static auto* wall = new FakeWallClock(kNow);
    static auto* no_wait = new NoWait();
    static auto* started = new std::atomic<bool>(false);
    static auto* scan = new ScheduledScan([]() -> EngineResult<JunkScanResult> {
      started->store(true);
      while (true)
        ::pause();
    });
    start_scheduler(*child_host, *wall, *no_wait, *scan);
    // Exit must not come before the scan has begun, or the test would pass without a scan under
    // way. The scan then blocks for good.
    while (!started->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // exit() rather than _exit(), because the static destructors and exit handlers are what is
    // being tested.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A crash during teardown would end the child by a signal, and this would be false.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brumlet
