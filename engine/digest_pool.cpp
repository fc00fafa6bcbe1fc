// The pool reads ahead of the scan: first-bytes digests up to a window of
// files past the one being taken, whole-content digests of one size once the
// scan plans them, each device never read by more readers than it takes.
// The scan waits for each digest in its own order, so the pool changes how
// soon a digest is there, never which one comes next.
#include "engine/digest_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/duplicates.h"
#include "engine/hash_threads.h"
#include "kit/fd.h"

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

// A file that was regular when walked may since have become anything: never
// follow a link, never wait on a pipe, and read only what is still a regular
// file. `length` is its length now.
UniqueFd open_regular(const char* path, uint64_t& length) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd;
  if (::strnlen(path, PATH_MAX) < PATH_MAX) {
    fd.reset(::open(path, kFlags));
  } else if (auto opened = open_long_path(path, kFlags)) {
    fd = std::move(*opened);
  }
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

// `buffer` holds kDuplicatePieceBytes.
Digest read_prefix(const char* path, uint8_t* buffer) {
  uint64_t length = 0;
  UniqueFd fd = open_regular(path, length);
  size_t got = 0;
  if (!fd.valid() || !read_up_to(fd.get(), 0, length, buffer, kDuplicatePrefixBytes, got))
    return {};
  return {Digest::Read::Ok, Blake3::hash(buffer, got)};
}

Digest read_full(const char* path, uint8_t* buffer, const CancelFlag& cancel) {
  uint64_t length = 0;
  UniqueFd fd = open_regular(path, length);
  if (!fd.valid()) return {};
  Blake3 hasher;
  uint64_t offset = 0;
  for (bool first = true;; first = false) {
    // A file of many GiB must not hold up a cancel.
    if (!first && cancelled(cancel)) return {Digest::Read::Cancelled, {}};
    size_t got = 0;
    if (!read_up_to(fd.get(), offset, length, buffer, kDuplicatePieceBytes, got)) return {};
    hasher.update(buffer, got);
    offset += got;
    if (got < kDuplicatePieceBytes) break;
  }
  return {Digest::Read::Ok, hasher.finalize()};
}

class DigestReader final : public DigestSource {
 public:
  DigestReader(const DigestFiles& files, const CancelFlag& cancel)
      : files_(files), cancel_(cancel), buffer_(new uint8_t[kDuplicatePieceBytes]) {}

