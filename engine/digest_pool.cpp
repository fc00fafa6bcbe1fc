// The pool reads ahead of the scan: first-bytes digests up to a window of
// files past the one being taken, whole-content digests of one size once the
// scan plans them, each device never read by more readers than it takes.
// The scan waits for each digest in its own order, so the pool changes how
// soon a digest is there, never which one comes next.
//
// A device read as one stream (a spinning disk) is read by the pool only
// where the data is in memory already: each reader asks with RWF_NOWAIT,
// and what would have to wait for the disk goes to the stream instead, one
// thread that opens and reads those files in the order the one-thread reader
// would, and hands what it read to the pool to hash. It holds at most two
// pieces per core read and not yet hashed.
#include "engine/digest_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/duplicates.h"
#include "engine/hash_threads.h"
#include "kit/fd.h"
#include "kit/fd_budget.h"
#include "kit/paths.h"

namespace brumlet {

uint32_t DigestFiles::add(std::string_view path, dev_t device) {
  uint32_t index = 0;
  while (index < devices_.size() && devices_[index] != device)
    ++index;
  if (index == devices_.size()) devices_.push_back(device);
  entries_.push_back({bytes_.size(), static_cast<uint32_t>(path.size()), index});
  bytes_.append(path);
  bytes_.push_back('\0');
  return static_cast<uint32_t>(entries_.size() - 1);
}

namespace {

#if BRUMLET_TEST_HOOKS
std::atomic<const StreamProbe*> stream_probe{nullptr};
#endif

// The files the readers of this process hold open. Where the process runs
// out of descriptors, as under a low open-file limit with many readers (a
// path past PATH_MAX takes two at once), a refused reader waits for another
// reader to close a file or for a walk to give a folder back
// (FdBudget::returns), until Stop or the end of the scan. It drops its file
// only when it is refused again while no reader holds a file and no walk
// holds a folder, since then nothing it could wait for would free one.
class ReaderFiles {
 public:
  static ReaderFiles& instance() {
    static auto* files = new ReaderFiles;  // never destroyed: readers may outlive exit
    return *files;
  }

  // What a refused reader waits to see move.
  struct Marks {
    uint64_t closes;
    uint64_t returns;
    bool operator==(const Marks&) const = default;
  };
  Marks marks() const { return {closes_.load(), FdBudget::shared().returns()}; }

  // Before an open, which may hold descriptors on its way too.
  void opening() { held_.fetch_add(1); }
  // After an open that failed: nothing was held, though the others may now
  // be the only holders left.
  void refused() {
    held_.fetch_sub(1);
    wake();
  }
  void closed() {
    held_.fetch_sub(1);
    closes_.fetch_add(1);
    wake();
  }
  // A reader that waits for the pool while it holds a file (the stream,
  // for room to read into) is not one the others can wait for: the pool's
  // workers may be the ones that would make that room.
  void parked() { refused(); }
  void unparked() { opening(); }

  // After an open refused for want of descriptors, with the marks taken
  // before it: true to try again, false when `stop` or `ending` was set.
  // Trying again at once is right when nothing else holds descriptors this
  // could wait for; the caller drops the file if refused again then.
  bool wait_for_room(const Marks& seen, const std::atomic<bool>& stop,
                     const std::atomic<bool>* ending) {
    std::unique_lock guard(lock_);
    waiting_.fetch_add(1);
    bool again = true;
    for (;;) {
      if (stop.load() || (ending != nullptr && ending->load())) {
        again = false;
        break;
      }
      if (marks() != seen || nothing_held()) break;
      // A walk's give_back does not wake a reader, and neither does Stop:
      // both are looked at again every millisecond.
      changed_.wait_for(guard, std::chrono::milliseconds(1));
    }
    waiting_.fetch_sub(1);
    return again;
  }

  // No reader holds a file or is opening one, and no walk holds a folder.
  bool nothing_held() const { return held_.load() == 0 && FdBudget::shared().held() == 0; }

