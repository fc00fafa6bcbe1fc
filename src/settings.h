// The user's ten settings. Nothing is kept in memory: every reader calls
// load_settings when it needs a value, so a save takes effect at the next
// read. Only the analytics switch lives in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/error.h"
#include "kit/json.h"

namespace brumlet {

class Host;

struct Settings {
  bool schedule_enabled = false;
  uint64_t interval_hours = 168;
  uint64_t threshold_bytes = 2147483648ULL;
  bool launch_at_login = false;
  bool minimise_to_tray = true;
  std::string default_clean_mode = "trash";
  bool telemetry_enabled = true;
  bool auto_check_updates = true;
  bool sync_activity = false;
  bool reminders = true;

  bool operator==(const Settings&) const = default;
};

ordered_json to_json(const Settings& s);

// All ten keys required, unknown keys skipped, repeated keys refused; the
// array form holds the ten values in order. The text names the first
// missing or bad key.
Result<Settings> read_settings(const ordered_json& value);

std::optional<std::string> settings_path();

// Never fails: a missing, unreadable or broken file gives the defaults.
Settings load_settings();

// The file's layout: two-space indent, no line feed after the brace.
std::string render_settings_file(const Settings& s);

// Writes settings.json through a sibling. Without a data directory there is
// nothing to write and it succeeds.
EngineResult<void> save_settings_file(const Settings& s);

// The process-wide analytics switch; one store, one load, no ordering.
std::atomic<bool>& telemetry_enabled_flag();

// Asks the host's launch-at-login service; its error is dropped.
void set_launch_at_login(Host& host, bool enabled);

}  // namespace brumlet
