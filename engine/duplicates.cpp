// Duplicate finder. Three narrowing stages, each on the survivors of the one
// before: equal size (from the walk, no file opened), equal BLAKE3 of the
// first 128 KiB, and for longer files equal BLAKE3 of the whole content read
// in 1 MiB pieces. Files under 1 KiB are ignored. A hard link is a second
// path to the same content, so it is reported as a copy; symbolic links are
// never followed. Candidate sizes are visited in ascending order so that
// groups of equal waste come out the same on every run. Cancellation is read
// at every walked item, at each size, before each whole-content digest and
// between its pieces.
#include "engine/duplicates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "engine/blake3/blake3.h"
#include "kit/error.h"
#include "kit/fd.h"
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

// Walked paths live in one buffer, each followed by a NUL so it can be
// opened in place; a candidate names its slice.
struct Candidate {
  uint64_t size;
  size_t offset;
  size_t length;
};

class PathStore {
 public:
  Candidate add(uint64_t size, std::string_view path) {
    Candidate c{size, bytes_.size(), path.size()};
    bytes_.append(path);
    bytes_.push_back('\0');
    return c;
  }
  std::string_view view(const Candidate& c) const { return {bytes_.data() + c.offset, c.length}; }
  const char* c_str(const Candidate& c) const { return bytes_.data() + c.offset; }

 private:
  std::string bytes_;
};

ordered_json dup_progress(std::string_view phase, uint64_t scanned, uint64_t hashed,
                          uint64_t total) {
  ordered_json j;
  j["phase"] = phase;
  j["scannedFiles"] = scanned;
  j["hashedFiles"] = hashed;
  j["totalToHash"] = total;
  return j;
}

// A file that was regular when walked may since have become anything: never
// follow a link, never wait on a pipe, and read only what is still a regular
// file. `length` is its length now.
UniqueFd open_regular(const char* path, uint64_t& length) {
  UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
  } else {
    length = static_cast<uint64_t>(st.st_size);
  }
  return fd;
}

// Reads until `limit` bytes or the end of the file; a short count means the
// end was reached. A short read that reaches the length from fstat is taken
// as the end, which saves a read per small file. False on a read error.
bool read_up_to(int fd, uint64_t offset, uint64_t length, uint8_t* buffer, size_t limit,
                size_t& got) {
  got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, buffer + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got < limit && offset + got == length) break;
  }
  return true;
}

enum class Read { Ok, Unreadable, Cancelled };

struct Hashed {
  Blake3Digest digest;
  size_t index;  // position in the stage's input, which keeps walk order
};

class DuplicateScan {
 public:
  DuplicateScan(std::string_view root, const CancelFlag& cancel, EventSink& events,
                const MonotonicClock& clock)
      : root_(root),
        cancel_(cancel),
        progress_(events, "dup-progress", clock),
        buffer_(new uint8_t[kDuplicatePieceBytes]) {}

