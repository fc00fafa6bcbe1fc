// Startup items. Listing reads only the direct children of each location and
// of a user location's disabled folder; anything unreadable falls back to the
// file name and an empty command, so listing never fails. Switching moves one
// file with renameat between two descriptors opened without following links,
// so a link planted in the autostart folder cannot send the move elsewhere.
// Ids are lossy text, so a move that would put an entry beside another
// whose name reads the same is refused: neither could be switched after.
#include "engine/startup.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/lossy_names.h"
#include "engine/plist_guard.h"
#include "kit/fd.h"
#include "kit/files.h"
#include "kit/paths.h"
#include "kit/places.h"
#include "kit/text.h"
#include "kit/walker.h"

namespace brumlet {
namespace {

constexpr const char* kUserLabel = "Autostart";
constexpr const char* kSystemLabel = "System autostart";
constexpr const char* kSystemFolder = "/etc/xdg/autostart";

// Entries are small text files; anything bigger, or not a regular file, is
// treated as unreadable. Non-blocking so a FIFO cannot stall the listing.
constexpr size_t kMaxEntryBytes = 1 << 20;

EngineResult<std::string> read_entry_file(const std::string& path) {
  return read_whole_file(path, kMaxEntryBytes);
}

// The trimmed value of the first line "key=..." whose value is not blank.
// Localised keys ("Name[de]=") never match, since the '=' must follow the key.
std::optional<std::string> first_value(std::string_view text, std::string_view prefix) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix) {
      const std::string_view value = trim_white_space(line.substr(prefix.size()));
      if (!value.empty()) return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> read_desktop_entry(const std::string& path,
                                                       std::string_view file_name) {
  std::string text = read_entry_file(path).value_or(std::string());
  if (!is_valid_utf8(text)) text.clear();
  auto name = first_value(text, "Name=");
  auto command = first_value(text, "Exec=");
  return {name ? std::move(*name) : std::string(file_name), command.value_or(std::string())};
}

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Binary property lists hold raw bytes, so every string goes through lossy_text.
std::optional<std::string> plist_text(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return std::string();
  return lossy_text(std::string_view(value, length));
}

std::pair<std::string, std::string> read_plist_entry(const std::string& path,
                                                     std::string_view file_name) {
  std::pair<std::string, std::string> fallback{std::string(file_name), std::string()};
  const auto bytes = read_entry_file(path);
  if (!bytes || bytes->empty()) return fallback;
  if (bytes->starts_with("bplist00") && !binary_plist_is_tame(*bytes)) return fallback;
  plist_t parsed = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &parsed);
  const PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return fallback;

  std::string command;
  const plist_t arguments = plist_dict_get_item(root.get(), "ProgramArguments");
  if (arguments != nullptr && plist_get_node_type(arguments) == PLIST_ARRAY) {
    const uint32_t count = plist_array_get_size(arguments);
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
      auto element = plist_text(plist_array_get_item(arguments, i));
      if (!element) continue;
      if (!first) command.push_back(' ');
      command += *element;
      first = false;
    }
  } else if (auto program = plist_text(plist_dict_get_item(root.get(), "Program"))) {
    command = std::move(*program);
  }
  auto label = plist_text(plist_dict_get_item(root.get(), "Label"));
  return {label ? std::move(*label) : std::string(file_name), std::move(command)};
}

