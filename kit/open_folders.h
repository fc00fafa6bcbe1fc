// The folders a walk or a removal has reached and their descriptors, within
// the process's budget (kit/fd_budget.h), kept once for the single walk, the
// parallel one and the removal. Internal to them.
//
// A folder is opened without following a link, in its parent's descriptor.
// Where room runs out, the least recently used idle descriptor is given up,
// one needed only on the way back up first, and its identity (device and
// inode, from the descriptor's own fstat) is kept. A folder given up is
// pinned again through ".." from a folder below it that is open, or by name
// from the nearest open folder above it (the start by its own path or name),
// each level checked to be the folder it was: a folder swapped meanwhile for
// another or for a link is never entered, and it and what lies below it are
// lost (ENOENT, or what opening the link without following it gives). A
// folder closes once nothing more will be opened in it.
//
// A folder's descriptor is read without a lock while pinned. Every
// descriptor holds one unit of the budget, and only the room of a thread
// (Room) takes one: the walking thread, which a walk or a removal cannot do
// without, gives up idle folders and then goes one past the budget, since
// nothing it could wait for is sure to come back; a helper leaves it room
// and is refused where none is to be had, and hands its work back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kit/fd_budget.h"
#include "kit/listing.h"

namespace brumlet::folders {

class OpenFolders;

// Pins of a folder's descriptor while it has none: not yet opened, given
// up, or closed.
constexpr uint32_t kShut = 1u << 31;

// Which idle folders go first when room runs out.
enum class Need : uint8_t {
  WayBack,  // only to come back to: ".." reaches it again at one call
  More,     // subfolders are still to be opened in it, or its listing to be read
};

struct Folder {
  Folder(OpenFolders& owner, std::shared_ptr<Folder> parent, std::string name);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // While pinned.
  int fd() const { return fd_.load(std::memory_order_relaxed); }

  OpenFolders& owner;
  std::shared_ptr<Folder> parent;  // the way back to it; null at the start
  const std::string name;          // in the parent; empty at the start
  // Its users' shares (FolderHold), or one until its user releases it:
  // while any is held, a folder below that closes opens it again through
  // "..", which costs no further room.
  std::atomic<uint32_t> holds{1};

 private:
  friend class OpenFolders;
  std::atomic<int> fd_{-1};
  BudgetUnit unit_;  // while it has a descriptor
  // Threads using the descriptor now, or kShut.
  std::atomic<uint32_t> pins_{kShut};
  // The rest is read and written under the owner's locks. Set before the
  // descriptor is first given up, read while it has none.
  listing::Identity id_;
  bool identified_ = false;
  int lost_ = 0;  // under the reopen lock: it cannot be found again
  // Under the idle lock: idle descriptors, oldest first, per need.
  Folder* older_ = nullptr;
  Folder* newer_ = nullptr;
  int list_ = -1;
  // Whether it is in a list, read without the lock: most folders never are.
  std::atomic<bool> linked_{false};
  Need need_ = Need::More;
  // A listing still read through the descriptor, read into memory before
  // the descriptor is given up: only for a walk of one thread.
  listing::DirListing* listing_ = nullptr;
};

// A share in a folder; the last one to go closes its descriptor.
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

  // True when it was the last share, and the folder closed.
  bool reset();
  explicit operator bool() const { return folder_ != nullptr; }
  Folder& operator*() const { return *folder_; }
  Folder* operator->() const { return folder_.get(); }
  const std::shared_ptr<Folder>& shared() const { return folder_; }

 private:
  std::shared_ptr<Folder> folder_;
};

// How one thread finds room for a descriptor.
class Room {
 public:
  enum class Role : uint8_t {
    Alone,    // the walking thread of a walk without helpers
    Walking,  // the walking thread, beside helpers that may pin a folder a moment
    Helper,
  };
  // A helper leaves `leave` units free for the walking thread.
  Room(OpenFolders& folders, Role role, size_t leave = 0)
      : folders_(folders), role_(role), leave_(leave) {}
  virtual ~Room() = default;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  bool helper() const { return role_ == Role::Helper; }
  // A unit for one more descriptor; empty only for a helper that found none.
  BudgetUnit take();
  // Gives up a descriptor so that the process may open one more, after the
  // kernel refused one (EMFILE below the budget); false when there is none.
  bool relieve();
  // Where the walking thread keeps a closed folder's unit for its next one:
  // most folders then cost no shared count.
  void keep(BudgetUnit unit);

