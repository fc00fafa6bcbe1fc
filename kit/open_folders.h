// The folders a walk has reached and their descriptors, within the
// process's budget (kit/fd_budget.h). Internal to the walkers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/fd.h"
#include "kit/fd_budget.h"
#include "kit/listing.h"

namespace brumlet::folders {

class Folders;

// Pins of a folder's descriptor while it has none: given up, or closed.
constexpr uint32_t kShut = 1u << 31;

// A folder one of the walk's threads opened. Its descriptor serves its
// listing and the subfolders still to be opened in it (its holds); once
// nothing holds it, it closes. Where room runs out, an idle descriptor is
// given up and the folder is opened again when it is needed, from the folder
// above by name or from a folder below through "..", and only where it is
// the folder it was.
struct Folder {
  Folder(Folders& owner, std::shared_ptr<Folder> parent, std::string name, int fd)
      : owner(owner), parent(std::move(parent)), name(std::move(name)), fd(fd) {}
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  Folders& owner;
  std::shared_ptr<Folder> parent;  // the way back to it; null at the start
  const std::string name;          // in the parent; empty at the start
  std::atomic<int> fd;
  // Threads using the descriptor now, or kShut; the first is its lister.
  std::atomic<uint32_t> pins{1};
  // Its lister and the subfolders still to be opened in it.
  std::atomic<uint32_t> holds{1};
  // Set before its descriptor is first given up, read while it has none.
  listing::Identity id;
  bool identified = false;
  // Under the owner's reopen lock: it could not be opened again.
  int lost = 0;
  // Under the owner's idle lock: idle descriptors, oldest first.
  Folder* older = nullptr;
  Folder* newer = nullptr;
  std::atomic<bool> linked{false};
};

// How a thread finds room for one more descriptor.
class Taker {
 public:
  // Room for one descriptor, held in the budget; false when there is none.
  virtual bool take() = 0;
  // Closes a descriptor so that the process may open one more; false when
  // there is none this thread may close.
  virtual bool relieve() = 0;
  // A thread that finds no room gives its folder back to the walking
  // thread; the walking thread cannot.
  virtual bool gives_back() const = 0;

 protected:
  ~Taker() = default;
};

// The descriptors of one walk's folders, within the process's budget.
class Folders {
 public:
  explicit Folders(std::string start) : budget_(FdBudget::shared()), start_(std::move(start)) {}

  FdBudget& budget() { return budget_; }

