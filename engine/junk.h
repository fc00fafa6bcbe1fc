// The junk scan: four fixed categories, each at most one root folder whose
// direct children are the entries, and the developer caches as a fifth.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dev_caches.h"
#include "engine/junk_entry.h"
#include "kit/error.h"
#include "kit/places.h"  // the folders behind the table
#include "kit/progress.h"
#include "kit/walker.h"

namespace brumlet {

using WallTime = std::chrono::system_clock::time_point;

struct JunkCategoryDef {
  std::vector<std::string> roots;  // existing folders, at most one with this table
  std::string id;
  std::string name;
  // Lower-case extensions without the dot. When present, only regular files
  // with one of them are listed, and never folders.
  std::optional<std::vector<std::string>> extensions;
  bool default_selected = false;
};

// The table with fresh roots, in its fixed order.
std::vector<JunkCategoryDef> junk_categories();

// Keeps existing folders (links followed) and drops each path equal to the
// one before it.
std::vector<std::string> keep_existing_roots(std::vector<std::string> paths);

// The roots of every category, flattened in table order.
std::vector<std::string> fence_roots();

// Known, not in the future, and less than 600 whole seconds old.
bool modified_recently(std::optional<WallTime> modified, WallTime now);

struct TreeMeasure {
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint64_t unreadable = 0;

  bool operator==(const TreeMeasure&) const = default;
};

// Sums the regular files below `folder` that are not recently modified. Stays
// on the folder's own file system; checks the flag at every item. Folders are
// listed on the threads of `pool`; the first form makes a pool of its own.
EngineResult<TreeMeasure> measure_tree(const std::string& folder, WallTime now,
                                       const CancelFlag& cancel);
EngineResult<TreeMeasure> measure_tree(WalkPool& pool, const std::string& folder, WallTime now,
                                       const CancelFlag& cancel);

struct JunkCategory {
  std::string id;
  std::string name;
  uint64_t total_bytes = 0;
  uint64_t locked_count = 0;
  std::vector<JunkEntry> entries;  // largest first, listing order among equals
  bool default_selected = false;
  std::optional<std::string> note;
};

struct JunkScanResult {
  std::vector<JunkCategory> categories;
  uint64_t total_bytes = 0;
};

struct ScanProgress {
  uint8_t percent = 0;
  std::string current_path;
};

ordered_json to_json(const JunkCategory& category);
ordered_json to_json(const JunkScanResult& result);
ordered_json to_json(const ScanProgress& progress);

// Called with a percent and the lossy text of the item being examined.
using ProgressCallback = std::function<void(uint8_t percent, std::string_view path)>;

// "Xcode and npm are running, so their caches are not listed. ..."; none
// when nothing was held.
std::optional<std::string> dev_caches_note(const DevToolSet& held);

// Fails only with Cancelled.
EngineResult<JunkScanResult> scan_junk_categories(const ProgressCallback& progress,
                                                  const CancelFlag& cancel);

inline constexpr std::string_view kScanProgressEvent = "scan-progress";

// The scan as a job: throttled scan-progress events, then on success one
// final {100, ""} event. Fails only with Cancelled.
EngineResult<JunkScanResult> scan_junk_job(EventSink& events, const CancelFlag& cancel,
                                           const MonotonicClock& clock = SteadyClock::instance());

}  // namespace brumlet