 protected:
  // Gives up a descriptor this thread holds itself, when no idle one is left.
  virtual bool give_up_own() { return false; }

 private:
  OpenFolders& folders_;
  const Role role_;
  const size_t leave_;
  BudgetUnit spare_;
};

class OpenFolders {
 public:
  explicit OpenFolders(FdBudget& budget = FdBudget::shared()) : budget_(budget) {}
  OpenFolders(const OpenFolders&) = delete;
  OpenFolders& operator=(const OpenFolders&) = delete;

  FdBudget& budget() { return budget_; }

  // Where the start is, the folder without a parent: at its path,
  // following a link (a walk), or as the entry `name` of the caller's open
  // folder `parent_fd`, never through a link (a removal). One start per
  // cache, opened by `open`.
  void start(std::string path);
  void start_at(int parent_fd, std::string name);

  // Opens `f` for the first time, pinned: in the descriptor `at` of its
  // parent, which the caller has pinned, or the start as it was given (`at`
  // unused). -1 with errno where it cannot: EMFILE where a helper found no
  // room.
  int open(Folder& f, int at, Room& room);

  // The folder's descriptor, pinned until unpin; reopened where it was
  // given up. -1 with errno where it cannot be had: EMFILE (or ENFILE) for
  // want of room, another error once the folder cannot be found again.
  int pin(Folder& f, Room& room);
  // Pins the folder only where it has its descriptor now.
  bool try_pin(Folder& f);
  void unpin(Folder& f) { f.pins_.fetch_sub(1, std::memory_order_release); }
  bool is_open(const Folder& f) const {
    return (f.pins_.load(std::memory_order_acquire) & kShut) == 0;
  }

  // The folder's descriptor may be given up while nobody pins it; later
  // calls move it to the newest end. `listing`, read through the
  // descriptor, is read into memory first (a walk of one thread only).
  void idle(Folder& f, Need need = Need::More, listing::DirListing* listing = nullptr);
  // The listing given to idle is at `listing` now.
  void listing_moved(Folder& f, listing::DirListing* listing);

  enum class Eviction { Done, Busy, None };
  // Gives up the least recently used idle descriptor nobody pins, those
  // needed only on the way back up first. Busy: each idle one is pinned a
  // moment, to open a folder in it.
  Eviction give_up_one();
  // Gives up this folder's descriptor if it is idle and nobody pins it.
  bool give_up(Folder& f);

  // Nothing more will be opened in the folder: its descriptor closes, and
  // its unit goes to `room` when given. Where the folder above gave its
  // descriptor up and is still held, it is opened again through ".." first.
  // `pinned`: the caller's own pin goes with it.
  void release(Folder& f, Room* room = nullptr, bool pinned = false);
  // Releases the folder as release does, the folder above pinned for the
  // caller first, through ".." where it had given its descriptor up; -1
  // where it could not be, so that the caller pins it by name.
  int release_up(Folder& f, bool pinned);

 private:
  friend class Room;

  void unlink(Folder& f);
  void unlink_locked(Folder& f);
  bool give_up_locked(Folder& f);
  bool shut(Folder& f, bool pinned);
  bool climb(Folder& f, int below, BudgetUnit& unit, uint32_t pins);
  int reopen(Folder& f, Room& room);
  UniqueFd open_start() const;
  UniqueFd open_step(int at, const Folder& step) const;
  void store(Folder& f, UniqueFd fd, BudgetUnit unit, uint32_t pins);
  void store_reopened(Folder& f, UniqueFd fd, BudgetUnit unit, uint32_t pins);

  FdBudget& budget_;
  std::string start_;  // the start's path, or its name in start_at_
  int start_at_ = -1;
  std::mutex idle_lock_;
  struct List {
    Folder* oldest = nullptr;
    Folder* newest = nullptr;
  };
  List lists_[2];  // by Need: WayBack first
  std::mutex reopen_lock_;
};

}  // namespace brumlet::folders
