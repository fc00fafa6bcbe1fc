// The engine's side of the application uninstaller. On Linux the package
// manager owns installed applications, so nothing is listed and nothing is
// removed; the records exist for the shape of the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/junk_entry.h"
#include "kit/result.h"

namespace brumlet {

struct InstalledApp {
  std::string id;
  std::string name;
  std::string version;
  std::string path;
  uint64_t app_bytes = 0;
  std::vector<JunkEntry> leftovers;
  uint64_t leftover_bytes = 0;
  std::optional<uint64_t> modified_days_ago;
  std::optional<std::string> uninstall_command;
  bool removable = false;
  std::optional<std::string> protection;  // "admin" or "system"
};

struct AppList {
  std::vector<InstalledApp> apps;
  bool supported = false;
  std::string note;
};

// What an administrator removal would answer; never produced on Linux.
struct AdminRemoval {
  bool removed = false;
  bool cancelled = false;
};

nlohmann::ordered_json to_json(const InstalledApp& app);
nlohmann::ordered_json to_json(const AppList& list);
nlohmann::ordered_json to_json(const AdminRemoval& removal);

// Always the empty list with the package-manager note; looks at nothing.
AppList list_apps_job();

// Always fails with the fixed text; touches nothing.
Result<AdminRemoval> remove_app_admin_job(const std::string& path, const std::string& name,
                                          bool to_trash);

}  // namespace brumlet
