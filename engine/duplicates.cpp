// Duplicate finder. Three narrowing stages, each on the survivors of the one
// before: equal size (from the walk, no file opened), equal BLAKE3 of the
// first 128 KiB, and for longer files equal BLAKE3 of the whole content read
// in 1 MiB pieces. Files under 1 KiB are ignored. A hard link is a second
// path to the same content, so it is reported as a copy; symbolic links are
// never followed. Candidate sizes are visited in ascending order so that
// groups of equal waste come out the same on every run. Cancellation is read
// at every walked item, at each size, before each whole-content digest and
// between its pieces.
//
// Where the files' devices allow more than one reader, a pool hashes ahead
// while this thread takes the digests in the order the one-thread scan
// computes them, so groups, events and cancellation points stay the same.
#include "engine/duplicates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/blake3/blake3.h"
#include "engine/hash_threads.h"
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
  uint32_t length;
  uint32_t device;  // index into the scan's list of devices
};

class PathStore {
 public:
  Candidate add(uint64_t size, std::string_view path, uint32_t device) {
    Candidate c{size, bytes_.size(), static_cast<uint32_t>(path.size()), device};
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
    if (plan_pool()) {
      BRUMLET_TRY_VOID(hash_in_parallel());
      return finish();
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
      candidates_.push_back(paths_.add(size, item.path, device_index(item.st->st_dev)));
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

  bool prefix_digest(const Candidate& c, Blake3Digest& digest) const {
    return prefix_digest(c, buffer_.get(), digest);
  }
  bool prefix_digest(const Candidate& c, uint8_t* buffer, Blake3Digest& digest) const {
    uint64_t length = 0;
    UniqueFd fd = open_regular(paths_.c_str(c), length);
    size_t got = 0;
    if (!fd.valid() || !read_up_to(fd.get(), 0, length, buffer, kDuplicatePrefixBytes, got))
      return false;
    digest = Blake3::hash(buffer, got);
    return true;
  }

  Read whole_digest(const Candidate& c, Blake3Digest& digest) const {
    return whole_digest(c, buffer_.get(), digest);
  }
  Read whole_digest(const Candidate& c, uint8_t* buffer, Blake3Digest& digest) const {
    uint64_t length = 0;
    UniqueFd fd = open_regular(paths_.c_str(c), length);
    if (!fd.valid()) return Read::Unreadable;
    Blake3 hasher;
    uint64_t offset = 0;
    for (bool first = true;; first = false) {
      // A file of many GiB must not hold up a cancel.
      if (!first && cancelled(cancel_)) return Read::Cancelled;
      size_t got = 0;
      if (!read_up_to(fd.get(), offset, length, buffer, kDuplicatePieceBytes, got))
        return Read::Unreadable;
      hasher.update(buffer, got);
      offset += got;
      if (got < kDuplicatePieceBytes) break;
    }
    digest = hasher.finalize();
    return Read::Ok;
  }

  uint32_t device_index(dev_t device) {
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].id == device) return static_cast<uint32_t>(i);
    devices_.push_back({device, 0, 0});
    return static_cast<uint32_t>(devices_.size() - 1);
  }

  // Reader counts per device of the files to hash; a pool only where some
  // device takes more than one.
  bool plan_pool() {
    std::vector<bool> used(devices_.size(), false);
    for (size_t i = 0; i < candidates_.size();) {
      const size_t end = size_run_end(i);
      if (end - i >= 2)
        for (size_t k = i; k < end; ++k)
          used[candidates_[k].device] = true;
      i = end;
    }
    const unsigned forced = forced_hash_threads();
    pool_size_ = 1;
    for (size_t d = 0; d < devices_.size(); ++d) {
      if (!used[d]) continue;
      devices_[d].limit = forced > 0 ? forced : hash_threads_for_device(devices_[d].id);
      pool_size_ = std::max(pool_size_, devices_[d].limit);
    }
    return pool_size_ > 1;
  }

  // One digest computed ahead: empty, being computed, or done.
  enum class Slot : uint8_t { Free, Taken, Done };
  struct PrefixSlot {
    Slot state = Slot::Free;
    bool ok = false;
    Blake3Digest digest{};
  };
  struct WholeSlot {
    Slot state = Slot::Free;
    Read read = Read::Unreadable;
    Blake3Digest digest{};
  };

  // The first-bytes digests run up to this many files ahead of the one being
  // taken; the ring holds their results.
  size_t prefix_window() const { return 32 * pool_size_; }
  static constexpr size_t kPrefixBatch = 16;