  // The folder's descriptor, pinned until unpin; -1 with errno where it
  // cannot be had: EMFILE for want of room, another error once the folder
  // cannot be found again.
  int pin(Folder& f, Taker& taker) {
    uint32_t s = f.pins.load(std::memory_order_acquire);
    while ((s & kShut) == 0) {
      if (f.pins.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
        return f.fd.load(std::memory_order_relaxed);
    }
    return reopen(f, taker);
  }
  void unpin(Folder& f) { f.pins.fetch_sub(1, std::memory_order_release); }

  // The folder's lister is done and subfolders are still to be opened in
  // it: its descriptor may be given up while nobody uses it.
  void idle(Folder& f) {
    std::lock_guard guard(idle_lock_);
    if (f.linked.load(std::memory_order_relaxed) ||
        (f.pins.load(std::memory_order_acquire) & kShut) != 0) {
      return;
    }
    f.older = newest_;
    f.newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = &f;
    newest_ = &f;
    f.linked.store(true, std::memory_order_relaxed);
  }

  enum class Eviction { Done, Busy, None };
  // Gives up the oldest idle descriptor nobody uses. Busy: the idle ones
  // are each used a moment, to open a folder in it.
  Eviction evict_one() {
    std::lock_guard guard(idle_lock_);
    for (Folder* f = oldest_; f != nullptr;) {
      Folder* newer = f->newer;
      // One given up already is waiting to be opened again.
      if ((f->pins.load(std::memory_order_acquire) & kShut) != 0) {
        unlink_locked(*f);
      } else if (evict_locked(*f)) {
        return Eviction::Done;
      }
      f = newer;
    }
    return oldest_ != nullptr ? Eviction::Busy : Eviction::None;
  }

  // Gives up this folder's descriptor when nobody uses it.
  bool evict(Folder& f) {
    std::lock_guard guard(idle_lock_);
    return f.linked.load(std::memory_order_relaxed) && evict_locked(f);
  }

  // Nothing holds the folder any more: its descriptor closes. Where the
  // folder above gave its descriptor up and still holds subfolders, it is
  // opened again through ".." first, which costs no further room.
  void release(Folder& f) {
    unlink(f);
    uint32_t s = f.pins.load(std::memory_order_acquire);
    for (;;) {
      if ((s & kShut) != 0) return;
      // A way to a folder below may use it a moment longer.
      if (s == 0 && f.pins.compare_exchange_weak(s, kShut, std::memory_order_acq_rel)) break;
      if (s != 0) {
        pause_a_moment();
        s = f.pins.load(std::memory_order_acquire);
      }
    }
    UniqueFd fd(f.fd.exchange(-1, std::memory_order_relaxed));
    if (f.parent == nullptr || !climb(*f.parent, fd.get())) budget_.give_back();
  }

  ~Folders() = default;

 private:
  static void pause_a_moment() { std::this_thread::yield(); }

  void unlink(Folder& f) {
    if (!f.linked.load(std::memory_order_acquire)) return;
    std::lock_guard guard(idle_lock_);
    unlink_locked(f);
  }

  void unlink_locked(Folder& f) {
    if (!f.linked.load(std::memory_order_relaxed)) return;
    (f.older != nullptr ? f.older->newer : oldest_) = f.newer;
    (f.newer != nullptr ? f.newer->older : newest_) = f.older;
    f.older = f.newer = nullptr;
    f.linked.store(false, std::memory_order_relaxed);
  }

  bool evict_locked(Folder& f) {
    if (f.pins.load(std::memory_order_relaxed) != 0) return false;
    // The identity is read while the descriptor is still there; it stays
    // the same for as long as the folder lives.
    if (!f.identified) {
      const int fd = f.fd.load(std::memory_order_relaxed);
      if (!listing::identify(fd, f.id)) f.id = listing::Identity{};
      f.identified = true;
    }
    uint32_t idle = 0;
    if (!f.pins.compare_exchange_strong(idle, kShut, std::memory_order_acq_rel)) return false;
    ::close(f.fd.exchange(-1, std::memory_order_relaxed));
    unlink_locked(f);
    budget_.give_back();
    return true;
  }

  // Opens `f` again from `below`, a folder in it, whose room it takes.
  bool climb(Folder& f, int below) {
    if (f.holds.load(std::memory_order_acquire) == 0 ||
        (f.pins.load(std::memory_order_acquire) & kShut) == 0) {
      return false;
    }
    {
      std::lock_guard guard(reopen_lock_);
      if (f.lost != 0 || !f.identified || (f.pins.load(std::memory_order_acquire) & kShut) == 0)
        return false;
      UniqueFd up = listing::reopen_folder_at(below, "..", f.id);
      if (!up.valid()) return false;
      f.fd.store(up.release(), std::memory_order_relaxed);
      f.pins.store(0, std::memory_order_release);
    }
    idle(f);
    // Its last hold may have gone meanwhile.
    if (f.holds.load(std::memory_order_acquire) == 0) release(f);
    return true;
  }

  // Opens `f` again, pinned, from the nearest open folder above it or from
  // the start, by name and never through a link; each folder on the way that
  // gave its descriptor up must be the one it was.
  int reopen(Folder& f, Taker& taker) {
    std::lock_guard guard(reopen_lock_);
    uint32_t s = f.pins.load(std::memory_order_acquire);
    while ((s & kShut) == 0) {
      if (f.pins.compare_exchange_weak(s, s + 1, std::memory_order_acquire))
        return f.fd.load(std::memory_order_relaxed);
    }
    if (f.lost != 0) {
      errno = f.lost;
      return -1;
    }
    std::vector<Folder*> way{&f};
    Folder* base = nullptr;
    for (Folder* a = f.parent.get(); a != nullptr && base == nullptr; a = a->parent.get()) {
      uint32_t p = a->pins.load(std::memory_order_acquire);
      while ((p & kShut) == 0 &&
             !a->pins.compare_exchange_weak(p, p + 1, std::memory_order_acquire)) {
      }
      if ((p & kShut) == 0) {
        base = a;
      } else {
        way.push_back(a);
      }
    }
    UniqueFd current;
    int at = base != nullptr ? base->fd.load(std::memory_order_relaxed) : -1;
    int err = 0;
    for (size_t i = way.size(); i-- > 0;) {
      Folder& step = *way[i];
      if (!taker.take()) {
        err = EMFILE;
        break;
      }
      UniqueFd next = at < 0 ? open_start(step) : open_step(at, step);
      if (!next.valid()) {
        err = errno;
        budget_.give_back();
        break;
      }
      if (current.valid()) budget_.give_back();
      current = std::move(next);
      at = current.get();
    }
    if (base != nullptr) unpin(*base);
    if (err != 0) {
      if (current.valid()) budget_.give_back();
      if (err != EMFILE && err != ENFILE) f.lost = err;
      errno = err;
      return -1;
    }
    const int fd = current.release();
    f.fd.store(fd, std::memory_order_relaxed);
    f.pins.store(1, std::memory_order_release);
    // Once let go it may be given up again.
    idle(f);
    return fd;
  }

  // The start, as the walk first opened it.
  UniqueFd open_start(const Folder& root) const {
    UniqueFd fd = listing::open_start(start_);
    listing::Identity now;
    if (fd.valid() &&
        (!listing::identify(fd.get(), now) || now.dev != root.id.dev || now.ino != root.id.ino)) {
      errno = ENOENT;
      return UniqueFd();
    }
    return fd;
  }

  // A folder on the way down. One that never gave its descriptor up has no
  // identity to check; the way ends at one that has.
  static UniqueFd open_step(int at, const Folder& step) {
    if (step.identified) return listing::reopen_folder_at(at, step.name.c_str(), step.id);
    return listing::open_folder_at(at, step.name.c_str());
  }

  FdBudget& budget_;
  const std::string start_;
  std::mutex idle_lock_;
  Folder* oldest_ = nullptr;
  Folder* newest_ = nullptr;
  std::mutex reopen_lock_;
};


// A share in a folder: its lister's, or a subfolder's still to be opened.
class FolderHold {
 public:
  FolderHold() = default;
  // Takes a share of its own in `folder`.
  explicit FolderHold(const std::shared_ptr<Folder>& folder) : folder_(folder) {
    folder_->holds.fetch_add(1, std::memory_order_relaxed);
  }
  // The share the new folder was made with.
  static FolderHold adopt(std::shared_ptr<Folder> folder) {
    FolderHold hold;
    hold.folder_ = std::move(folder);
    return hold;
  }
  FolderHold(FolderHold&& other) noexcept = default;
  FolderHold& operator=(FolderHold&& other) noexcept {
    if (this != &other) {
      reset();
      folder_ = std::move(other.folder_);
    }
    return *this;
  }
  ~FolderHold() { reset(); }

  void reset() {
    if (folder_ == nullptr) return;
    if (folder_->holds.fetch_sub(1, std::memory_order_acq_rel) == 1)
      folder_->owner.release(*folder_);
    folder_.reset();
  }
  explicit operator bool() const { return folder_ != nullptr; }
  Folder& operator*() const { return *folder_; }
  Folder* operator->() const { return folder_.get(); }
  const std::shared_ptr<Folder>& shared() const { return folder_; }

 private:
  std::shared_ptr<Folder> folder_;
};

}  // namespace brumlet::folders