 private:
  void wake() {
    if (waiting_.load() == 0) return;
    std::lock_guard guard(lock_);
    changed_.notify_all();
  }

  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> closes_{0};
  std::atomic<int> waiting_{0};
  std::mutex lock_;
  std::condition_variable changed_;
};

// A reader's open file, counted among the readers' from before its open.
class ReaderFd {
 public:
  ReaderFd() = default;
  explicit ReaderFd(UniqueFd fd) : fd_(std::move(fd)) {}
  ReaderFd(ReaderFd&& other) noexcept = default;
  ReaderFd& operator=(ReaderFd&&) = delete;
  ~ReaderFd() { reset(); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  void reset() {
    if (!fd_.valid()) return;
    fd_.reset();
    ReaderFiles::instance().closed();
  }

 private:
  UniqueFd fd_;
};

// When a refused reader stops waiting: Stop, and for a pool's reader the
// pool's end.
struct OpenWaits {
  const std::atomic<bool>& stop;
  const std::atomic<bool>* ending = nullptr;
};

// A file that was regular when walked may since have become anything: never
// follow a link, never wait on a pipe, and read only what is still a regular
// file. `st` is what it is now.
ReaderFd open_regular(const char* path, struct stat& st, const OpenWaits& waits) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  ReaderFiles& files = ReaderFiles::instance();
  bool refused_with_nothing_held = false;
  for (;;) {
    const ReaderFiles::Marks seen = files.marks();
    files.opening();
    UniqueFd fd;
    if (::strnlen(path, PATH_MAX) < PATH_MAX) {
      fd.reset(::open(path, kFlags));
    } else if (auto opened = open_long_path(path, kFlags)) {
      fd = std::move(*opened);
    } else {
      errno = opened.error().os_error;
    }
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
      return ReaderFd(std::move(fd));
    const int err = fd.valid() ? 0 : errno;
    if (fd.valid()) {
      fd.reset();
      files.closed();
    } else {
      files.refused();
    }
    if (err != EMFILE && err != ENFILE) return {};
    if (files.nothing_held()) {
      if (refused_with_nothing_held) return {};
      refused_with_nothing_held = true;
      continue;
    }
    refused_with_nothing_held = false;
    if (!files.wait_for_room(seen, waits.stop, waits.ending)) return {};
  }
}

enum class ReadKind : uint8_t {
  Wait,    // a plain read
  Memory,  // only what is in memory already
  Miss,    // as a read of memory that found none (tests)
};

// WouldBlock: not all of it is in memory; CannotTell: the file system does
// not say.
enum class ReadOutcome : uint8_t { Ok, Failed, WouldBlock, CannotTell };

// Reads from `offset` until `limit` bytes or the end of the file; a short
// count means the end was reached. A short read that reaches the length from
// fstat is taken as the end, which saves a read per small file.
ReadOutcome read_span(int fd, uint64_t offset, uint64_t length, uint8_t* buffer, size_t limit,
                      ReadKind kind, size_t& got) {
  got = 0;
  if (kind == ReadKind::Miss) return ReadOutcome::WouldBlock;
  while (got < limit) {
    const auto at = static_cast<off_t>(offset + got);
    ssize_t n = 0;
    if (kind == ReadKind::Memory) {
      const iovec span{buffer + got, limit - got};
      n = ::preadv2(fd, &span, 1, at, RWF_NOWAIT);
    } else {
      n = ::pread(fd, buffer + got, limit - got, at);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (kind == ReadKind::Memory && errno == EAGAIN) return ReadOutcome::WouldBlock;
      if (kind == ReadKind::Memory && errno == EOPNOTSUPP) return ReadOutcome::CannotTell;
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got < limit && offset + got == length) break;
  }
  return ReadOutcome::Ok;
}

// How the readers of a stream's device ask for the data: from memory, or as
// tests force it.
class MemoryReads {
 public:
  MemoryReads() {
#if BRUMLET_TEST_HOOKS
    // "hit": every read finds its data; "miss": none does; "mixed": some
    // pieces of some files do, the same ones on every run.
    if (const char* mode = test_env("BRUMLET_TEST_NOWAIT")) {
      const std::string_view m(mode);
      mode_ = m == "hit"     ? Mode::Hit
              : m == "miss"  ? Mode::Miss
              : m == "mixed" ? Mode::Mixed
                             : Mode::Real;
    }
#endif
  }

  ReadKind kind(uint32_t file, uint64_t offset) const {
    switch (mode_) {
      case Mode::Real:
        return ReadKind::Memory;
      case Mode::Hit:
        return ReadKind::Wait;
      case Mode::Miss:
        return ReadKind::Miss;
      case Mode::Mixed:
        break;
    }
    const uint32_t h = file * 0x9E3779B1u + static_cast<uint32_t>(offset >> 20) * 0x85EBCA77u;
    return (h >> 16) % 3 == 0 ? ReadKind::Miss : ReadKind::Wait;
  }

