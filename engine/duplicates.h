// The duplicate finder: sets of files with identical content below a folder,
// largest waste first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/progress.h"

namespace brumlet {

inline constexpr uint64_t kDuplicateMinBytes = 1024;
inline constexpr size_t kDuplicatePrefixBytes = 131072;
inline constexpr size_t kDuplicatePieceBytes = 1048576;
inline constexpr size_t kMaxDuplicateGroups = 1000;

struct DuplicateGroup {
  uint64_t bytes_each = 0;
  std::vector<std::string> paths;  // lossy text, in component-wise path order
};

struct DuplicateScanResult {
  std::string root;  // lossy text
  uint64_t scanned_files = 0;
  uint64_t wasted_bytes = 0;
  std::vector<DuplicateGroup> groups;
};

ordered_json to_json(const DuplicateGroup& group);
ordered_json to_json(const DuplicateScanResult& result);

// Walks `root`, not entering trash folders, and reports its duplicate
// files, sending `dup-progress` events to `events` at most once per 80 ms of
// `clock`. A root that names no folder gives an empty result. Fails only
// with Cancelled.
EngineResult<DuplicateScanResult> scan_duplicates_job(
    std::string_view root, const CancelFlag& cancel, EventSink& events,
    const MonotonicClock& clock = SteadyClock::instance());

}  // namespace brumlet