  EngineResult<DuplicateScanResult> run() {
    BRUMLET_TRY_VOID(walk_by_size());
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const Candidate& a, const Candidate& b) { return a.size < b.size; });
    for (size_t i = 0; i < candidates_.size();) {
      const size_t end = size_run_end(i);
      if (end - i >= 2) total_to_hash_ += end - i;
      i = end;
    }
    for (size_t i = 0; i < candidates_.size();) {
      const size_t end = size_run_end(i);
      if (end - i >= 2) {
        if (cancelled(cancel_)) return fail(EngineError::cancelled());
        BRUMLET_TRY_VOID(hash_size_group(i, end));
      }
      i = end;
    }
    return finish();
  }

 private:
  size_t size_run_end(size_t i) const {
    size_t end = i + 1;
    while (end < candidates_.size() && candidates_[end].size == candidates_[i].size)
      ++end;
    return end;
  }

  EngineResult<void> walk_by_size() {
    // No file has a NUL in its path; the walk would take the text cut at it,
    // so answer as for a root that does not exist.
    if (root_.find('\0') != std::string::npos) {
      if (cancelled(cancel_)) return fail(EngineError::cancelled());
      return {};
    }
    WalkOptions options;
    options.metadata = WalkMetadata::Files;
    options.enter_filesystem = [](const struct statfs& fs) { return !is_pseudo_filesystem(fs); };
    bool stopped = false;
    walk(root_, options, [&](const WalkItem& item) {
      if (cancelled(cancel_)) {
        stopped = true;
        return WalkStep::Stop;
      }
      if (item.is_error() || item.kind != EntryKind::File) return WalkStep::Continue;
      const auto size = static_cast<uint64_t>(item.st->st_size);
      if (size < kDuplicateMinBytes) return WalkStep::Continue;
      ++scanned_;
      if (scanned_ % 256 == 0)
        progress_.offer([&] { return dup_progress("walking", scanned_, 0, 0); });
      candidates_.push_back(paths_.add(size, item.path));
      return WalkStep::Continue;
    });
    if (stopped) return fail(EngineError::cancelled());
    return {};
  }

  // One size: first-bytes digests, then whole-content digests where the
  // first bytes were not the whole file.
  EngineResult<void> hash_size_group(size_t begin, size_t end) {
    const uint64_t size = candidates_[begin].size;
    std::vector<Hashed> prefix;
    for (size_t i = begin; i < end; ++i) {
      Blake3Digest digest;
      if (prefix_digest(candidates_[i], digest)) prefix.push_back({digest, i});
      ++hashed_;
      if (hashed_ % 64 == 0) {
        progress_.offer([&] { return dup_progress("hashing", scanned_, hashed_, total_to_hash_); });
      }
    }
    for (const std::vector<size_t>& same_prefix : equal_digests(std::move(prefix))) {
      if (size <= kDuplicatePrefixBytes) {
        confirm(size, same_prefix);
        continue;
      }
      std::vector<Hashed> whole;
      for (size_t i : same_prefix) {
        if (cancelled(cancel_)) return fail(EngineError::cancelled());
        Blake3Digest digest;
        const Read read = whole_digest(candidates_[i], digest);
        if (read == Read::Cancelled) return fail(EngineError::cancelled());
        if (read == Read::Ok) whole.push_back({digest, i});
      }
      for (const std::vector<size_t>& same : equal_digests(std::move(whole)))
        confirm(size, same);
    }
    return {};
  }

  // Lists of two or more candidates sharing a digest, each in walk order,
  // ordered by their first member.
  static std::vector<std::vector<size_t>> equal_digests(std::vector<Hashed> hashed) {
    std::sort(hashed.begin(), hashed.end(), [](const Hashed& a, const Hashed& b) {
      return a.digest != b.digest ? a.digest < b.digest : a.index < b.index;
    });
    std::vector<std::vector<size_t>> lists;
    for (size_t i = 0; i < hashed.size();) {
      size_t end = i + 1;
      while (end < hashed.size() && hashed[end].digest == hashed[i].digest)
        ++end;
      if (end - i >= 2) {
        std::vector<size_t> list;
        for (size_t k = i; k < end; ++k)
          list.push_back(hashed[k].index);
        lists.push_back(std::move(list));
      }
      i = end;
    }
    std::sort(lists.begin(), lists.end(),
              [](const auto& a, const auto& b) { return a.front() < b.front(); });
    return lists;
  }

  bool prefix_digest(const Candidate& c, Blake3Digest& digest) {
    uint64_t length = 0;
    UniqueFd fd = open_regular(paths_.c_str(c), length);
    size_t got = 0;
    if (!fd.valid() || !read_up_to(fd.get(), 0, length, buffer_.get(), kDuplicatePrefixBytes, got))
      return false;
    digest = Blake3::hash(buffer_.get(), got);
    return true;
  }

  Read whole_digest(const Candidate& c, Blake3Digest& digest) {
    uint64_t length = 0;
    UniqueFd fd = open_regular(paths_.c_str(c), length);
    if (!fd.valid()) return Read::Unreadable;
    Blake3 hasher;
    uint64_t offset = 0;
    for (bool first = true;; first = false) {
      // A file of many GiB must not hold up a cancel.
      if (!first && cancelled(cancel_)) return Read::Cancelled;
      size_t got = 0;
      if (!read_up_to(fd.get(), offset, length, buffer_.get(), kDuplicatePieceBytes, got))
        return Read::Unreadable;
      hasher.update(buffer_.get(), got);
      offset += got;
      if (got < kDuplicatePieceBytes) break;
    }
    digest = hasher.finalize();
    return Read::Ok;
  }

  void confirm(uint64_t size, const std::vector<size_t>& members) {
    std::vector<std::string_view> raw;
    raw.reserve(members.size());
    for (size_t i : members)
      raw.push_back(paths_.view(candidates_[i]));
    std::sort(raw.begin(), raw.end(), path_less);
    DuplicateGroup group{size, {}};
    group.paths.reserve(raw.size());
    for (std::string_view p : raw)
      group.paths.push_back(lossy_text(p));
    groups_.push_back(std::move(group));
  }

  DuplicateScanResult finish() {
    auto wasted = [](const DuplicateGroup& g) { return (g.paths.size() - 1) * g.bytes_each; };
    std::stable_sort(groups_.begin(), groups_.end(),
                     [&](const auto& a, const auto& b) { return wasted(a) > wasted(b); });
    if (groups_.size() > kMaxDuplicateGroups) groups_.resize(kMaxDuplicateGroups);
    DuplicateScanResult result{lossy_text(root_), scanned_, 0, std::move(groups_)};
    for (const DuplicateGroup& g : result.groups)
      result.wasted_bytes += wasted(g);
    return result;
  }

  std::string root_;
  const CancelFlag& cancel_;
  ProgressEmitter progress_;
  std::unique_ptr<uint8_t[]> buffer_;
  PathStore paths_;
  std::vector<Candidate> candidates_;
  std::vector<DuplicateGroup> groups_;
  uint64_t scanned_ = 0;
  uint64_t hashed_ = 0;
  uint64_t total_to_hash_ = 0;
};

}  // namespace

EngineResult<DuplicateScanResult> scan_duplicates_job(std::string_view root,
                                                      const CancelFlag& cancel, EventSink& events,
                                                      const MonotonicClock& clock) {
  DuplicateScan scan(root, cancel, events, clock);
  return scan.run();
}

}  // namespace brumlet
