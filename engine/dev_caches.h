// Caches that developer tools keep in the home folder and rebuild on demand,
// which of those tools are running now, and holding back clean targets that a
// running tool may be using. Nothing here measures or deletes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brumlet {

// Declaration order is the order of every set of tools and of the note.
enum class DevTool : uint8_t { Xcode, Gradle, Npm, Cargo, Pip };

inline constexpr std::array<DevTool, 5> kDevTools{DevTool::Xcode, DevTool::Gradle, DevTool::Npm,
                                                  DevTool::Cargo, DevTool::Pip};

std::string_view dev_tool_display_name(DevTool tool);

// A set of tools, iterated in declaration order.
class DevToolSet {
 public:
  DevToolSet() = default;
  DevToolSet(std::initializer_list<DevTool> tools) {
    for (DevTool t : tools)
      add(t);
  }
  void add(DevTool tool) { bits_ |= bit(tool); }
  bool contains(DevTool tool) const { return (bits_ & bit(tool)) != 0; }
  bool empty() const { return bits_ == 0; }
  std::vector<DevTool> tools() const;
  bool operator==(const DevToolSet&) const = default;

 private:
  static uint8_t bit(DevTool tool) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(tool));
  }
  uint8_t bits_ = 0;
};

struct DevCacheItem {
  std::string path;
  std::string name;  // display label
  DevTool tool;

  bool operator==(const DevCacheItem&) const = default;
};

struct DevCacheRoots {
  std::string home;
  std::string cargo_home;
};

// None without a home folder. The Cargo home is CARGO_HOME when that is an
// absolute path, else the home folder's ".cargo": a relative value would point
// the cache search, and later a clean, at the working directory.
std::optional<DevCacheRoots> dev_cache_roots();

// Gradle's caches (sorted), npm's, then Cargo's three; only real folders.
std::vector<DevCacheItem> scan_dev_caches(const DevCacheRoots& roots);

// The paths of scan_dev_caches, unfiltered: what a junk clean may remove exactly.
std::vector<std::string> dev_cache_paths(const DevCacheRoots& roots);

// The real subfolders (links to folders excluded), in component-wise order.
// A folder that cannot be listed has none.
std::vector<std::string> list_subfolders(const std::string& folder);

// The last component as lossy text; empty when there is none.
std::string file_name_text(std::string_view path);

// One command line per running process, from "ps -axo command=" found on
// PATH. Empty when ps cannot be run.
std::vector<std::string> process_command_lines();

// The tools that the command lines show at work.
DevToolSet running_dev_tools(const std::vector<std::string>& lines);

// The tool whose cache a path lies in, judged by fixed path fragments.
std::optional<DevTool> tool_of_path(std::string_view path);

struct HeldBackTargets {
  std::vector<std::string> kept;  // as given, in order
  uint64_t held_back = 0;
};

// Drops the targets that belong to a running tool.
HeldBackTargets hold_back_running_tool_paths(const std::vector<std::string>& targets,
                                             const DevToolSet& running);

}  // namespace brumlet
