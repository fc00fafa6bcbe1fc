// The junk scan. Stages: build the table (roots from the environment, each
// kept only when it is an existing folder that does not hold the home
// folder), list each root one level with the walker, measure each listed
// folder with a second walk (folders listed on a few threads; only sums come
// out, so their order cannot show), then the developer caches. Every count of
// unreadable things goes to the category's lockedCount; only cancellation
// ends the scan, checked at each root, each child and each measured item.
// Recency is judged against one wall-clock reading taken at the start, so
// files being written right now are neither listed nor sized.
#include "engine/junk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "kit/fd.h"
#include "kit/paths.h"
#include "kit/places.h"
#include "kit/text.h"
#include "kit/walker.h"

namespace brumlet {

std::vector<std::string> keep_existing_roots(std::vector<std::string> paths) {
  std::vector<std::string> kept;
  for (std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!kept.empty() && paths_equal(kept.back(), p)) continue;
    kept.push_back(std::move(p));
  }
  return kept;
}

namespace {

// A junk root must not be "/", the home folder or anything above it: a
// clean may empty a junk root, and XDG_CACHE_HOME=/ or a download folder of
// "$HOME/.." would otherwise put the whole home inside the fence.
bool encloses_home(const std::string& root, const std::optional<std::string>& home) {
  const auto c = canonical_path(root);
  if (!c) return false;  // missing: keep_existing_roots drops it
  if (*c == "/") return true;
  if (!home) return false;
  const std::string h = canonical_path(*home).value_or(*home);
  return path_starts_with(h, *c);
}

std::vector<std::string> candidate(const std::optional<std::string>& folder,
                                   const std::optional<std::string>& home) {
  if (!folder || encloses_home(*folder, home)) return {};
  return keep_existing_roots({*folder});
}

}  // namespace

std::vector<JunkCategoryDef> junk_categories() {
  const auto home = home_folder();
  const std::optional<std::string> logs =
      home ? std::optional(join_path(*home, ".local/state")) : std::nullopt;
  std::vector<JunkCategoryDef> table;
  table.push_back({candidate(user_cache_folder(), home), "app_caches", "Application caches",
                   std::nullopt, false});
  table.push_back({candidate(temporary_folder(), home), "junk_files", "Junk & temporary files",
                   std::nullopt, false});
  // ~/.local/state also holds applications' state (keys, editor history), so
  // nothing there is ticked before the user looks.
  table.push_back({candidate(logs, home), "logs", "Logs", std::nullopt, false});
  table.push_back(
      {candidate(download_folder(), home), "downloads", "Incomplete downloads",
       std::vector<std::string>{"crdownload", "part", "partial", "download", "opdownload", "tmp"},
       true});
  return table;
}

std::vector<std::string> fence_roots() {
  std::vector<std::string> roots;
  for (JunkCategoryDef& row : junk_categories()) {
    for (std::string& r : row.roots)
      roots.push_back(std::move(r));
  }
  return roots;
}

