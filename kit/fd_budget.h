// How many folder descriptors the walks and removals of this process hold at
// once, together. A tree deeper than the open-file limit is walked by giving
// a level's descriptor up and reopening the level later, so the depth a walk
// reaches depends on memory, not on the limit or on how many threads share it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace brumlet {

class FdBudget {
 public:
  explicit FdBudget(size_t limit);
  FdBudget(const FdBudget&) = delete;
  FdBudget& operator=(const FdBudget&) = delete;

  // The process's budget: half the soft open-file limit when it is first
  // asked for, so the other half stays with the rest of the program (the
  // window, the HTTP client, files being hashed), at least 2. A forked child
  // starts a budget of its own at its first use: the threads that held the
  // parent's room are not there.
  static FdBudget& shared();

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // How many times room was given back: a thread that was refused a
  // descriptor by the kernel tries again once this has moved.
  uint64_t returns() const { return returns_.load(std::memory_order_acquire); }
  // The most held at once since the budget was made.
  size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  friend class BudgetUnit;
  // One descriptor's room, or false when all of it is held. Nobody waits for
  // room: a thread that finds none gives up a descriptor of its own or hands
  // its work back. `leave` more must stay free after it: a helper thread
  // leaves room for the thread that a walk cannot do without.
  //
  // The duplicate finder's readers (engine/digest_pool.cpp) keep another
  // rule for the files they hash, outside the budget: a reader that the
  // kernel refuses a descriptor waits for the next give_back here or the
  // next close of another reader's file, until Stop or the scan's end, and
  // drops its file only when refused again while nothing is held here and no
  // other reader holds a file. A folder can be given up and opened again
  // later, so a walk has no need to wait; a file to hash cannot be skipped
  // without losing a copy from the reply, and every holder it waits for
  // closes once its own folder or file is done.
  [[nodiscard]] bool try_take(size_t leave = 0);
  // Room past the limit, for a walk's own thread that holds no descriptor it
  // could give up while other walks hold all of it: it goes on by one
  // descriptor rather than fail or wait for another walk.
  void take_anyway();
  void give_back();

  void note_peak(size_t held);

  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<uint64_t> returns_{0};
};

// One unit of a budget, held until the owner lets it go: the only way room
// is taken and given back, so nothing counts units by hand.
class BudgetUnit {
 public:
  BudgetUnit() = default;
  // A unit, or an empty one when the budget has no room (see try_take).
  static BudgetUnit take(FdBudget& budget, size_t leave = 0) {
    return budget.try_take(leave) ? BudgetUnit(budget) : BudgetUnit();
  }
  // A unit past the limit (see take_anyway).
  static BudgetUnit take_anyway(FdBudget& budget) {
    budget.take_anyway();
    return BudgetUnit(budget);
  }
  BudgetUnit(BudgetUnit&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
  BudgetUnit& operator=(BudgetUnit&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::exchange(other.budget_, nullptr);
    }
    return *this;
  }
  ~BudgetUnit() { reset(); }

  explicit operator bool() const { return budget_ != nullptr; }
  void reset() {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back();
  }

 private:
  explicit BudgetUnit(FdBudget& budget) : budget_(&budget) {}
  FdBudget* budget_ = nullptr;
};

}  // namespace brumlet
