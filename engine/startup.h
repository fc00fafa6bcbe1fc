// Startup items: the entries of the XDG autostart folders, and switching the
// user's own entries off and on by moving their files into and out of the
// location's ".brumlet-disabled" subfolder. The file system is the only store.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"

namespace brumlet {

inline constexpr std::string_view kDisabledFolder = ".brumlet-disabled";

struct AutostartLocation {
  std::string path;
  std::string label;  // the `source` of its items
  bool system = false;

  bool operator==(const AutostartLocation&) const = default;
};

struct StartupItem {
  std::string id;  // the entry file's full path as text
  std::string name;
  std::string path;  // the same text as id
  std::string source;
  std::string command;
  bool enabled = true;
  bool is_protected = false;

  bool operator==(const StartupItem&) const = default;
};

struct StartupList {
  std::vector<StartupItem> items;
  bool supported = false;
  std::string note;
};

nlohmann::ordered_json to_json(const StartupItem& item);
nlohmann::ordered_json to_json(const StartupList& list);

// The two candidate folders, user first; the user one only with a home folder.
std::vector<AutostartLocation> autostart_candidates();

// Those of the candidates that exist as folders (links followed).
std::vector<AutostartLocation> autostart_locations();
std::vector<AutostartLocation> existing_locations(std::vector<AutostartLocation> candidates);

// Every entry of the locations, disabled ones included, sorted by lower-cased
// name (stable). Never fails.
StartupList collect_startup_items();
StartupList collect_startup_items(const std::vector<AutostartLocation>& locations);

// The readable entries directly inside one folder. Never fails.
std::vector<StartupItem> read_startup_folder(const std::string& folder, const std::string& label,
                                             bool is_protected, bool enabled);

// (name, command) of one entry, chosen by its lower-cased extension. Never fails.
std::pair<std::string, std::string> read_startup_entry(const std::string& path,
                                                       std::string_view extension,
                                                       std::string_view file_name);

void append_startup_items(std::vector<StartupItem>& into, std::vector<StartupItem> items);

// Moves a user entry into or out of its location's disabled folder. Only a
// direct child of a user location or of its disabled folder is accepted.
EngineResult<void> set_startup_item_enabled(const std::string& path, bool enabled);
EngineResult<void> set_startup_item_enabled(const std::string& path, bool enabled,
                                            const std::vector<AutostartLocation>& locations);

// The jobs behind the page's commands.
StartupList list_startup_items_job();
EngineResult<void> set_startup_enabled_job(const std::string& id, bool enabled);

}  // namespace brumlet
