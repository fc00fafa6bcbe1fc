// Large-file finder. One walk, one metadata read per regular file (the
// walker's own, without following links), no file opened. ".git" and
// "node_modules" folders and trash folders (engine/trash.h), the root
// included, are not entered, and neither are kernel pseudo file systems,
// whose sizes are not disk space. What is in the trash is already on its
// way out: offered again, a clean would move it a second time. The 500
// largest are kept while walking in a bounded heap, so memory stays flat
// however many files qualify; ties keep walk order, the same outcome as a
// stable sort of everything cut to 500. The walk lists folders on a few
// threads but hands the items over in walk order, so ties and progress come
// out as from one thread. Cancellation is read at every item the folder
// filter lets through.
#include "engine/large_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "engine/trash.h"
#include "kit/error.h"
#include "kit/paths.h"
#include "kit/text.h"
#include "kit/walker.h"

namespace brumlet {

ordered_json to_json(const LargeFile& file) {
  ordered_json j;
  j["path"] = file.path;
  j["name"] = file.name;
  j["bytes"] = file.bytes;
  if (file.modified_days_ago) {
    j["modifiedDaysAgo"] = *file.modified_days_ago;
  } else {
    j["modifiedDaysAgo"] = nullptr;
  }
  j["kind"] = file.kind;
  return j;
}

ordered_json to_json(const LargeFileScanResult& result) {
  ordered_json j;
  j["root"] = result.root;
  j["scannedFiles"] = result.scanned_files;
  j["totalBytes"] = result.total_bytes;
  ordered_json files = ordered_json::array();
  for (const LargeFile& f : result.files)
    files.push_back(to_json(f));
  j["files"] = std::move(files);
  return j;
}

std::string_view large_file_kinds(std::string_view name) {
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>([] {
    std::unordered_map<std::string_view, std::string_view> t;
    const struct {
      std::string_view kind;
      std::initializer_list<std::string_view> extensions;
    } rows[] = {
        {"Archive", {"7z", "gz", "xz", "zip", "rar", "tar", "bz2", "tgz"}},
        {"Photo",
         {"jpg", "png", "raw", "cr2", "nef", "arw", "dng", "psd", "gif", "jpeg", "heic", "tiff"}},
        {"Video", {"mp4", "mov", "avi", "mkv", "m4v", "wmv", "flv", "mpg", "webm", "mpeg"}},
        {"Audio", {"mp3", "wav", "aac", "m4a", "ogg", "flac", "aiff"}},
        {"Document",
         {"pdf", "doc", "ppt", "xls", "key", "docx", "pptx", "xlsx", "pages", "numbers"}},
        {"Installer or disk image",
         {"dmg", "iso", "img", "vdi", "pkg", "msi", "exe", "deb", "vmdk", "qcow2"}},
    };
    for (const auto& row : rows)
      for (std::string_view ext : row.extensions)
        t.emplace(ext, row.kind);
    return t;
  }());
  const size_t dot = name.rfind('.');
  const std::string extension =
      lower_full(dot == std::string_view::npos ? name : name.substr(dot + 1));
  const auto it = table->find(extension);
  return it == table->end() ? std::string_view("Other") : it->second;
}

namespace {

struct Kept {
  uint64_t bytes;
  uint64_t order;  // walk order
  std::string path;
  std::optional<uint64_t> days;
};

// Best first: larger, then earlier in the walk.
bool better(const Kept& a, const Kept& b) {
  return a.bytes != b.bytes ? a.bytes > b.bytes : a.order < b.order;
}

std::optional<uint64_t> days_since(const struct timespec& modified, const struct timespec& now) {
  if (modified.tv_sec > now.tv_sec ||
      (modified.tv_sec == now.tv_sec && modified.tv_nsec > now.tv_nsec))
    return std::nullopt;
  // Unsigned, so that even the earliest representable time cannot overflow.
  uint64_t seconds = static_cast<uint64_t>(now.tv_sec) - static_cast<uint64_t>(modified.tv_sec);
  if (now.tv_nsec < modified.tv_nsec) --seconds;
  return seconds / 86400;
}

bool skipped_folder(const WalkItem& item) {
  return item.kind == EntryKind::Dir && (item.name == ".git" || item.name == "node_modules");
}

ordered_json large_progress(uint64_t scanned, std::string_view path) {
  ordered_json j;
  j["scannedFiles"] = scanned;
  j["currentPath"] = lossy_text(path);
  return j;
}

}  // namespace

EngineResult<LargeFileScanResult> scan_large_files_job(std::string_view root, uint64_t min_bytes,
                                                       const CancelFlag& cancel, EventSink& events,
                                                       const MonotonicClock& clock) {
  // No file has a NUL in its path; the walk would take the text cut at it,
  // so answer as for a root that does not exist.
  if (root.find('\0') != std::string_view::npos) {
    if (cancelled(cancel)) return fail(EngineError::cancelled());
    return LargeFileScanResult{lossy_text(root), 0, 0, {}};
  }
  ProgressEmitter progress(events, "large-progress", clock);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t scanned = 0;
  // A heap whose top is the worst kept file, the one the next better file
  // replaces.
  std::vector<Kept> heap;
  heap.reserve(kMaxLargeFiles);

  const TrashFolders trash(root);
  WalkOptions options;
  options.metadata = WalkMetadata::Files;
  options.filter = [&trash](const WalkItem& item) {
    return !skipped_folder(item) && !trash.holds(item);
  };
  options.enter_folder = [&trash](const struct stat& folder) {
    return !trash.is_home_trash(folder);
  };
  options.enter_filesystem = [](const struct statfs& fs) { return !is_pseudo_filesystem(fs); };
  bool stopped = false;
  WalkPool pool;
  walk_parallel(pool, root, options, [&](const WalkItem& item) {
    if (cancelled(cancel)) {
      stopped = true;
      return WalkStep::Stop;
    }
    if (item.is_error() || item.kind != EntryKind::File) return WalkStep::Continue;
    ++scanned;
    if (scanned % 512 == 0) progress.offer([&] { return large_progress(scanned, item.path); });
    const auto bytes = static_cast<uint64_t>(item.st->st_size);
    if (bytes < min_bytes) return WalkStep::Continue;
    Kept candidate{bytes, scanned, {}, {}};
    if (heap.size() == kMaxLargeFiles && !better(candidate, heap.front()))
      return WalkStep::Continue;
    candidate.path.assign(item.path);
    candidate.days = days_since(item.st->st_mtim, now);
    if (heap.size() == kMaxLargeFiles) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = std::move(candidate);
    } else {
      heap.push_back(std::move(candidate));
    }
    std::push_heap(heap.begin(), heap.end(), better);
    return WalkStep::Continue;
  });
  if (stopped) return fail(EngineError::cancelled());

  std::sort(heap.begin(), heap.end(), better);
  LargeFileScanResult result{lossy_text(root), scanned, 0, {}};
  result.files.reserve(heap.size());
  for (Kept& k : heap) {
    const std::string_view name = file_name(k.path);
    result.total_bytes += k.bytes;
    result.files.push_back(LargeFile{lossy_text(k.path), lossy_text(name), k.bytes, k.days,
                                     std::string(large_file_kinds(name))});
  }
  return result;
}

}  // namespace brumlet
