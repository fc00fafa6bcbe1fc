#include "kit/fd_budget.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>  // call_once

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

std::atomic<FdBudget*> shared_budget{nullptr};

// The child of a fork has one thread; the parent's budget stays for the
// descriptors it inherited to give back to.
void forget_shared_budget() {
  shared_budget.store(nullptr, std::memory_order_relaxed);
}

}  // namespace

FdBudget::FdBudget(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

FdBudget& FdBudget::shared() {
  if (FdBudget* budget = shared_budget.load(std::memory_order_acquire)) return *budget;
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, forget_shared_budget); });
  // Never destroyed: detached threads may still give room back at exit.
  auto* budget = new FdBudget(half_the_soft_limit());
  FdBudget* first = nullptr;
  if (shared_budget.compare_exchange_strong(first, budget, std::memory_order_acq_rel)) {
    return *budget;
  }
  delete budget;
  return *first;
}

bool FdBudget::try_take(size_t leave) {
  size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (now + leave >= limit_) return false;
  } while (!held_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  note_peak(now + 1);
  return true;
}

void FdBudget::take_anyway() {
  note_peak(held_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

void FdBudget::note_peak(size_t held) {
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void FdBudget::give_back() {
  held_.fetch_sub(1, std::memory_order_acq_rel);
  returns_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace brumlet