  EngineResult<void> hash_in_parallel() {
    for (size_t i = 0; i < candidates_.size();) {
      const size_t end = size_run_end(i);
      if (end - i >= 2)
        for (size_t k = i; k < end; ++k)
          order_.push_back(k);
      i = end;
    }
    ring_.assign(prefix_window(), PrefixSlot{});
    std::vector<std::thread> workers;
    workers.reserve(pool_size_);
    for (unsigned t = 0; t < pool_size_; ++t)
      workers.emplace_back([this] { work(); });
    auto result = take_in_order();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_workers_.notify_all();
    for (std::thread& t : workers)
      t.join();
    return result;
  }

  // The one-thread scan's loop, with each digest waited for instead of
  // computed here.
  EngineResult<void> take_in_order() {
    size_t position = 0;
    for (size_t i = 0; i < candidates_.size();) {
      const size_t end = size_run_end(i);
      if (end - i < 2) {
        i = end;
        continue;
      }
      if (cancelled(cancel_)) return fail(EngineError::cancelled());
      const uint64_t size = candidates_[i].size;
      std::vector<Hashed> prefix;
      for (size_t k = i; k < end; ++k, ++position) {
        PrefixSlot done = take_prefix(position);
        if (done.ok) prefix.push_back({done.digest, k});
        ++hashed_;
        if (hashed_ % 64 == 0) {
          progress_.offer(
              [&] { return dup_progress("hashing", scanned_, hashed_, total_to_hash_); });
        }
      }
      std::vector<std::vector<size_t>> lists = equal_digests(std::move(prefix));
      if (size > kDuplicatePrefixBytes) {
        std::vector<size_t> jobs;
        for (const std::vector<size_t>& list : lists)
          jobs.insert(jobs.end(), list.begin(), list.end());
        start_whole(std::move(jobs));
      }
      size_t job = 0;
      for (const std::vector<size_t>& same_prefix : lists) {
        if (size <= kDuplicatePrefixBytes) {
          confirm(size, same_prefix);
          continue;
        }
        std::vector<Hashed> whole;
        for (size_t k : same_prefix) {
          if (cancelled(cancel_)) return fail(EngineError::cancelled());
          WholeSlot done = take_whole(job++);
          if (done.read == Read::Cancelled) return fail(EngineError::cancelled());
          if (done.read == Read::Ok) whole.push_back({done.digest, k});
        }
        for (const std::vector<size_t>& same : equal_digests(std::move(whole)))
          confirm(size, same);
      }
      i = end;
    }
    return {};
  }

  // Every finished digest from `position` on is taken under one lock, so
  // that small files cost a lock and a wake-up per run, not per file.
  PrefixSlot take_prefix(size_t position) {
    if (position < taken_run_end_) return taken_run_[position - taken_run_begin_];
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = {false, position};
    result_ready_.wait(lock, [&] { return ring_[position % ring_.size()].state == Slot::Done; });
    taken_run_.clear();
    size_t p = position;
    for (; p < order_.size() && ring_[p % ring_.size()].state == Slot::Done; ++p) {
      PrefixSlot& slot = ring_[p % ring_.size()];
      taken_run_.push_back(slot);
      slot = PrefixSlot{};
    }
    taken_ = p;
    lock.unlock();
    taken_run_begin_ = position;
    taken_run_end_ = p;
    // The look-ahead moved on by the whole run.
    if (p - position > 1) {
      wake_workers_.notify_all();
    } else {
      wake_workers_.notify_one();
    }
    return taken_run_.front();
  }