 private:
  enum class Mode : uint8_t { Real, Hit, Miss, Mixed };
  Mode mode_ = Mode::Real;
};

// `buffer` holds kDuplicatePieceBytes.
Digest read_prefix(const char* path, uint8_t* buffer, const OpenWaits& waits) {
  struct stat st {};
  ReaderFd fd = open_regular(path, st, waits);
  size_t got = 0;
  if (!fd.valid() || read_span(fd.get(), 0, static_cast<uint64_t>(st.st_size), buffer,
                               kDuplicatePrefixBytes, ReadKind::Wait, got) != ReadOutcome::Ok)
    return {};
  return {Digest::Read::Ok, Blake3::hash(buffer, got)};
}

// First-bytes digests of reads of `count` files, data[k] holding bytes[k]
// bytes, or null for one that could not be read: those of one length are
// hashed together, so that their last chunks share the vector lanes.
void hash_prefixes(const uint8_t* const* data, const size_t* bytes, size_t count, Digest* out) {
  std::vector<bool> done(count, false);
  std::vector<const uint8_t*> group;
  std::vector<size_t> members;
  std::vector<Blake3Digest> digests;
  for (size_t k = 0; k < count; ++k) {
    if (done[k]) continue;
    if (data[k] == nullptr) {
      out[k] = {};
      continue;
    }
    group.clear();
    members.clear();
    for (size_t j = k; j < count; ++j) {
      if (done[j] || data[j] == nullptr || bytes[j] != bytes[k]) continue;
      done[j] = true;
      group.push_back(data[j]);
      members.push_back(j);
    }
    digests.resize(group.size());
    blake3_hash_many(group.data(), group.size(), bytes[k], digests.data());
    for (size_t m = 0; m < members.size(); ++m)
      out[members[m]] = {Digest::Read::Ok, digests[m]};
  }
}

// The first-bytes digests of `count` files, read one open file at a time
// into eighths of `buffer` (kDuplicatePieceBytes) and hashed eight at a time.
void read_prefixes(const DigestFiles& files, const uint32_t* ids, size_t count, uint8_t* buffer,
                   const OpenWaits& waits, Digest* out) {
  constexpr size_t kSlices = kDuplicatePieceBytes / kDuplicatePrefixBytes;
  static_assert(kSlices >= 1);
  for (size_t start = 0; start < count; start += kSlices) {
    const size_t n = std::min(kSlices, count - start);
    const uint8_t* data[kSlices];
    size_t bytes[kSlices];
    for (size_t k = 0; k < n; ++k) {
      uint8_t* slice = buffer + k * kDuplicatePrefixBytes;
      struct stat st {};
      ReaderFd fd = open_regular(files.c_path(ids[start + k]), st, waits);
      bytes[k] = 0;
      const bool read = fd.valid() && read_span(fd.get(), 0, static_cast<uint64_t>(st.st_size),
                                                slice, kDuplicatePrefixBytes, ReadKind::Wait,
                                                bytes[k]) == ReadOutcome::Ok;
      data[k] = read ? slice : nullptr;
    }
    hash_prefixes(data, bytes, n, out + start);
  }
}

// A reader reads a whole file 64 KiB at a time into the start of its
// buffer, which then stays in the core's own cache for the hashing that
// follows each read; the stream hands whole pieces to other threads.
constexpr size_t kWholeReadBytes = 64 << 10;

// Where a read from memory of a whole file stopped: the hasher has seen
// `offset` bytes of the file `device`, `inode`.
struct Unfinished {
  Blake3 hasher;
  uint64_t offset = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// The whole content's digest. With `memory`, read as it says for `file`,
// `rest` tells where the read stopped when not all was in memory
// (WouldBlock, CannotTell).
ReadOutcome read_full(const char* path, uint8_t* buffer, const OpenWaits& waits,
                      const MemoryReads* memory, uint32_t file, Digest& digest, Unfinished& rest) {
  const CancelFlag& cancel = waits.stop;
  struct stat st {};
  ReaderFd fd = open_regular(path, st, waits);
  digest = {};
  if (!fd.valid()) return ReadOutcome::Failed;
  Blake3 hasher;
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    // A file of many GiB must not hold up a cancel.
    if (!first && cancelled(cancel)) {
      digest.read = Digest::Read::Cancelled;
      return ReadOutcome::Ok;
    }
    size_t got = 0;
    const ReadKind kind = memory != nullptr ? memory->kind(file, offset) : ReadKind::Wait;
    const ReadOutcome read = read_span(fd.get(), offset, static_cast<uint64_t>(st.st_size), buffer,
                                       kWholeReadBytes, kind, got);
    if (read == ReadOutcome::WouldBlock || read == ReadOutcome::CannotTell) {
      rest = {hasher, offset, st.st_dev, st.st_ino};
      return read;
    }
    if (read == ReadOutcome::Failed) return read;
    hasher.update(buffer, got);
    offset += got;
    if (got < kWholeReadBytes) break;
  }
  digest = {Digest::Read::Ok, hasher.finalize()};
  return ReadOutcome::Ok;
}

Digest read_full(const char* path, uint8_t* buffer, const CancelFlag& cancel) {
  Digest digest;
  Unfinished unused;
  read_full(path, buffer, OpenWaits{cancel}, nullptr, 0, digest, unused);
  return digest;
}

class DigestReader final : public DigestSource {
 public:
  DigestReader(const DigestFiles& files, const CancelFlag& cancel)
      : files_(files), cancel_(cancel), buffer_(new uint8_t[kDuplicatePieceBytes]) {}

  Digest prefix(uint32_t file) override {
    return read_prefix(files_.c_path(file), buffer_.get(), OpenWaits{cancel_});
  }
  void plan_full(std::vector<uint32_t>) override {}
  Digest full(uint32_t file) override {
    return read_full(files_.c_path(file), buffer_.get(), cancel_);
  }

 private:
  const DigestFiles& files_;
  const CancelFlag& cancel_;
  std::unique_ptr<uint8_t[]> buffer_;
};

class DigestPool final : public DigestSource {
 public:
  // How a device is read: by up to `limit` readers at once, and when
  // `streamed`, by them only from memory and else by the stream.
  struct Reading {
    unsigned limit = 0;
    bool streamed = false;
  };

  DigestPool(const DigestFiles& files, const std::vector<uint32_t>& order,
             const std::vector<size_t>& plans, const std::vector<Reading>& readings, unsigned size,
             const CancelFlag& cancel)
      : files_(files),
        cancel_(cancel),
        pool_size_(size),
        order_(order),
        plans_(plans),
        room_(2 * size_t{size} * kDuplicatePieceBytes) {
    for (const Reading& r : readings)
      devices_.push_back({r.limit, 0, r.streamed, r.streamed});
    ring_.assign(32 * pool_size_, Slot{});
    const bool streams =
        std::any_of(devices_.begin(), devices_.end(), [](const Device& d) { return d.streamed; });
    size_t not_started = 0;
    unready_ = pool_size_ + (streams ? 1 : 0);
    if (streams) {
      try {
        stream_ = std::thread([this] { read_stream(); });
      } catch (const std::system_error&) {
        // Without a stream such a disk has one reader, as the pool gives
        // any device that takes one.
        for (Device& d : devices_)
          if (d.streamed) d = {1, 0, false, false};
        ++not_started;
      }
    }
    workers_.reserve(pool_size_);
    for (unsigned t = 0; t < pool_size_; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the pool reads with the workers there are
      }
    }
    not_started += pool_size_ - workers_.size();
    std::lock_guard<std::mutex> lock(mutex_);
    unready_ -= not_started;
    if (unready_ == 0) all_ready_.notify_all();
  }