// The name without its last ".suffix"; a name whose only dot leads stays whole.
std::string_view file_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_entry_extension(std::string_view extension) {
  return extension == "desktop" || extension == "plist" || extension == "lnk" || extension == "url";
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a path that passed the fence points: a file name directly inside a
// user location, or inside that location's disabled folder.
struct FencedEntry {
  const AutostartLocation* location = nullptr;
  std::string name;
  bool disabled = false;
};

std::optional<FencedEntry> fence(const std::string& path,
                                 const std::vector<AutostartLocation>& locations) {
  // The system calls would take the name cut at a NUL: another entry.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const auto parts = path_components(path);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return std::nullopt;
  for (const auto& location : locations) {
    // Ids are the listing's lossy text, also for a home folder that is not UTF-8.
    if (location.system || !(path_starts_with(path, location.path) ||
                             path_starts_with(path, lossy_text(location.path)))) {
      continue;
    }
    const size_t depth = path_components(location.path).size();
    if (parts.size() == depth + 1) return FencedEntry{&location, std::string(parts.back()), false};
    if (parts.size() == depth + 2 && parts[depth] == kDisabledFolder) {
      return FencedEntry{&location, std::string(parts.back()), true};
    }
  }
  return std::nullopt;
}

constexpr const char* kReadsTheSame = "two files in the folder have names that read as this one";

// Whether `name` exists inside the folder (the link itself counts).
EngineResult<bool> exists_at(int folder, const std::string& name) {
  if (folder < 0) return false;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(EngineError::io(errno));
}

// The name of the entry in `folder` that an id's file name stands for: as
// written, or the one entry whose lossy name it is. None when nothing there
// answers to it. The folder is known exactly, so only the name is looked up.
EngineResult<std::optional<std::string>> entry_in(int folder, const std::string& name) {
  if (folder < 0) return std::optional<std::string>();
  std::string real = name;
  LossyLookup lookup = look_up_lossy_name(folder, name);
  switch (lookup.fate) {
    case LossyLookup::Fate::Found:
      real = std::move(lookup.path);
      break;
    case LossyLookup::Fate::Ambiguous:
      return fail(EngineError::io_message(kReadsTheSame));
    case LossyLookup::Fate::Failed:
      return fail(std::move(*lookup.error));
    case LossyLookup::Fate::AsWritten:
    case LossyLookup::Fate::Cancelled:
      break;
  }
  BRUMLET_TRY(const bool here, exists_at(folder, real));
  if (!here) return std::optional<std::string>();
  return std::optional<std::string>(std::move(real));
}

// Refuses a move into `folder` that would leave two names there reading as
// one id: from then on neither could be switched. The same bytes there are
// the entry the move replaces.
EngineResult<void> no_other_reading_as(int folder, const std::string& name) {
  LossyLookup lookup = look_up_lossy_name(folder, lossy_text(name));
  switch (lookup.fate) {
    case LossyLookup::Fate::Found:
      if (lookup.path == name) return {};
      [[fallthrough]];
    case LossyLookup::Fate::Ambiguous:
      return fail(EngineError::io_message(kReadsTheSame));
    case LossyLookup::Fate::Failed:
      return fail(std::move(*lookup.error));
    case LossyLookup::Fate::AsWritten:
    case LossyLookup::Fate::Cancelled:
      break;
  }
  return {};
}

// Opens the disabled folder; one that is a link or not a folder is refused.
EngineResult<UniqueFd> open_disabled_folder(int location, const std::string& path) {
  auto opened = open_dir_at(location, std::string(kDisabledFolder));
  if (opened) return opened;
  const int err = opened.error().os_error;
  if (err == ELOOP || err == ENOTDIR) return fail(EngineError::outside_scope(path));
  return opened;
}

}  // namespace

nlohmann::ordered_json to_json(const StartupItem& item) {
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["name"] = item.name;
  j["path"] = item.path;
  j["source"] = item.source;
  j["command"] = item.command;
  j["enabled"] = item.enabled;
  j["protected"] = item.is_protected;
  return j;
}

nlohmann::ordered_json to_json(const StartupList& list) {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& item : list.items)
    j["items"].push_back(to_json(item));
  j["supported"] = list.supported;
  j["note"] = list.note;
  return j;
}

std::vector<AutostartLocation> autostart_candidates() {
  std::vector<AutostartLocation> out;
  // Without a home folder there is no user location: a relative path would
  // point wherever the process happens to run.
  if (auto home = home_folder()) out.push_back({join_path(*home, ".config/autostart"), kUserLabel});
  out.push_back({kSystemFolder, kSystemLabel, true});
  return out;
}

std::vector<AutostartLocation> existing_locations(std::vector<AutostartLocation> candidates) {
  std::erase_if(candidates, [](const AutostartLocation& l) { return !is_directory(l.path); });
  return candidates;
}

std::vector<AutostartLocation> autostart_locations() {
  return existing_locations(autostart_candidates());
}

std::pair<std::string, std::string> read_startup_entry(const std::string& path,
                                                       std::string_view extension,
                                                       std::string_view file_name) {
  if (extension == "desktop") return read_desktop_entry(path, file_name);
  if (extension == "plist") return read_plist_entry(path, file_name);
  return {std::string(file_stem(file_name)), lossy_text(path)};
}

