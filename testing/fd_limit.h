// For cases about the open-file limit (`ulimit -n`), run in a forked child:
// the limit is lowered there before the first walk, which takes its budget
// of descriptors from it. Root passes the limit too, so these belong in an
// unprivileged child (run_unprivileged).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace brumlet::testing {

// Soft and hard limit at `limit`. Empty, or why not.
inline std::string limit_open_files(rlim_t limit) {
  const struct rlimit both { limit, limit };
  if (::setrlimit(RLIMIT_NOFILE, &both) != 0) return std::string("setrlimit: ") + strerror(errno);
  return {};
}

// The descriptors open now, counted without opening one (a listing of
// /proc/self/fd would hold one itself).
inline size_t open_descriptors() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const int most = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16));
  size_t open = 0;
  for (int fd = 0; fd < most; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  }
  return open;
}

// The limit at which exactly `free` descriptor numbers below it are unused
// now. Descriptors inherited above a lower limit stay open without taking
// room below it, so counting them would leave more room than meant.
inline rlim_t limit_leaving_free(size_t free) {
  rlim_t number = 0;
  for (size_t found = 0;; ++number) {
    if (::fcntl(static_cast<int>(number), F_GETFD) == -1 && ++found == free) return number + 1;
  }
}

// The most descriptors seen open, sampled from any thread.
class DescriptorPeak {
 public:
  void sample() {
    const size_t now = open_descriptors();
    size_t seen = most_.load(std::memory_order_relaxed);
    while (now > seen && !most_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  size_t most() const { return most_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> most_{0};
};

}  // namespace brumlet::testing