  // False when not one worker could be started.
  bool has_workers() const { return !workers_.empty(); }

  ~DigestPool() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ending_ = true;
    all_ready_.notify_all();
    wake_workers_.notify_all();
    wake_stream_.notify_all();
    for (std::thread& t : workers_)
      t.join();
    if (stream_.joinable()) stream_.join();
  }

  Digest prefix(uint32_t file) override {
    assert(position_ < order_.size() && order_[position_] == file);
    (void)file;
    return take_prefix(position_++);
  }

  void plan_full(std::vector<uint32_t> files) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      whole_jobs_ = std::move(files);
      whole_.assign(whole_jobs_.size(), Slot{});
      streamed_whole_.clear();
      streamed_whole_.resize(whole_jobs_.size());
      next_whole_ = 0;
      ++plans_seen_;
    }
    next_job_ = 0;
    wake_workers_.notify_all();
    wake_stream_.notify_one();
  }

  Digest full(uint32_t file) override {
    const size_t job = next_job_++;
    std::unique_lock<std::mutex> lock(mutex_);
    assert(job < whole_jobs_.size() && whole_jobs_[job] == file);
    (void)file;
    awaited_ = {true, job};
    result_ready_.wait(lock, [&] { return whole_[job].state == State::Done; });
    return whole_[job].digest;
  }

 private:
  // One digest: not started; with a reader; waiting for the stream; with
  // the stream or its hashing; done.
  enum class State : uint8_t { Free, Taken, Streamed, Held, Done };
  struct Slot {
    State state = State::Free;
    Digest digest;
  };
  struct Device {
    unsigned limit;   // readers at once
    unsigned active;  // readers now, under mutex_
    bool streamed;
    // Whether reads from memory say if the data is there, until one
    // answers that this file system cannot tell; under mutex_.
    bool tells;
  };
  // A whole-content digest that the stream reads: the pieces read and not
  // yet hashed, hashed in order by one worker at a time.
  struct Piece {
    std::unique_ptr<uint8_t[]> data;
    size_t bytes;
  };
  struct StreamedWhole {
    Unfinished read;
    std::deque<Piece> pieces;
    bool hashing = false;  // queued in hash_jobs_ or with a worker
    bool ended = false;    // the stream read its last piece or gave up
    Digest::Read outcome = Digest::Read::Ok;
  };
  // First bytes the stream read, or could not (no data).
  struct ReadPrefix {
    size_t position;
    std::unique_ptr<uint8_t[]> data;
    size_t bytes;
  };
  // Read by the stream, to hash: a run of first bytes, or a streamed
  // whole-content digest with pieces to hash.
  struct HashJob {
    bool whole;
    size_t index;
    std::vector<ReadPrefix> prefixes;
  };
  enum class StreamWait : uint8_t { None, Work, Room };
  struct Job {
    enum class Kind : uint8_t { Hash, Whole, Prefix } kind;
    size_t index;
    size_t count;
  };
  static constexpr size_t kPrefixBatch = 16;
  // First bytes the stream reads before the pool hashes them, unless it
  // would wait first: fewer runs cost fewer wake-ups of a worker and the scan.
  static constexpr size_t kStreamBatch = 16;

  Slot& ring_slot(size_t position) { return ring_[position % ring_.size()]; }

  OpenWaits open_waits() const { return {cancel_, &ending_}; }

  // Every finished digest from `position` on is taken under one lock, so
  // that small files cost a lock and a wake-up per run, not per file.
  Digest take_prefix(size_t position) {
    if (position < taken_run_end_) return taken_run_[position - taken_run_begin_].digest;
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = {false, position};
    result_ready_.wait(lock, [&] { return ring_slot(position).state == State::Done; });
    taken_run_.clear();
    size_t p = position;
    for (; p < order_.size() && ring_slot(p).state == State::Done; ++p) {
      Slot& slot = ring_slot(p);
      taken_run_.push_back(slot);
      slot = Slot{};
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
    return taken_run_.front().digest;
  }

  bool device_free(uint32_t file) const {
    const Device& d = devices_[files_.device(file)];
    return d.active < d.limit;
  }

  // Under the lock: the next job a worker may start: hashing what the
  // stream read first, since that frees room and the scan may wait on it;
  // then whole-content digests, since the scan waits on them; first-bytes
  // digests as a run of up to kPrefixBatch files of one device, fewer when
  // little is left to share among the workers. False when none may start.
  bool pick_job(Job& job) {
    if (!hash_jobs_.empty()) {
      job = {Job::Kind::Hash, 0, 0};
      return true;
    }
    while (next_whole_ < whole_.size() && whole_[next_whole_].state != State::Free)
      ++next_whole_;
    for (size_t j = next_whole_; j < whole_.size() && j < next_whole_ + 64; ++j) {
      if (whole_[j].state == State::Free && device_free(whole_jobs_[j])) {
        job = {Job::Kind::Whole, j, 1};
        return true;
      }
    }
    // Positions before taken_ have been consumed and their slots reused;
    // from there on a slot is Free exactly when its file was not started.
    const size_t limit = std::min(order_.size(), taken_ + ring_.size());
    next_prefix_ = std::max(next_prefix_, taken_);
    while (next_prefix_ < limit && ring_slot(next_prefix_).state != State::Free)
      ++next_prefix_;
    for (size_t p = next_prefix_; p < limit; ++p) {
      if (ring_slot(p).state == State::Free && device_free(order_[p])) {
        const size_t batch = std::clamp<size_t>((limit - p) / pool_size_, 1, kPrefixBatch);
        const uint32_t device = files_.device(order_[p]);
        size_t count = 1;
        while (count < batch && p + count < limit && ring_slot(p + count).state == State::Free &&
               files_.device(order_[p + count]) == device)
          ++count;
        job = {Job::Kind::Prefix, p, count};
        return true;
      }
    }
    return false;
  }

  bool is_awaited(bool whole, size_t index, size_t count) const {
    return awaited_.whole == whole && awaited_.index >= index && awaited_.index < index + count;
  }

  void work() {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDuplicatePieceBytes]);
    std::vector<Slot> batch;
    std::vector<Digest> digests;
    std::unique_lock<std::mutex> lock(mutex_);
    ready(lock);
    for (;;) {
      Job job{};
      wake_workers_.wait(lock, [&] { return stopping_ || pick_job(job); });
      if (stopping_) return;
      if (job.kind == Job::Kind::Hash) {
        hash_streamed(lock);
        continue;
      }
      const bool whole = job.kind == Job::Kind::Whole;
      const uint32_t file = whole ? whole_jobs_[job.index] : order_[job.index];
      Device& device = devices_[files_.device(file)];
      ++device.active;
      const bool tells = device.tells;
      bool awaited = is_awaited(whole, job.index, job.count);
      size_t streamed = 0;
      bool cannot_tell = false;
      if (whole) {
        whole_[job.index].state = State::Taken;
        lock.unlock();
        Digest digest;
        Unfinished rest;
        bool waits = device.streamed && !tells;
        if (!waits) {
          const ReadOutcome read =
              read_full(files_.c_path(file), buffer.get(), open_waits(),
                        device.streamed ? &memory_reads_ : nullptr, file, digest, rest);
          cannot_tell = read == ReadOutcome::CannotTell;
          waits = cannot_tell || read == ReadOutcome::WouldBlock;
        }
        lock.lock();
        if (waits) {
          streamed_whole_[job.index].reset(
              new StreamedWhole{std::move(rest), {}, false, false, Digest::Read::Ok});
          whole_[job.index].state = State::Streamed;
          streamed = 1;
        } else {
          whole_[job.index] = {State::Done, digest};
        }
      } else {
        for (size_t k = 0; k < job.count; ++k)
          ring_slot(job.index + k).state = State::Taken;
        lock.unlock();
        batch.resize(job.count);
        if (!device.streamed) {
          digests.resize(job.count);
          read_prefixes(files_, order_.data() + job.index, job.count, buffer.get(), open_waits(),
                        digests.data());
        }
        for (size_t k = 0; k < job.count; ++k) {
          const uint32_t f = order_[job.index + k];
          if (!device.streamed) {
            batch[k] = {State::Done, digests[k]};
          } else if (tells && !cannot_tell) {
            batch[k] = probe_prefix(f, buffer.get(), cannot_tell);
          } else {
            batch[k] = {State::Streamed, {}};
          }
        }
        lock.lock();
        for (size_t k = 0; k < job.count; ++k) {
          if (batch[k].state == State::Streamed) ++streamed;
          ring_slot(job.index + k) = batch[k];
        }
      }
      --device.active;
      if (cannot_tell) device.tells = false;
      // The scan may have started waiting meanwhile.
      awaited = awaited || is_awaited(whole, job.index, job.count);
      // Waking only for the awaited digest and one worker per freed device
      // slot keeps small files from costing a round of context switches.
      if (awaited) result_ready_.notify_one();
      wake_workers_.notify_one();
      backlog_ += streamed;
      // The stream may wait for this verdict before one it has to read.
      if (stream_wait_ == StreamWait::Work && backlog_ > 0) wake_stream_.notify_one();
    }
  }

  // The first bytes' digest when they are in memory; else the file waits
  // for the stream.
  Slot probe_prefix(uint32_t file, uint8_t* buffer, bool& cannot_tell) const {
    struct stat st {};
    ReaderFd fd = open_regular(files_.c_path(file), st, open_waits());
    if (!fd.valid()) return {State::Done, {}};
    size_t got = 0;
    switch (read_span(fd.get(), 0, static_cast<uint64_t>(st.st_size), buffer, kDuplicatePrefixBytes,
                      memory_reads_.kind(file, 0), got)) {
      case ReadOutcome::Ok:
        return {State::Done, {Digest::Read::Ok, Blake3::hash(buffer, got)}};
      case ReadOutcome::Failed:
        return {State::Done, {}};
      case ReadOutcome::CannotTell:
        cannot_tell = true;
        break;
      case ReadOutcome::WouldBlock:
        break;
    }
    return {State::Streamed, {}};
  }

  // Under the lock, with hash_jobs_ not empty; returns with it held.
  void hash_streamed(std::unique_lock<std::mutex>& lock) {
    HashJob job = std::move(hash_jobs_.front());
    hash_jobs_.pop_front();
    if (!job.whole) {
      lock.unlock();
      const size_t count = job.prefixes.size();
      std::vector<Digest> digests(count);
      std::vector<const uint8_t*> data(count);
      std::vector<size_t> lengths(count);
      size_t bytes = 0;
      for (size_t k = 0; k < count; ++k) {
        data[k] = job.prefixes[k].data.get();
        lengths[k] = job.prefixes[k].bytes;
        if (data[k] != nullptr) bytes += lengths[k];
      }
      hash_prefixes(data.data(), lengths.data(), count, digests.data());
      for (ReadPrefix& read : job.prefixes)
        read.data.reset();
      lock.lock();
      bool awaited = false;
      for (size_t k = 0; k < digests.size(); ++k) {
        ring_slot(job.prefixes[k].position) = {State::Done, digests[k]};
        awaited = awaited || is_awaited(false, job.prefixes[k].position, 1);
      }
      release(bytes);
      if (awaited) result_ready_.notify_one();
      return;
    }
    StreamedWhole& w = *streamed_whole_[job.index];
    while (!w.pieces.empty()) {
      Piece piece = std::move(w.pieces.front());
      w.pieces.pop_front();
      lock.unlock();
#if BRUMLET_TEST_HOOKS
      if (probe_ != nullptr && probe_->hashing_piece) probe_->hashing_piece();
#endif
      w.read.hasher.update(piece.data.get(), piece.bytes);
      lock.lock();
      spare_pieces_.push_back(std::move(piece.data));
      release(piece.bytes);
    }
    w.hashing = false;
    finish_streamed(job.index);
  }

  // Under the lock: `bytes` read by the stream are hashed or dropped.
  void release(size_t bytes) {
    held_ -= bytes;
    if (stream_wait_ == StreamWait::Room && bytes > 0) wake_stream_.notify_one();
  }

  // Under the lock: the digest of a streamed whole file once it is read and
  // hashed to its end, or given up.
  void finish_streamed(size_t job) {
    std::unique_ptr<StreamedWhole>& w = streamed_whole_[job];
    if (!w->ended || w->hashing) return;
    if (w->outcome == Digest::Read::Ok) {
      whole_[job] = {State::Done, {Digest::Read::Ok, w->read.hasher.finalize()}};
    } else {
      whole_[job] = {State::Done, {w->outcome, {}}};
    }
    w.reset();
    if (is_awaited(true, job, 1)) result_ready_.notify_one();
  }

  // The stream: what the readers left to it, in the one-thread reader's
  // order. That order is the first bytes of each size in turn, then the
  // whole content planned for it, so the stream holds back at each plan
  // point until the scan has planned.
  void read_stream() {
    std::vector<size_t> run;
    run.reserve(kStreamBatch);
    std::unique_lock<std::mutex> lock(mutex_);
    ready(lock);
    while (!stopping_) {
      bool whole = false;
      size_t index = 0;
      if (!next_for_stream(whole, index, run)) {
        pause(StreamWait::Work, lock);
      } else if (whole) {
        stream_whole(index, lock);
      } else {
        stream_prefixes(run, lock);
      }
    }
  }

  // Under the lock, the stream's thread only: moves past what the readers
  // did, and takes what waits for the stream when every digest before it in
  // the order has its reader's verdict: one whole-content digest (`index`),
  // or a run of first bytes (`run`). False when nothing may start yet.
  bool next_for_stream(bool& whole, size_t& index, std::vector<size_t>& run) {
    run.clear();
    for (;;) {
      if (!stream_in_plan_) {
        const size_t end = stream_plan_ < plans_.size()
                               ? std::min(plans_[stream_plan_], order_.size())
                               : order_.size();
        while (stream_position_ < end) {
          if (stream_position_ < taken_) {
            stream_position_ = std::min(taken_, end);
            continue;
          }
          if (stream_position_ >= taken_ + ring_.size()) break;
          Slot& slot = ring_slot(stream_position_);
          if (slot.state == State::Free || slot.state == State::Taken) break;
          if (slot.state == State::Streamed) {
            slot.state = State::Held;
            --backlog_;
            run.push_back(stream_position_);
            if (run.size() == kStreamBatch) {
              ++stream_position_;
              break;
            }
          }
          ++stream_position_;
        }
        if (!run.empty()) {
          whole = false;
          return true;
        }
        if (stream_position_ < end) return false;
        if (stream_plan_ >= plans_.size()) return false;  // all read
        stream_in_plan_ = true;
        stream_job_ = 0;
      }
      if (plans_seen_ <= stream_plan_) return false;  // not planned yet
      // Once a later plan came, the scan took all of this one.
      if (plans_seen_ == stream_plan_ + 1) {
        while (stream_job_ < whole_.size()) {
          Slot& slot = whole_[stream_job_];
          if (slot.state == State::Free || slot.state == State::Taken) return false;
          if (slot.state == State::Streamed) {
            slot.state = State::Held;
            --backlog_;
            whole = true;
            index = stream_job_++;
            return true;
          }
          ++stream_job_;
        }
      }
      stream_in_plan_ = false;
      ++stream_plan_;
    }
  }

  // Under the lock, on each of the pool's threads after its first
  // allocation: waits until every thread has made its own. The C library
  // opens a file of its own on a new thread's first allocation (it counts
  // the processors for its arenas), a descriptor the readers' count cannot
  // see: at a spent limit a reader refused then, seeing nothing held, would
  // drop its file.
  void ready(std::unique_lock<std::mutex>& lock) {
    if (--unready_ == 0) all_ready_.notify_all();
    all_ready_.wait(lock, [&] { return unready_ == 0 || stopping_; });
  }

  // Under the lock: the stream waits for room, or for work: a reader's
  // verdict, the scan's plan or the end.
  void pause(StreamWait reason, std::unique_lock<std::mutex>& lock) {
    stream_wait_ = reason;
#if BRUMLET_TEST_HOOKS
    if (probe_ != nullptr && probe_->paused) probe_->paused(held_, room_);
#endif
    wake_stream_.wait(lock);
    stream_wait_ = StreamWait::None;
  }

  // Under the lock: room for `bytes` more read and not hashed, which there
  // always is when nothing is held. False when the pool stops.
  // The stream holds a file meanwhile.
  bool reserve(size_t bytes, std::unique_lock<std::mutex>& lock) {
    if (!stopping_ && held_ > 0 && held_ + bytes > room_) {
      ReaderFiles::instance().parked();
      while (!stopping_ && held_ > 0 && held_ + bytes > room_)
        pause(StreamWait::Room, lock);
      ReaderFiles::instance().unparked();
    }
    if (stopping_) return false;
    held_ += bytes;
    return true;
  }

  // Under the lock: the first bytes read so far go to be hashed.
  void hand_over(std::vector<ReadPrefix>& batch) {
    if (batch.empty()) return;
    hash_jobs_.push_back({false, 0, std::move(batch)});
    batch.clear();
    wake_workers_.notify_one();
  }

  // Called and returns under the lock. Each file's room is reserved from
  // its length, with one byte more to tell in the same read one that grew.
  void stream_prefixes(const std::vector<size_t>& run, std::unique_lock<std::mutex>& lock) {
    std::vector<ReadPrefix> batch;
    size_t batch_bytes = 0;
    size_t unused = 0;  // reserved and not read, released at the next lock
    // Under the lock: what the batch holds unhashed must not wait for room
    // that only its own hashing frees.
    auto make_room = [&](size_t bytes) {
      release(std::exchange(unused, 0));
      if (batch_bytes >= kDuplicatePieceBytes || held_ + bytes > room_) {
        hand_over(batch);
        batch_bytes = 0;
      }
      return reserve(bytes, lock);
    };
    lock.unlock();
    for (const size_t position : run) {
      struct stat st {};
      ReaderFd fd = open_regular(files_.c_path(order_[position]), st, open_waits());
      std::unique_ptr<uint8_t[]> data;
      size_t got = 0;
      if (fd.valid()) {
        const auto length = static_cast<uint64_t>(st.st_size);
        size_t capacity =
            static_cast<size_t>(std::min<uint64_t>(kDuplicatePrefixBytes, length + 1));
        lock.lock();
        if (!make_room(capacity)) return;
        lock.unlock();
        data.reset(new uint8_t[capacity]);
        bool ok = read_span(fd.get(), 0, length, data.get(), capacity, ReadKind::Wait, got) ==
                  ReadOutcome::Ok;
        if (ok && got == capacity && capacity < kDuplicatePrefixBytes) {
          lock.lock();
          if (!make_room(kDuplicatePrefixBytes - capacity)) return;
          lock.unlock();
          std::unique_ptr<uint8_t[]> grown(new uint8_t[kDuplicatePrefixBytes]);
          std::memcpy(grown.get(), data.get(), got);
          data = std::move(grown);
          capacity = kDuplicatePrefixBytes;
          size_t more = 0;
          ok = read_span(fd.get(), got, length, data.get() + got, capacity - got, ReadKind::Wait,
                         more) == ReadOutcome::Ok;
          got += more;
        }
        if (!ok) {
          data.reset();
          got = 0;
        }
        unused += capacity - got;
      }
      batch.push_back({position, std::move(data), got});
      batch_bytes += got;
    }
    lock.lock();
    release(unused);
    hand_over(batch);
  }

  // Called and returns under the lock.
  void stream_whole(size_t job, std::unique_lock<std::mutex>& lock) {
    StreamedWhole* w = streamed_whole_[job].get();
    const uint32_t file = whole_jobs_[job];
    lock.unlock();
    // Until it has a piece queued, the streamed file is the stream's alone.
    struct stat st {};
    ReaderFd fd = open_regular(files_.c_path(file), st, open_waits());
    Digest::Read outcome = fd.valid() ? Digest::Read::Ok : Digest::Read::Unreadable;
    if (fd.valid() && w->read.offset > 0 &&
        (st.st_dev != w->read.device || st.st_ino != w->read.inode)) {
      // Another file took its place since its start was hashed.
      w->read.hasher = Blake3();
      w->read.offset = 0;
    }
    uint64_t offset = w->read.offset;
    const auto length = static_cast<uint64_t>(st.st_size);
    while (outcome == Digest::Read::Ok) {
      if (offset > 0 && cancelled(cancel_)) {
        outcome = Digest::Read::Cancelled;
        break;
      }
      lock.lock();
      if (!reserve(kDuplicatePieceBytes, lock)) return;
      std::unique_ptr<uint8_t[]> piece;
      if (spare_pieces_.empty()) {
        piece.reset(new uint8_t[kDuplicatePieceBytes]);
      } else {
        piece = std::move(spare_pieces_.back());
        spare_pieces_.pop_back();
      }
      lock.unlock();
      size_t got = 0;
      const bool read = read_span(fd.get(), offset, length, piece.get(), kDuplicatePieceBytes,
                                  ReadKind::Wait, got) == ReadOutcome::Ok;
      lock.lock();
      if (!read) {
        spare_pieces_.push_back(std::move(piece));
        release(kDuplicatePieceBytes);
        lock.unlock();
        outcome = Digest::Read::Unreadable;
        break;
      }
      offset += got;
      release(kDuplicatePieceBytes - got);
      if (got > 0) {
        w->pieces.push_back({std::move(piece), got});
        if (!w->hashing) {
          w->hashing = true;
          hash_jobs_.push_back({true, job, {}});
          wake_workers_.notify_one();
        }
      } else {
        spare_pieces_.push_back(std::move(piece));
      }
      if (got < kDuplicatePieceBytes) {
        w->ended = true;
        finish_streamed(job);
        return;
      }
      lock.unlock();
    }
    lock.lock();
    // Given up: what is queued will not be hashed.
    for (Piece& piece : w->pieces) {
      release(piece.bytes);
      spare_pieces_.push_back(std::move(piece.data));
    }
    w->pieces.clear();
    w->outcome = outcome;
    w->ended = true;
    finish_streamed(job);
  }

  const DigestFiles& files_;
  const CancelFlag& cancel_;
  const unsigned pool_size_;
  // Fixed once the workers start: the files of the first-bytes pass in the
  // order they are taken, and the positions after which the scan plans.
  const std::vector<uint32_t>& order_;
  const std::vector<size_t>& plans_;
  const size_t room_;
  const MemoryReads memory_reads_;
