// Duplicate finder. Three narrowing stages, each on the groups the one before
// left: group_by_size (from the walk, no file opened), group_by_prefix_digest
// (BLAKE3 of the first 128 KiB) and confirm_by_full_digest (BLAKE3 of the
// whole content read in 1 MiB pieces, for files longer than their first
// bytes). Files under 1 KiB are ignored, and trash folders (engine/trash.h),
// the root included, are not entered: a copy in the trash listed first would
// be the one kept while the live file is ticked. A hard link is a second
// path to the same content, so it is reported as a copy; symbolic links are
// never followed. Sizes are taken in ascending order, each through both digest
// stages before the next, so that groups of equal waste come out the same on
// every run. Cancellation is read at every walked item, at each size, before
// each whole-content digest and between its pieces.
//
// The digests come from one source, asked in walk order: this thread's
// reader, or a pool that reads ahead where the files' devices take more than
// one reader or are read as one stream (engine/digest_pool.h). Groups,
// events and cancellation points are decided here alone, so they are the
// same on any number of threads.
#include "engine/duplicates.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "engine/digest_pool.h"
#include "engine/trash.h"
#include "kit/error.h"
#include "kit/paths.h"
#include "kit/text.h"
#include "kit/walker.h"

namespace brumlet {

ordered_json to_json(const DuplicateGroup& group) {
  ordered_json j;
  j["bytesEach"] = group.bytes_each;
  j["paths"] = group.paths;
  return j;
}

ordered_json to_json(const DuplicateScanResult& result) {
  ordered_json j;
  j["root"] = result.root;
  j["scannedFiles"] = result.scanned_files;
  j["wastedBytes"] = result.wasted_bytes;
  ordered_json groups = ordered_json::array();
  for (const DuplicateGroup& g : result.groups)
    groups.push_back(to_json(g));
  j["groups"] = std::move(groups);
  return j;
}

namespace {

// Files that may share their content, in groups of one size each, the file
// numbers of a group in walk order. Every group's files sit in one list, so
// the many groups of two cost no allocation each.
class Groups {
 public:
  struct Group {
    uint64_t size;
    std::span<const uint32_t> files;
  };

  template <class It>
  void add(uint64_t size, It first, It last) {
    const auto begin = static_cast<uint32_t>(files_.size());
    files_.insert(files_.end(), first, last);
    groups_.push_back({size, begin, static_cast<uint32_t>(files_.size())});
  }
  size_t size() const { return groups_.size(); }
  Group operator[](size_t i) const {
    const Range& r = groups_[i];
    return {r.size, std::span<const uint32_t>(files_).subspan(r.begin, r.end - r.begin)};
  }
  // Every group's files, the groups in order.
  const std::vector<uint32_t>& files() const { return files_; }

 private:
  struct Range {
    uint64_t size;
    uint32_t begin;
    uint32_t end;
  };
  std::vector<uint32_t> files_;
  std::vector<Range> groups_;
};

class Progress {
 public:
  Progress(EventSink& events, const MonotonicClock& clock)
      : emitter_(events, "dup-progress", clock) {}

  void walked_one() {
    ++scanned;
    if (scanned % 256 == 0) emitter_.offer([&] { return payload("walking"); });
  }
  void hashed_one() {
    ++hashed;
    if (hashed % 64 == 0) emitter_.offer([&] { return payload("hashing"); });
  }

  uint64_t scanned = 0;
  uint64_t hashed = 0;
  uint64_t total_to_hash = 0;

 private:
  ordered_json payload(std::string_view phase) const {
    ordered_json j;
    j["phase"] = phase;
    j["scannedFiles"] = scanned;
    j["hashedFiles"] = hashed;
    j["totalToHash"] = total_to_hash;
    return j;
  }

