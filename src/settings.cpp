/*
 * Converts the settings to and from JSON and keeps them in settings.json in the data directory. A
 * load goes through a capped read, a UTF-8 check, a strict parse and the record reader, and a
 * failure at any step gives the defaults as a whole. A save makes the folder first and then
 * replaces the file. Neither touches the analytics switch, which the caller has to set.
 */
#include "src/settings.h"

#include "kit/files.h"
#include "kit/places.h"
#include "kit/text.h"
#include "src/host.h"

namespace brumlet {
namespace {

// The file holds ten short values; a hand-edited one with extra keys stays far
// below this, and anything larger is not ours.
constexpr size_t kMaxSettingsBytes = 1 << 20;

}  // namespace

// Insertion order is the key order of the file and of answers to the page. A key added here must
// be added to read_settings as well.
ordered_json to_json(const Settings& s) {
  ordered_json j;
  j["scheduleEnabled"] = s.schedule_enabled;
  j["intervalHours"] = s.interval_hours;
  j["thresholdBytes"] = s.threshold_bytes;
  j["launchAtLogin"] = s.launch_at_login;
  j["minimiseToTray"] = s.minimise_to_tray;
  j["defaultCleanMode"] = s.default_clean_mode;
  j["telemetryEnabled"] = s.telemetry_enabled;
  j["autoCheckUpdates"] = s.auto_check_updates;
  j["syncActivity"] = s.sync_activity;
  j["reminders"] = s.reminders;
  return j;
}

Result<Settings> read_settings(const ordered_json& value) {
  auto reader = RecordReader::open(
      value, "Settings",
      {"scheduleEnabled", "intervalHours", "thresholdBytes", "launchAtLogin", "minimiseToTray",
       "defaultCleanMode", "telemetryEnabled", "autoCheckUpdates", "syncActivity", "reminders"},
      UnknownKeys::Skip, /*allow_array=*/true);
  if (!reader) return fail(reader.error());
  // Starts from the defaults, but a half-filled record never gets out: the first bad key returns
  // its error instead.
  Settings s;
  BRUMLET_TRY_VOID(reader->required_into("scheduleEnabled", read_bool, s.schedule_enabled));
  BRUMLET_TRY_VOID(reader->required_into("intervalHours", read_u64, s.interval_hours));
  BRUMLET_TRY_VOID(reader->required_into("thresholdBytes", read_u64, s.threshold_bytes));
  BRUMLET_TRY_VOID(reader->required_into("launchAtLogin", read_bool, s.launch_at_login));
  BRUMLET_TRY_VOID(reader->required_into("minimiseToTray", read_bool, s.minimise_to_tray));
  BRUMLET_TRY_VOID(reader->required_into("defaultCleanMode", read_text, s.default_clean_mode));
  BRUMLET_TRY_VOID(reader->required_into("telemetryEnabled", read_bool, s.telemetry_enabled));
  BRUMLET_TRY_VOID(reader->required_into("autoCheckUpdates", read_bool, s.auto_check_updates));
  BRUMLET_TRY_VOID(reader->required_into("syncActivity", read_bool, s.sync_activity));
  BRUMLET_TRY_VOID(reader->required_into("reminders", read_bool, s.reminders));
  return s;
}

std::optional<std::string> settings_path() {
  return data_file("settings.json");
}

Settings load_settings() {
  const auto path = settings_path();
  if (!path) return {};
  const auto text = read_whole_file(*path, kMaxSettingsBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  auto value = parse_strict_json(*text);
  if (!value) return {};
  return read_settings(*value).value_or(Settings{});
}

std::string render_settings_file(const Settings& s) {
  // The replace handler turns invalid UTF-8 in the clean mode into U+FFFD; the default handler
  // would throw.
  return to_json(s).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

EngineResult<void> save_settings_file(const Settings& s) {
  const auto dir = data_dir();
  if (!dir) return {};
  BRUMLET_TRY_VOID(make_private_dirs(*dir));
  const std::string path = *settings_path();
  // A settings.json linked into a dotfiles folder stays linked.
  return replace_file(path, render_settings_file(s), 0666, Durability::Plain, Links::Follow);
}

std::atomic<bool>& telemetry_enabled_flag() {
  // Starts as true whatever settings.json says, until someone stores to it. Leaked on purpose, so
  // threads still running at exit can read it.
  static auto* flag = new std::atomic<bool>(true);  // never destroyed
  return *flag;
}

void set_launch_at_login(Host& host, bool enabled) {
  (void)host.set_launch_at_login(enabled);
}

}  // namespace brumlet