#if BRUMLET_TEST_HOOKS
  const StreamProbe* const probe_ = stream_probe.load();
#endif

  // Under mutex_: the devices' readers, the ring of first-bytes results, the
  // whole-content jobs of the size being taken, the digest the scan waits
  // for; what waits for the stream and what it read.
  std::mutex mutex_;
  std::condition_variable wake_workers_;
  std::condition_variable result_ready_;
  std::condition_variable wake_stream_;
  std::vector<Device> devices_;
  std::vector<Slot> ring_;
  size_t next_prefix_ = 0;
  size_t taken_ = 0;
  std::vector<uint32_t> whole_jobs_;
  std::vector<Slot> whole_;
  std::vector<std::unique_ptr<StreamedWhole>> streamed_whole_;  // by job
  size_t next_whole_ = 0;
  size_t plans_seen_ = 0;
  struct Awaited {
    bool whole = false;
    size_t index = SIZE_MAX;
  } awaited_;
  bool stopping_ = false;
  size_t unready_ = 0;  // the pool's threads yet to make their first allocation
  std::condition_variable all_ready_;
  std::atomic<bool> ending_{false};  // stopping_, for readers that wait for descriptors
  size_t backlog_ = 0;               // digests in State::Streamed
  StreamWait stream_wait_ = StreamWait::None;
  size_t held_ = 0;  // bytes the stream read (or is reading) and are not hashed
  std::deque<HashJob> hash_jobs_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_pieces_;

  // The stream's place, under mutex_ but read and moved by it alone: the
  // next first bytes it may read, the plan point ahead, and whether it is
  // in the planned whole-content digests, at which job.
  size_t stream_position_ = 0;
  size_t stream_plan_ = 0;
  bool stream_in_plan_ = false;
  size_t stream_job_ = 0;

  // The scan's thread alone: where it is in the order and the planned jobs,
  // and the run of first-bytes digests it last took from the ring.
  size_t position_ = 0;
  size_t next_job_ = 0;
  std::vector<Slot> taken_run_;
  size_t taken_run_begin_ = 0;
  size_t taken_run_end_ = 0;

  std::thread stream_;
  std::vector<std::thread> workers_;
};

}  // namespace