  ProgressEmitter emitter_;
};

struct Walked {
  DigestFiles files;
  std::vector<uint64_t> sizes;  // by file number
};

EngineResult<Walked> walk_files(const std::string& root, const CancelFlag& cancel,
                                Progress& progress) {
  Walked walked;
  // No file has a NUL in its path; the walk would take the text cut at it,
  // so answer as for a root that does not exist.
  if (root.find('\0') != std::string::npos) {
    if (cancelled(cancel)) return fail(EngineError::cancelled());
    return walked;
  }
  const TrashFolders trash(root);
  WalkOptions options;
  options.metadata = WalkMetadata::Files;
  options.filter = [&trash](const WalkItem& item) { return !trash.holds(item); };
  options.enter_folder = [&trash](const struct stat& folder) {
    return !trash.is_home_trash(folder);
  };
  options.enter_filesystem = [](const struct statfs& fs) { return !is_pseudo_filesystem(fs); };
  bool stopped = false;
  walk(root, options, [&](const WalkItem& item) {
    if (cancelled(cancel)) {
      stopped = true;
      return WalkStep::Stop;
    }
    if (item.is_error() || item.kind != EntryKind::File) return WalkStep::Continue;
    const auto size = static_cast<uint64_t>(item.st->st_size);
    if (size < kDuplicateMinBytes) return WalkStep::Continue;
    progress.walked_one();
    walked.files.add(item.path, item.st->st_dev);
    walked.sizes.push_back(size);
    return WalkStep::Continue;
  });
  if (stopped) return fail(EngineError::cancelled());
  return walked;
}

// Sizes that two or more files share, ascending.
Groups group_by_size(const std::vector<uint64_t>& sizes) {
  std::vector<uint32_t> by_size(sizes.size());
  for (uint32_t file = 0; file < by_size.size(); ++file)
    by_size[file] = file;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](uint32_t a, uint32_t b) { return sizes[a] < sizes[b]; });
  Groups groups;
  for (size_t i = 0; i < by_size.size();) {
    size_t end = i + 1;
    while (end < by_size.size() && sizes[by_size[end]] == sizes[by_size[i]])
      ++end;
    if (end - i >= 2) groups.add(sizes[by_size[i]], by_size.begin() + i, by_size.begin() + end);
    i = end;
  }
  return groups;
}

struct Hashed {
  Blake3Digest digest;
  uint32_t file;
};

// Adds the groups of two or more files sharing a digest, each in walk order,
// ordered by their first member.
void split_by_digest(uint64_t size, std::vector<Hashed> hashed, Groups& out) {
  std::sort(hashed.begin(), hashed.end(), [](const Hashed& a, const Hashed& b) {
    return a.digest != b.digest ? a.digest < b.digest : a.file < b.file;
  });
  std::vector<std::pair<size_t, size_t>> same;  // ranges of `hashed`
  for (size_t i = 0; i < hashed.size();) {
    size_t end = i + 1;
    while (end < hashed.size() && hashed[end].digest == hashed[i].digest)
      ++end;
    if (end - i >= 2) same.emplace_back(i, end);
    i = end;
  }
  std::sort(same.begin(), same.end(), [&](const auto& a, const auto& b) {
    return hashed[a.first].file < hashed[b.first].file;
  });
  std::vector<uint32_t> files;
  for (const auto& [begin, end] : same) {
    files.clear();
    for (size_t k = begin; k < end; ++k)
      files.push_back(hashed[k].file);
    out.add(size, files.begin(), files.end());
  }
}

// An unreadable file drops out of its group.
Groups group_by_prefix_digest(Groups::Group same_size, DigestSource& digests, Progress& progress) {
  std::vector<Hashed> hashed;
  for (uint32_t file : same_size.files) {
    const Digest digest = digests.prefix(file);
    if (digest.read == Digest::Read::Ok) hashed.push_back({digest.value, file});
    progress.hashed_one();
  }
  Groups same_prefix;
  split_by_digest(same_size.size, std::move(hashed), same_prefix);
  return same_prefix;
}

