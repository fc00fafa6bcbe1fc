#include "kit/fd_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace brumlet {
namespace {

// An unlimited soft limit still leaves the kernel's own cap per process;
// a budget past it would never be reached.
constexpr size_t kMostEverHeld = size_t{1} << 20;

size_t half_the_soft_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostEverHeld;
  }
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur) / 2, 2, kMostEverHeld);
}

}  // namespace

FdBudget::FdBudget(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

FdBudget& FdBudget::shared() {
  // Never destroyed: detached threads may still give room back at exit.
  static auto* budget = new FdBudget(half_the_soft_limit());
  return *budget;
}

bool FdBudget::try_take() {
  size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (now >= limit_) return false;
  } while (!held_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (now + 1 > peak && !peak_.compare_exchange_weak(peak, now + 1, std::memory_order_relaxed)) {
  }
  return true;
}

void FdBudget::give_back() {
  held_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace brumlet