  void start_whole(std::vector<size_t> jobs) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      whole_jobs_ = std::move(jobs);
      whole_.assign(whole_jobs_.size(), WholeSlot{});
      next_whole_ = 0;
    }
    wake_workers_.notify_all();
  }

  WholeSlot take_whole(size_t job) {
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = {true, job};
    result_ready_.wait(lock, [&] { return whole_[job].state == Slot::Done; });
    return whole_[job];
  }

  bool device_free(size_t candidate) const {
    const Device& d = devices_[candidates_[candidate].device];
    return d.active < d.limit;
  }

  // Under the lock: the next job a worker may start, whole-content digests
  // first, since this thread waits on them; first-bytes digests as a run of
  // up to kPrefixBatch files of one device, fewer when little is left to
  // share among the workers. False when none may start now.
  bool pick_job(bool& whole, size_t& index, size_t& count) {
    while (next_whole_ < whole_.size() && whole_[next_whole_].state != Slot::Free)
      ++next_whole_;
    for (size_t j = next_whole_; j < whole_.size() && j < next_whole_ + 64; ++j) {
      if (whole_[j].state == Slot::Free && device_free(whole_jobs_[j])) {
        whole = true;
        index = j;
        count = 1;
        return true;
      }
    }
    // Positions before taken_ have been consumed and their slots reused;
    // from there on a slot is Free exactly when its file was not started.
    const size_t limit = std::min(order_.size(), taken_ + ring_.size());
    next_prefix_ = std::max(next_prefix_, taken_);
    while (next_prefix_ < limit && ring_[next_prefix_ % ring_.size()].state != Slot::Free)
      ++next_prefix_;
    for (size_t p = next_prefix_; p < limit; ++p) {
      if (ring_[p % ring_.size()].state == Slot::Free && device_free(order_[p])) {
        const size_t batch = std::clamp<size_t>((limit - p) / pool_size_, 1, kPrefixBatch);
        const uint32_t device = candidates_[order_[p]].device;
        count = 1;
        while (count < batch && p + count < limit &&
               ring_[(p + count) % ring_.size()].state == Slot::Free &&
               candidates_[order_[p + count]].device == device)
          ++count;
        whole = false;
        index = p;
        return true;
      }
    }
    return false;
  }

  void work() {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDuplicatePieceBytes]);
    std::vector<PrefixSlot> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      bool whole = false;
      size_t index = 0, count = 0;
      wake_workers_.wait(lock, [&] { return stopping_ || pick_job(whole, index, count); });
      if (stopping_) return;
      const size_t candidate = whole ? whole_jobs_[index] : order_[index];
      Device& device = devices_[candidates_[candidate].device];
      ++device.active;
      bool awaited =
          awaited_.whole == whole && awaited_.index >= index && awaited_.index < index + count;
      if (whole) {
        whole_[index].state = Slot::Taken;
        lock.unlock();
        Blake3Digest digest{};
        const Read read = whole_digest(candidates_[candidate], buffer.get(), digest);
        lock.lock();
        whole_[index] = {Slot::Done, read, digest};
      } else {
        for (size_t k = 0; k < count; ++k)
          ring_[(index + k) % ring_.size()].state = Slot::Taken;
        lock.unlock();
        batch.resize(count);
        for (size_t k = 0; k < count; ++k) {
          batch[k] = {Slot::Done, false, {}};
          batch[k].ok =
              prefix_digest(candidates_[order_[index + k]], buffer.get(), batch[k].digest);
        }
        lock.lock();
        for (size_t k = 0; k < count; ++k)
          ring_[(index + k) % ring_.size()] = batch[k];
      }
      --device.active;
      // This thread may have started waiting meanwhile.
      awaited = awaited || (awaited_.whole == whole && awaited_.index >= index &&
                            awaited_.index < index + count);
      // Waking only for the awaited digest and one worker per freed device
      // slot keeps small files from costing a round of context switches.
      if (awaited) result_ready_.notify_one();
      wake_workers_.notify_one();
    }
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

  struct Device {
    dev_t id;
    unsigned limit;   // readers at once
    unsigned active;  // readers now, under mutex_
  };
  std::vector<Device> devices_;
  unsigned pool_size_ = 1;
  // The pool's state, all under mutex_: the files of the first-bytes pass in
  // the order they are taken, the ring of their results, the whole-content
  // jobs of the size being taken.
  std::mutex mutex_;
  std::condition_variable wake_workers_;
  std::condition_variable result_ready_;
  std::vector<size_t> order_;
  std::vector<PrefixSlot> ring_;
  size_t next_prefix_ = 0;
  size_t taken_ = 0;
  std::vector<size_t> whole_jobs_;
  std::vector<WholeSlot> whole_;
  size_t next_whole_ = 0;
  // The run of first-bytes digests last taken from the ring, this thread's alone.
  std::vector<PrefixSlot> taken_run_;
  size_t taken_run_begin_ = 0;
  size_t taken_run_end_ = 0;
  struct Awaited {
    bool whole = false;
    size_t index = SIZE_MAX;
  } awaited_;  // the digest this thread waits for
  bool stopping_ = false;
};

}  // namespace

EngineResult<DuplicateScanResult> scan_duplicates_job(std::string_view root,
                                                      const CancelFlag& cancel, EventSink& events,
                                                      const MonotonicClock& clock) {
  DuplicateScan scan(root, cancel, events, clock);
  return scan.run();
}

}  // namespace brumlet
