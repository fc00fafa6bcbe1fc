// The scheduled scan: one detached thread for the life of the process runs
// the junk scan at the user's interval, tells the page and the desktop when
// it found at least the threshold, and records in `last-scan` when the last
// due scan ended. It keeps nothing between cycles and takes nothing from
// AppState: settings.json and last-scan carry all its state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/junk.h"
#include "kit/clock.h"

namespace brumlet {

class Host;

inline constexpr std::chrono::seconds kFirstCycleDelay{30};
inline constexpr std::chrono::seconds kCyclePause{900};
inline constexpr std::string_view kScheduledScanEvent = "scheduled-scan";
inline constexpr std::string_view kClutterTitle = "Clutter is building up";

// "2.0 GB" from 2^30 bytes up, "512 MB" below.
std::string size_text(uint64_t total_bytes);

std::string clutter_body(uint64_t total_bytes);

std::optional<std::string> last_scan_path();

// The marker's value: 0 when missing, unreadable or anything but an
// optional "+" and digits (white space around allowed) fitting 64 bits.
uint64_t read_last_scan();
uint64_t parse_last_scan(std::string_view text);

// Sends one status report to the account service with scheduleEnabled true,
// used false and the problem as scheduleError; fire and forget.
using ScheduleProblemSender = std::function<void(std::string_view problem)>;

// Wired by setup once the account client exists; until then the reports
// that report_schedule_problem would start go nowhere.
void set_schedule_problem_sender(ScheduleProblemSender sender);

// "overdue" or "scan-failed": reads the settings and, with reminders on,
// starts the sender as a background task and returns at once.
void report_schedule_problem(Host& host, std::string_view problem);

using ScheduledScan = std::function<EngineResult<JunkScanResult>()>;

// The junk scan with a sink that drops progress and a cancellation flag of
// its own that nothing sets: the page's cancel_scan does not reach it.
EngineResult<JunkScanResult> scheduled_junk_scan();

// One cycle, without the pause after it.
void run_schedule_cycle(Host& host, const WallClock& clock, const ScheduledScan& scan);

// The thread's body: the first wait, then cycles and pauses for ever.
[[noreturn]] void scheduled_scan_loop(Host& host, const WallClock& clock, Sleeper& sleeper,
                                      const ScheduledScan& scan);

// Starts the detached scheduler thread on the real clock. Nothing it uses is
// ever destroyed, so the process may end while a scan runs. Throws
// std::system_error when no thread can be started.
void start_scheduler(Host& host);
// The same on the given clock, sleeper and scan, which must outlive the
// process.
void start_scheduler(Host& host, const WallClock& clock, Sleeper& sleeper,
                     const ScheduledScan& scan);

}  // namespace brumlet