// A file no longer than its first bytes was hashed whole already.
EngineResult<Groups> confirm_by_full_digest(uint64_t size, const Groups& same_prefix,
                                            DigestSource& digests, const CancelFlag& cancel) {
  if (size > kDuplicatePrefixBytes) {
    std::vector<uint32_t> planned;
    for (size_t i = 0; i < same_prefix.size(); ++i) {
      const Groups::Group group = same_prefix[i];
      planned.insert(planned.end(), group.files.begin(), group.files.end());
    }
    digests.plan_full(std::move(planned));
  }
  Groups confirmed;
  for (size_t i = 0; i < same_prefix.size(); ++i) {
    const Groups::Group group = same_prefix[i];
    if (group.size <= kDuplicatePrefixBytes) {
      confirmed.add(group.size, group.files.begin(), group.files.end());
      continue;
    }
    std::vector<Hashed> hashed;
    for (uint32_t file : group.files) {
      if (cancelled(cancel)) return fail(EngineError::cancelled());
      const Digest digest = digests.full(file);
      if (digest.read == Digest::Read::Cancelled) return fail(EngineError::cancelled());
      if (digest.read == Digest::Read::Ok) hashed.push_back({digest.value, file});
    }
    split_by_digest(group.size, std::move(hashed), confirmed);
  }
  return confirmed;
}

DuplicateGroup to_duplicate_group(const DigestFiles& files, Groups::Group group) {
  std::vector<std::string_view> raw;
  raw.reserve(group.files.size());
  for (uint32_t file : group.files)
    raw.push_back(files.path(file));
  std::sort(raw.begin(), raw.end(), path_less);
  DuplicateGroup out{group.size, {}};
  out.paths.reserve(raw.size());
  for (std::string_view p : raw)
    out.paths.push_back(lossy_text(p));
  return out;
}

// Where in `groups.files()` each size longer than its first bytes ends:
// after those the scan plans whole-content digests.
std::vector<size_t> plan_points(const Groups& groups) {
  std::vector<size_t> points;
  size_t end = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    end += groups[i].files.size();
    if (groups[i].size > kDuplicatePrefixBytes) points.push_back(end);
  }
  return points;
}

// Most waste first, equal waste in the order found; the cap keeps the first.
DuplicateScanResult rank(std::string_view root, uint64_t scanned,
                         std::vector<DuplicateGroup> groups) {
  auto wasted = [](const DuplicateGroup& g) { return (g.paths.size() - 1) * g.bytes_each; };
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const auto& a, const auto& b) { return wasted(a) > wasted(b); });
  if (groups.size() > kMaxDuplicateGroups) groups.resize(kMaxDuplicateGroups);
  DuplicateScanResult result{lossy_text(root), scanned, 0, std::move(groups)};
  for (const DuplicateGroup& g : result.groups)
    result.wasted_bytes += wasted(g);
  return result;
}

}  // namespace

EngineResult<DuplicateScanResult> scan_duplicates_job(std::string_view root,
                                                      const CancelFlag& cancel, EventSink& events,
                                                      const MonotonicClock& clock) {
  Progress progress(events, clock);
  BRUMLET_TRY(const Walked walked, walk_files(std::string(root), cancel, progress));
  const Groups by_size = group_by_size(walked.sizes);
  progress.total_to_hash = by_size.files().size();
  const std::vector<size_t> plans = plan_points(by_size);
  const std::unique_ptr<DigestSource> digests =
      open_digest_source(walked.files, by_size.files(), plans, cancel);
  std::vector<DuplicateGroup> found;
  for (size_t i = 0; i < by_size.size(); ++i) {
    if (cancelled(cancel)) return fail(EngineError::cancelled());
    BRUMLET_TRY(const Groups confirmed,
                confirm_by_full_digest(by_size[i].size,
                                       group_by_prefix_digest(by_size[i], *digests, progress),
                                       *digests, cancel));
    for (size_t k = 0; k < confirmed.size(); ++k)
      found.push_back(to_duplicate_group(walked.files, confirmed[k]));
  }
  return rank(root, progress.scanned, std::move(found));
}

}  // namespace brumlet