  Digest prefix(uint32_t file) override { return read_prefix(files_.c_path(file), buffer_.get()); }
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
  DigestPool(const DigestFiles& files, const std::vector<uint32_t>& order,
             const std::vector<unsigned>& limits, unsigned size, const CancelFlag& cancel)
      : files_(files), cancel_(cancel), pool_size_(size), order_(order) {
    for (unsigned limit : limits)
      devices_.push_back({limit, 0});
    ring_.assign(32 * pool_size_, Slot{});
    workers_.reserve(pool_size_);
    for (unsigned t = 0; t < pool_size_; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the pool reads with the workers there are
      }
    }
  }

  // False when not one worker could be started.
  bool has_workers() const { return !workers_.empty(); }

  ~DigestPool() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_workers_.notify_all();
    for (std::thread& t : workers_)
      t.join();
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
      next_whole_ = 0;
    }
    next_job_ = 0;
    wake_workers_.notify_all();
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
  // One digest computed ahead: empty, being computed, or done.
  enum class State : uint8_t { Free, Taken, Done };
  struct Slot {
    State state = State::Free;
    Digest digest;
  };
  struct Device {
    unsigned limit;   // readers at once
    unsigned active;  // readers now, under mutex_
  };
  static constexpr size_t kPrefixBatch = 16;

  // Every finished digest from `position` on is taken under one lock, so
  // that small files cost a lock and a wake-up per run, not per file.
  Digest take_prefix(size_t position) {
    if (position < taken_run_end_) return taken_run_[position - taken_run_begin_].digest;
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = {false, position};
    result_ready_.wait(lock, [&] { return ring_[position % ring_.size()].state == State::Done; });
    taken_run_.clear();
    size_t p = position;
    for (; p < order_.size() && ring_[p % ring_.size()].state == State::Done; ++p) {
      Slot& slot = ring_[p % ring_.size()];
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

  // Under the lock: the next job a worker may start, whole-content digests
  // first, since the scan waits on them; first-bytes digests as a run of up
  // to kPrefixBatch files of one device, fewer when little is left to share
  // among the workers. False when none may start now.
  bool pick_job(bool& whole, size_t& index, size_t& count) {
    while (next_whole_ < whole_.size() && whole_[next_whole_].state != State::Free)
      ++next_whole_;
    for (size_t j = next_whole_; j < whole_.size() && j < next_whole_ + 64; ++j) {
      if (whole_[j].state == State::Free && device_free(whole_jobs_[j])) {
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
    while (next_prefix_ < limit && ring_[next_prefix_ % ring_.size()].state != State::Free)
      ++next_prefix_;
    for (size_t p = next_prefix_; p < limit; ++p) {
      if (ring_[p % ring_.size()].state == State::Free && device_free(order_[p])) {
        const size_t batch = std::clamp<size_t>((limit - p) / pool_size_, 1, kPrefixBatch);
        const uint32_t device = files_.device(order_[p]);
        count = 1;
        while (count < batch && p + count < limit &&
               ring_[(p + count) % ring_.size()].state == State::Free &&
               files_.device(order_[p + count]) == device)
          ++count;
        whole = false;
        index = p;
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      bool whole = false;
      size_t index = 0, count = 0;
      wake_workers_.wait(lock, [&] { return stopping_ || pick_job(whole, index, count); });
      if (stopping_) return;
      const uint32_t file = whole ? whole_jobs_[index] : order_[index];
      Device& device = devices_[files_.device(file)];
      ++device.active;
      bool awaited = is_awaited(whole, index, count);
      if (whole) {
        whole_[index].state = State::Taken;
        lock.unlock();
        const Digest digest = read_full(files_.c_path(file), buffer.get(), cancel_);
        lock.lock();
        whole_[index] = {State::Done, digest};
      } else {
        for (size_t k = 0; k < count; ++k)
          ring_[(index + k) % ring_.size()].state = State::Taken;
        lock.unlock();
        batch.resize(count);
        for (size_t k = 0; k < count; ++k)
          batch[k] = {State::Done, read_prefix(files_.c_path(order_[index + k]), buffer.get())};
        lock.lock();
        for (size_t k = 0; k < count; ++k)
          ring_[(index + k) % ring_.size()] = batch[k];
      }
      --device.active;
      // The scan may have started waiting meanwhile.
      awaited = awaited || is_awaited(whole, index, count);
      // Waking only for the awaited digest and one worker per freed device
      // slot keeps small files from costing a round of context switches.
      if (awaited) result_ready_.notify_one();
      wake_workers_.notify_one();
    }
  }

  const DigestFiles& files_;
  const CancelFlag& cancel_;
  const unsigned pool_size_;
  // Fixed once the workers start: the files of the first-bytes pass in the
  // order they are taken.
  const std::vector<uint32_t>& order_;

  // Under mutex_: the devices' readers, the ring of first-bytes results, the
  // whole-content jobs of the size being taken, the digest the scan waits for.
  std::mutex mutex_;
  std::condition_variable wake_workers_;
  std::condition_variable result_ready_;
  std::vector<Device> devices_;
  std::vector<Slot> ring_;
  size_t next_prefix_ = 0;
  size_t taken_ = 0;
  std::vector<uint32_t> whole_jobs_;
  std::vector<Slot> whole_;
  size_t next_whole_ = 0;
  struct Awaited {
    bool whole = false;
    size_t index = SIZE_MAX;
  } awaited_;
  bool stopping_ = false;

  // The scan's thread alone: where it is in the order and the planned jobs,
  // and the run of first-bytes digests it last took from the ring.
  size_t position_ = 0;
  size_t next_job_ = 0;
  std::vector<Slot> taken_run_;
  size_t taken_run_begin_ = 0;
  size_t taken_run_end_ = 0;

  std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<DigestSource> open_digest_source(const DigestFiles& files,
                                                 const std::vector<uint32_t>& order,
                                                 const CancelFlag& cancel) {
  // Readers per device of the files to hash; a pool only where some device
  // takes more than one.
  std::vector<bool> used(files.devices().size(), false);
  for (uint32_t file : order)
    used[files.device(file)] = true;
  const unsigned forced = forced_hash_threads();
  std::vector<unsigned> limits(files.devices().size(), 0);
  unsigned pool_size = 1;
  for (size_t d = 0; d < limits.size(); ++d) {
    if (!used[d]) continue;
    limits[d] = forced > 0 ? forced : hash_threads_for_device(files.devices()[d]);
    pool_size = std::max(pool_size, limits[d]);
  }
  if (pool_size > 1) {
    auto pool = std::make_unique<DigestPool>(files, order, limits, pool_size, cancel);
    if (pool->has_workers()) return pool;
  }
  return std::make_unique<DigestReader>(files, cancel);
}

}  // namespace brumlet
