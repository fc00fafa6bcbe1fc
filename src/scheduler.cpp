/*
 * Runs a junk scan on a schedule from one detached thread and tells the user when the clutter
 * found reaches a threshold. After a first wait the loop runs a cycle, pauses and repeats. A cycle
 * loads the settings afresh, compares the clock with the time kept in the last-scan file, scans
 * only when a full interval has passed, and then writes the new time. Problems go to a sender kept
 * in a locked slot, which has to be set first, and it runs as a task on the host's run time.
 */
#include "src/scheduler.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "kit/files.h"
#include "kit/paths.h"
#include "kit/places.h"
#include "kit/text.h"
#include "src/host.h"
#include "src/settings.h"

namespace brumlet {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSecondsPerHour = 3600;
// The marker holds at most 20 digits; anything much longer is garbage.
constexpr size_t kMarkerCap = 4096;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

struct SenderSlot {
  std::mutex mutex;
  ScheduleProblemSender sender;
};

SenderSlot& sender_slot() {
  static auto* slot = new SenderSlot();  // never destroyed: the thread outlives main
  return *slot;
}

// Failures are ignored. The old marker then stays, and the scan is due again at the next cycle.
void write_last_scan(uint64_t now) {
  const auto path = last_scan_path();
  const auto folder = data_dir();
  if (!path || !folder) return;
  (void)make_private_dirs(*folder);
  (void)replace_file(*path, std::to_string(now), 0666);
}

#if BRUMLET_TEST_HOOKS
// Lets an end-to-end run reach the first cycle in moments: the first wait
// lasts the given milliseconds, or until the given file exists (so a test
// can listen for the cycle's event first, however slow the page is to come
// up), and every later one as asked.
class ShortFirstWait final : public Sleeper {
 public:
  explicit ShortFirstWait(std::chrono::milliseconds first) : first_(first) {}
  explicit ShortFirstWait(std::string trigger) : trigger_(std::move(trigger)) {}
  // The first wait is used up by the call that takes it, so later calls fall through to the real
  // duration.
  void sleep_for(std::chrono::seconds duration) override {
    if (first_) {
      std::this_thread::sleep_for(*first_);
      first_.reset();
      return;
    }
    if (!trigger_.empty()) {
      while (::access(trigger_.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      trigger_.clear();
      return;
    }
    std::this_thread::sleep_for(duration);
  }

 private:
  std::optional<std::chrono::milliseconds> first_;
  std::string trigger_;
};

Sleeper* test_first_wait() {
  // The start file wins when both variables are set.
  if (const char* trigger = test_env("BRUMLET_TEST_SCHEDULE_START_FILE");
      trigger != nullptr && trigger[0] != '\0') {
    return new ShortFirstWait(std::string(trigger));
  }
  const char* text = test_env("BRUMLET_TEST_SCHEDULE_START_MS");
  if (text == nullptr) return nullptr;
  const std::string_view digits(text);
  uint32_t ms = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  // The whole text must be a number: "250" is taken, while "250ms", "-1" and an empty value leave
  // the normal wait in place.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return nullptr;
  }
  return new ShortFirstWait(std::chrono::milliseconds(ms));
}
#endif

}  // namespace

std::string size_text(uint64_t total_bytes) {
  const double total = static_cast<double>(total_bytes);
  // Units are powers of 1024: 1610612736 bytes give "1.5 GB" and 5242880 give "5 MB".
  const double gigabytes = total / 1073741824.0;
  if (gigabytes >= 1.0) return fmt::format("{:.1f} GB", gigabytes);
  return fmt::format("{:.0f} MB", total / 1048576.0);
}

std::string clutter_body(uint64_t total_bytes) {
  return "Brumlet found " + size_text(total_bytes) +
         " that could be cleaned up. Open the app to review it.";
}

std::optional<std::string> last_scan_path() {
  return data_file("last-scan");
}

// Reads "+12" with a newline after it as 12. Anything else that is not plain digits, or does not
// fit in 64 bits, gives 0, which counts as a scan long ago.
uint64_t parse_last_scan(std::string_view text) {
  if (!is_valid_utf8(text)) return 0;
  std::string_view digits = trim_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return 0;
    }
  }
  return value;
}

