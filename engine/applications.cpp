/*
 * Turns the uninstaller's records into JSON whose keys keep the order of assignment, and gives the
 * fixed answers of its two jobs. A list converts each app through the app overload, which converts
 * each leftover in turn.
 */
#include "engine/applications.h"

namespace brumlet {
namespace {

using ordered_json = nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& value) {
  // The test is for presence, not value: an app modified 0 days ago gives 0, an empty optional
  // null.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_json(const InstalledApp& app) {
  ordered_json j;
  j["id"] = app.id;
  j["name"] = app.name;
  j["version"] = app.version;
  j["path"] = app.path;
  j["appBytes"] = app.app_bytes;
  j["leftovers"] = ordered_json::array();
  for (const auto& entry : app.leftovers)
    j["leftovers"].push_back(to_json(entry));
  j["leftoverBytes"] = app.leftover_bytes;
  j["modifiedDaysAgo"] = or_null(app.modified_days_ago);
  j["uninstallCommand"] = or_null(app.uninstall_command);
  j["removable"] = app.removable;
  j["protection"] = or_null(app.protection);
  return j;
}

ordered_json to_json(const AppList& list) {
  ordered_json j;
  // Set before the loop, so that the empty list from list_apps_job still has its key, as [].
  j["apps"] = ordered_json::array();
  for (const auto& app : list.apps)
    j["apps"].push_back(to_json(app));
  j["supported"] = list.supported;
  j["note"] = list.note;
  return j;
}

ordered_json to_json(const AdminRemoval& removal) {
  ordered_json j;
  j["removed"] = removal.removed;
  j["cancelled"] = removal.cancelled;
  return j;
}

AppList list_apps_job() {
  // The values fill AppList's fields by position: apps, supported, note.
  return {{}, false, "On Linux, applications are managed by your distribution's package manager."};
}

Result<AdminRemoval> remove_app_admin_job(const std::string&, const std::string&, bool) {
  return fail("Administrator removal is only needed, and only available, on macOS.");
}

}  // namespace brumlet