#if BRUMLET_TEST_HOOKS
void set_stream_probe(const StreamProbe* probe) {
  stream_probe = probe;
}
#endif

std::unique_ptr<DigestSource> open_digest_source(const DigestFiles& files,
                                                 const std::vector<uint32_t>& order,
                                                 const std::vector<size_t>& plans,
                                                 const CancelFlag& cancel) {
  // How each device of the files to hash is read; a pool only where some
  // device takes more than one reader or a stream.
  std::vector<bool> used(files.devices().size(), false);
  for (uint32_t file : order)
    used[files.device(file)] = true;
  const unsigned forced = forced_hash_threads();
  std::vector<DigestPool::Reading> readings(files.devices().size());
  unsigned pool_size = 1;
  bool streams = false;
  for (size_t d = 0; d < readings.size(); ++d) {
    if (!used[d]) continue;
    if (forced > 0) {
      readings[d] = {forced, false};
    } else if (reads_in_parallel(files.devices()[d])) {
      readings[d] = {hash_cores(), false};
    } else {
      readings[d] = {hash_cores(), true};
      streams = true;
    }
    pool_size = std::max(pool_size, readings[d].limit);
  }
  if (pool_size > 1 || streams) {
    auto pool = std::make_unique<DigestPool>(files, order, plans, readings, pool_size, cancel);
    if (pool->has_workers()) return pool;
  }
  return std::make_unique<DigestReader>(files, cancel);
}

}  // namespace brumlet