bool modified_recently(std::optional<WallTime> modified, WallTime now) {
  if (!modified || *modified > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count() < 600;
}

namespace {

WallTime modification_time(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

EngineResult<TreeMeasure> measure_tree(const std::string& folder, WallTime now,
                                       const CancelFlag& cancel) {
  WalkPool pool;
  return measure_tree(pool, folder, now, cancel);
}

EngineResult<TreeMeasure> measure_tree(WalkPool& pool, const std::string& folder, WallTime now,
                                       const CancelFlag& cancel) {
  TreeMeasure m;
  bool stopped = false;
  WalkOptions options;
  // Another file system below (a mount) is not this folder's junk.
  options.same_filesystem = true;
  walk_parallel(pool, folder, options, [&](const WalkItem& item) {
    if (cancelled(cancel)) {
      stopped = true;
      return WalkStep::Stop;
    }
    if (item.is_error()) {
      ++m.unreadable;
    } else if (item.kind == EntryKind::File &&
               !modified_recently(modification_time(*item.st), now)) {
      ++m.files;
      m.bytes += static_cast<uint64_t>(item.st->st_size);
    }
    return WalkStep::Continue;
  });
  if (stopped) return fail(EngineError::cancelled());
  return m;
}

ordered_json to_json(const JunkCategory& c) {
  ordered_json j;
  j["id"] = c.id;
  j["name"] = c.name;
  j["totalBytes"] = c.total_bytes;
  j["lockedCount"] = c.locked_count;
  j["entries"] = ordered_json::array();
  for (const JunkEntry& e : c.entries)
    j["entries"].push_back(to_json(e));
  j["defaultSelected"] = c.default_selected;
  if (c.note) j["note"] = *c.note;
  return j;
}

ordered_json to_json(const JunkScanResult& r) {
  ordered_json j;
  j["categories"] = ordered_json::array();
  for (const JunkCategory& c : r.categories)
    j["categories"].push_back(to_json(c));
  j["totalBytes"] = r.total_bytes;
  return j;
}

ordered_json to_json(const ScanProgress& p) {
  ordered_json j;
  j["percent"] = p.percent;
  j["currentPath"] = p.current_path;
  return j;
}

std::optional<std::string> dev_caches_note(const DevToolSet& held) {
  const auto tools = held.tools();
  if (tools.empty()) return std::nullopt;
  std::string names;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) names += i + 1 == tools.size() ? " and " : ", ";
    names += dev_tool_display_name(tools[i]);
  }
  const bool one = tools.size() == 1;
  return names + (one ? " is" : " are") + " running, so " + (one ? "its" : "their") +
         " caches are not listed. Quit " + (one ? "it" : "them") +
         " and scan again to include them.";
}

namespace {

void finish(JunkCategory& c) {
  std::stable_sort(c.entries.begin(), c.entries.end(),
                   [](const JunkEntry& a, const JunkEntry& b) { return a.bytes > b.bytes; });
  c.total_bytes = 0;
  for (const JunkEntry& e : c.entries)
    c.total_bytes += e.bytes;
}

uint8_t percent_of(uint64_t visited, uint64_t denominator) {
  return static_cast<uint8_t>(std::min<uint64_t>(99, visited * 100 / denominator));
}

bool has_extension(std::string_view name, const std::vector<std::string>& extensions) {
  const std::string lower = lower_full(name);
  for (const std::string& ext : extensions) {
    if (lower.size() > ext.size() && lower.ends_with(ext) &&
        lower[lower.size() - ext.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The entries of one root, added to `out`.
EngineResult<void> scan_root(WalkPool& pool, const std::string& root, const JunkCategoryDef& row,
                             uint8_t percent, WallTime now, const ProgressCallback& progress,
                             const CancelFlag& cancel, JunkCategory& out) {
  EngineResult<void> outcome;
  WalkOptions options;
  options.max_depth = 1;
  // A mount point below a root (a running AppImage in /tmp) is not junk.
  options.same_filesystem = true;
  walk(root, options, [&](const WalkItem& item) {
    if (item.depth == 0) {
      // The root itself; an error here is a listing that could not be
      // opened, or one that broke off part-way and ends there.
      if (item.is_error()) ++out.locked_count;
      return WalkStep::Continue;
    }
    if (cancelled(cancel)) {
      outcome = fail(EngineError::cancelled());
      return WalkStep::Stop;
    }
    if (item.is_error()) {
      ++out.locked_count;
      return WalkStep::Continue;
    }
    if (item.kind == EntryKind::Symlink) return WalkStep::Continue;
    const std::string path(item.path);
    // Every child the scan examines is reported, also one dropped below.
    progress(percent, lossy_text(path));
    if (item.kind == EntryKind::Other) return WalkStep::Continue;  // pipe, socket, device
    if (item.kind == EntryKind::Dir) {
      if (row.extensions) return WalkStep::Continue;
      auto m = measure_tree(pool, path, now, cancel);
      if (!m) {
        outcome = fail(std::move(m).error());
        return WalkStep::Stop;
      }
      out.locked_count += m->unreadable;
      if (m->files > 0) {
        out.entries.push_back({lossy_text(path), lossy_text(item.name), m->bytes, m->files, true});
      }
      return WalkStep::Continue;
    }
    if (row.extensions && !has_extension(item.name, *row.extensions)) return WalkStep::Continue;
    if (modified_recently(modification_time(*item.st), now)) return WalkStep::Continue;
    out.entries.push_back({lossy_text(path), lossy_text(item.name),
                           static_cast<uint64_t>(item.st->st_size), 1, false});
    return WalkStep::Continue;
  });
  return outcome;
}

// The developer-cache category.
EngineResult<JunkCategory> scan_dev_category(WalkPool& pool, const DevCacheRoots& roots,
                                             uint8_t percent, WallTime now,
                                             const ProgressCallback& progress,
                                             const CancelFlag& cancel) {
  constexpr uint64_t kMinimumBytes = 10'000'000;
  const DevToolSet running = running_dev_tools(process_command_lines());
  JunkCategory c{"dev_caches", "Developer caches", 0, 0, {}, false, std::nullopt};
  DevToolSet held;
  for (const DevCacheItem& item : scan_dev_caches(roots)) {
    if (running.contains(item.tool)) {
      held.add(item.tool);
      continue;
    }
    const std::string path = lossy_text(item.path);
    progress(percent, path);
    BRUMLET_TRY(const TreeMeasure m, measure_tree(pool, item.path, now, cancel));
    c.locked_count += m.unreadable;
    if (m.bytes >= kMinimumBytes && m.files > 0) {
      c.entries.push_back({path, item.name, m.bytes, m.files, true});
    }
  }
  finish(c);
  c.note = dev_caches_note(held);
  return c;
}

}  // namespace

EngineResult<JunkScanResult> scan_junk_categories(const ProgressCallback& progress,
                                                  const CancelFlag& cancel) {
  const std::vector<JunkCategoryDef> table = junk_categories();
  uint64_t denominator = 0;
  for (const JunkCategoryDef& row : table)
    denominator += std::max<size_t>(1, row.roots.size());
  const WallTime now = std::chrono::system_clock::now();
  uint64_t visited = 0;
  // One pool for every measured folder, so its threads start once.
  WalkPool pool;

  JunkScanResult result;
  for (const JunkCategoryDef& row : table) {
    JunkCategory c{row.id, row.name, 0, 0, {}, row.default_selected, std::nullopt};
    for (const std::string& root : row.roots) {
      if (cancelled(cancel)) return fail(EngineError::cancelled());
      BRUMLET_TRY_VOID(
          scan_root(pool, root, row, percent_of(visited, denominator), now, progress, cancel, c));
      ++visited;
    }
    finish(c);
    result.categories.push_back(std::move(c));
  }

  if (const auto roots = dev_cache_roots()) {
    BRUMLET_TRY(JunkCategory dev, scan_dev_category(pool, *roots, percent_of(visited, denominator),
                                                    now, progress, cancel));
    result.categories.push_back(std::move(dev));
  }

  progress(100, "");
  for (const JunkCategory& c : result.categories)
    result.total_bytes += c.total_bytes;
  return result;
}

EngineResult<JunkScanResult> scan_junk_job(EventSink& events, const CancelFlag& cancel,
                                           const MonotonicClock& clock) {
  ProgressEmitter emitter(events, kScanProgressEvent, clock);
  BRUMLET_TRY(
      JunkScanResult result,
      scan_junk_categories(
          [&](uint8_t percent, std::string_view path) {
            emitter.offer([&] { return to_json(ScanProgress{percent, std::string(path)}); });
          },
          cancel));
  // Sent even when the scan's own last call fell to the throttle.
  emitter.emit_now(to_json(ScanProgress{100, ""}));
  return result;
}

}  // namespace brumlet
