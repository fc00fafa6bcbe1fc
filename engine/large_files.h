// The large-file finder: the biggest files below a folder, with their age
// and a kind told by the file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/progress.h"

namespace brumlet {

inline constexpr uint64_t kDefaultLargeFileMinBytes = 52428800;
inline constexpr size_t kMaxLargeFiles = 500;

struct LargeFile {
  std::string path;  // lossy text
  std::string name;  // lossy text
  uint64_t bytes = 0;
  std::optional<uint64_t> modified_days_ago;  // none: unknown or in the future
  std::string kind;
};

struct LargeFileScanResult {
  std::string root;  // lossy text
  uint64_t scanned_files = 0;
  uint64_t total_bytes = 0;
  std::vector<LargeFile> files;
};

ordered_json to_json(const LargeFile& file);
ordered_json to_json(const LargeFileScanResult& result);

// "Archive", "Photo", "Video", "Audio", "Document", "Installer or disk image"
// or "Other", from the text after the name's last dot (the whole name when
// it has none), lower-cased.
std::string_view large_file_kinds(std::string_view name);

// Walks `root` (not entering ".git", "node_modules" or a trash folder) and
// lists its 500 largest regular files of at least `min_bytes`, sending
// `large-progress` events at most once per 80 ms of `clock`. A root that
// names no folder gives an empty result. Fails only with Cancelled.
EngineResult<LargeFileScanResult> scan_large_files_job(
    std::string_view root, uint64_t min_bytes, const CancelFlag& cancel, EventSink& events,
    const MonotonicClock& clock = SteadyClock::instance());

}  // namespace brumlet