uint64_t read_last_scan() {
  const auto path = last_scan_path();
  if (!path) return 0;
  auto text = read_whole_file(*path, kMarkerCap);
  return text ? parse_last_scan(*text) : 0;
}

void set_schedule_problem_sender(ScheduleProblemSender sender) {
  auto& slot = sender_slot();
  std::lock_guard lock(slot.mutex);
  slot.sender = std::move(sender);
}

void report_schedule_problem(Host& host, std::string_view problem) {
  if (!load_settings().reminders) return;
  ScheduleProblemSender sender;
  {
    auto& slot = sender_slot();
    std::lock_guard lock(slot.mutex);
    // Copied under the lock and called later without it, so a slow sender never blocks a change of
    // sender.
    sender = slot.sender;
  }
  if (!sender) return;
  try {
    host.runtime().spawn_task(
        [sender = std::move(sender), problem = std::string(problem)] { sender(problem); });
  } catch (...) {
    // A report is fire and forget; no thread for it means no report.
  }
}

EngineResult<JunkScanResult> scheduled_junk_scan() {
  const CancelFlag own{false};
  return scan_junk_categories([](uint8_t, std::string_view) {}, own);
}

void run_schedule_cycle(Host& host, const WallClock& clock, const ScheduledScan& scan) {
  const Settings settings = load_settings();
  if (!settings.schedule_enabled) return;

  // An interval of 0 hours would make every cycle due, so it counts as 1.
  const uint64_t interval = settings.interval_hours == 0 ? 1 : settings.interval_hours;
  // Saturating, so a huge interval means "never due" instead of wrapping
  // round to a scan every cycle.
  const uint64_t period = saturating_mul(interval, kSecondsPerHour);
  const uint64_t overdue_limit = saturating_mul(period, 2);
  const uint64_t now = clock.unix_now();
  const uint64_t last = read_last_scan();
  // A marker ahead of the clock, as after the clock was set back, gives 0; the unsigned
  // subtraction would wrap to a huge age.
  const uint64_t elapsed = last > now ? 0 : now - last;

  // With 24 hours the period is 86400 s and the limit 172800 s. An age of 100000 s only scans,
  // while 200000 s reports "overdue" and then scans too.
  if (elapsed >= overdue_limit) report_schedule_problem(host, "overdue");
  if (elapsed < period) return;

  auto outcome = scan();
  if (!outcome) {
    report_schedule_problem(host, "scan-failed");
  } else if (outcome->total_bytes >= settings.threshold_bytes) {
    (void)host.emit(kScheduledScanEvent, outcome->total_bytes);
    host.notify(kClutterTitle, clutter_body(outcome->total_bytes));
  }
  // Written after a failed scan as well, so the next try waits a full period. The clock is read
  // again, so that period starts at the end of the scan.
  write_last_scan(clock.unix_now());
}

void scheduled_scan_loop(Host& host, const WallClock& clock, Sleeper& sleeper,
                         const ScheduledScan& scan) {
  sleeper.sleep_for(kFirstCycleDelay);
  while (true) {
    try {
      run_schedule_cycle(host, clock, scan);
    } catch (const std::exception&) {
      // Out of memory mid-cycle: the next cycle tries again rather than an
      // escaping throw ending the process.
    }
    // Outside the try block, so a cycle that throws is followed by the same pause and the loop
    // cannot spin.
    sleeper.sleep_for(kCyclePause);
  }
}

void start_scheduler(Host& host) {
  // Never destroyed: the thread runs until the process ends.
  static const auto* clock = new SystemWallClock();
  static const auto* scan = new ScheduledScan(scheduled_junk_scan);
  Sleeper* sleeper = nullptr;
#if BRUMLET_TEST_HOOKS
  sleeper = test_first_wait();
#endif
  static auto* real = new ThreadSleeper();
  if (sleeper == nullptr) sleeper = real;
  start_scheduler(host, *clock, *sleeper, *scan);
}

void start_scheduler(Host& host, const WallClock& clock, Sleeper& sleeper,
                     const ScheduledScan& scan) {
  // The detached thread holds references only, so all four objects must live as long as the
  // process.
  std::thread([&host, &clock, &sleeper, &scan] {
    scheduled_scan_loop(host, clock, sleeper, scan);
  }).detach();
}

}  // namespace brumlet