std::vector<StartupItem> read_startup_folder(const std::string& folder, const std::string& label,
                                             bool is_protected, bool enabled) {
  std::vector<StartupItem> items;
  WalkOptions options;
  options.max_depth = 1;
  options.metadata = WalkMetadata::None;
  walk(folder, options, [&](const WalkItem& item) {
    if (item.depth == 0 || item.is_error()) return WalkStep::Continue;
    if (item.kind != EntryKind::File) {
      struct stat st {};
      if (item.kind != EntryKind::Symlink ||
          ::fstatat(item.parent_fd, std::string(item.name).c_str(), &st, 0) != 0 ||
          !S_ISREG(st.st_mode)) {
        return WalkStep::Continue;
      }
    }
    if (item.name.empty() || item.name[0] == '.') return WalkStep::Continue;
    const size_t dot = item.name.rfind('.');
    if (dot == std::string_view::npos) return WalkStep::Continue;
    const std::string extension = lower_full(lossy_text(item.name.substr(dot + 1)));
    if (!is_entry_extension(extension)) return WalkStep::Continue;

    const std::string full_path(item.path);
    auto [name, command] = read_startup_entry(full_path, extension, lossy_text(item.name));
    const std::string path_text = lossy_text(full_path);
    items.push_back(
        {path_text, std::move(name), path_text, label, std::move(command), enabled, is_protected});
    return WalkStep::Continue;
  });
  return items;
}

void append_startup_items(std::vector<StartupItem>& into, std::vector<StartupItem> items) {
  into.insert(into.end(), std::make_move_iterator(items.begin()),
              std::make_move_iterator(items.end()));
}

StartupList collect_startup_items(const std::vector<AutostartLocation>& locations) {
  std::vector<StartupItem> collected;
  for (const auto& location : locations) {
    auto items = read_startup_folder(location.path, location.label, location.system, true);
    if (!location.system) {
      append_startup_items(items, read_startup_folder(join_path(location.path, kDisabledFolder),
                                                      location.label, false, false));
    }
    append_startup_items(collected, std::move(items));
  }

  // Lower-case each name once; std::string's order is bytes, then length.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(collected.size());
  for (size_t i = 0; i < collected.size(); ++i)
    keys.emplace_back(lower_full(collected[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  StartupList list;
  list.items.reserve(collected.size());
  for (const auto& key : keys)
    list.items.push_back(std::move(collected[key.second]));
  list.supported = !list.items.empty();
  return list;
}

StartupList collect_startup_items() {
  return collect_startup_items(autostart_locations());
}

EngineResult<void> set_startup_item_enabled(const std::string& path, bool enabled,
                                            const std::vector<AutostartLocation>& locations) {
  const auto entry = fence(path, locations);
  if (!entry) return fail(EngineError::outside_scope(path));

  // The location itself may be a link (dotfile managers link the whole
  // folder); it was found by following links, so it is opened the same way.
  // Below it, the disabled folder and the entries are never followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd location(::open(entry->location->path.c_str(), flags));
  if (!location.valid()) return fail(EngineError::io(errno));

  UniqueFd disabled;
  struct stat st {};
  if (::fstatat(location.get(), std::string(kDisabledFolder).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
      0) {
    if (!S_ISDIR(st.st_mode)) return fail(EngineError::outside_scope(path));
    BRUMLET_TRY(disabled, open_disabled_folder(location.get(), path));
  } else if (errno != ENOENT) {
    return fail(EngineError::io(errno));
  }

  // The page keeps the id it listed and may switch the same item twice: when
  // the file has already moved, act on it where it now lies.
  bool is_disabled = entry->disabled;
  const auto in = [&](bool in_disabled) {
    return entry_in(in_disabled ? disabled.get() : location.get(), entry->name);
  };
  BRUMLET_TRY(std::optional<std::string> name, in(is_disabled));
  if (!name) {
    BRUMLET_TRY(name, in(!is_disabled));
    if (!name) return fail(EngineError::io(ENOENT));
    is_disabled = !is_disabled;
  }
  if (is_disabled != enabled) return {};

  if (!disabled.valid()) {
    if (::mkdirat(location.get(), std::string(kDisabledFolder).c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return fail(EngineError::io(errno));
    }
    BRUMLET_TRY(disabled, open_disabled_folder(location.get(), path));
  }

  // One rename replaces whatever file is at the target; a folder there fails.
  const int from = is_disabled ? disabled.get() : location.get();
  const int to = is_disabled ? location.get() : disabled.get();
  BRUMLET_TRY_VOID(no_other_reading_as(to, *name));
  if (::renameat(from, name->c_str(), to, name->c_str()) != 0) {
    return fail(EngineError::io(errno));
  }
  return {};
}

EngineResult<void> set_startup_item_enabled(const std::string& path, bool enabled) {
  return set_startup_item_enabled(path, enabled, autostart_locations());
}

StartupList list_startup_items_job() {
  return collect_startup_items();
}

EngineResult<void> set_startup_enabled_job(const std::string& id, bool enabled) {
  return set_startup_item_enabled(id, enabled);
}

}  // namespace brumlet
