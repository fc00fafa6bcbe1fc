#include "kit/open_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace brumlet::folders {
namespace {

// How often the walking thread of a walk with helpers looks again for an
// idle descriptor that a helper pins a moment, before it goes past the
// budget.
constexpr int kBusyRounds = 64;

bool pin_if_open(std::atomic<uint32_t>& pins) {
  uint32_t s = pins.load(std::memory_order_acquire);
  while ((s & kShut) == 0) {
    if (pins.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

bool wants_room(int err) {
  return err == EMFILE || err == ENFILE;
}

}  // namespace

Folder::Folder(OpenFolders& owner, std::shared_ptr<Folder> parent, std::string name)
    : owner(owner), parent(std::move(parent)), name(std::move(name)) {}

Folder::~Folder() {
  owner.release(*this);
  // A deep chain of folders goes one at a time, not by recursion: a folder
  // whose parent goes with it leaves the parent to this thread's loop. Most
  // parents outlive the folder.
  if (parent.use_count() > 1) return;
  thread_local std::vector<std::shared_ptr<Folder>> letting_go;
  thread_local bool looping = false;
  if (parent == nullptr) return;
  letting_go.push_back(std::move(parent));
  if (looping) return;
  looping = true;
  while (!letting_go.empty()) {
    std::shared_ptr<Folder> up = std::move(letting_go.back());
    letting_go.pop_back();
    up.reset();
  }
  looping = false;
}

bool FolderHold::reset() {
  if (folder_ == nullptr) return false;
  const bool last = folder_->holds.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (last) folder_->owner.release(*folder_);
  folder_.reset();
  return last;
}

BudgetUnit Room::take() {
  FdBudget& budget = folders_.budget();
  if (role_ == Role::Helper) {
    for (;;) {
      if (BudgetUnit unit = BudgetUnit::take(budget, leave_)) return unit;
      // Giving one up helps only where the budget is not all in use by
      // more than the room left.
      if (budget.held() + leave_ >= budget.limit() + 1 ||
          folders_.give_up_one() != OpenFolders::Eviction::Done) {
        return {};
      }
    }
  }
  if (spare_) return std::move(spare_);
  for (;;) {
    if (BudgetUnit unit = BudgetUnit::take(budget)) return unit;
    if (!relieve()) break;
  }
  return BudgetUnit::take_anyway(budget);
}

bool Room::relieve() {
  if (role_ == Role::Helper) return folders_.give_up_one() == OpenFolders::Eviction::Done;
  // An idle descriptor that a helper pins a moment, to open a folder in it,
  // is waited for a little: the helper lets it go whatever else it waits
  // for. Alone, nothing pinned is let go meanwhile.
  const int rounds = role_ == Role::Alone ? 1 : kBusyRounds;
  for (int busy = 0; busy < rounds; ++busy) {
    const OpenFolders::Eviction evicted = folders_.give_up_one();
    if (evicted == OpenFolders::Eviction::Done || give_up_own()) return true;
    if (evicted == OpenFolders::Eviction::None) return false;
    if (busy + 1 < rounds) std::this_thread::yield();
  }
  return false;
}

void Room::keep(BudgetUnit unit) {
  if (role_ != Role::Helper && !spare_) spare_ = std::move(unit);
}

void OpenFolders::start(std::string path) {
  start_ = std::move(path);
  start_at_ = -1;
}

void OpenFolders::start_at(int parent_fd, std::string name) {
  start_ = std::move(name);
  start_at_ = parent_fd;
}

void OpenFolders::store(Folder& f, UniqueFd fd, BudgetUnit unit, uint32_t pins) {
  f.unit_ = std::move(unit);
  f.fd_.store(fd.release(), std::memory_order_relaxed);
  f.pins_.store(pins, std::memory_order_release);
}

// A folder given up is shut before give_up_locked closes its descriptor
// and returns its unit, under the idle lock: a way back to it that found it
// shut stores the new ones once that is done.
void OpenFolders::store_reopened(Folder& f, UniqueFd fd, BudgetUnit unit, uint32_t pins) {
  std::lock_guard guard(idle_lock_);
  store(f, std::move(fd), std::move(unit), pins);
}

int OpenFolders::open(Folder& f, int at, Room& room) {
  for (;;) {
    BudgetUnit unit = room.take();
    if (!unit) {
      errno = EMFILE;
      return -1;
    }
    UniqueFd fd = f.parent != nullptr ? listing::open_folder_at(at, f.name.c_str()) : open_start();
    if (fd.valid()) {
      // The start is opened again by its path or name, so it is checked
      // too; an unreadable descriptor leaves an identity nothing matches.
      if (f.parent == nullptr) {
        if (!listing::identify(fd.get(), f.id_)) f.id_ = listing::Identity{};
        f.identified_ = true;
      }
      store(f, std::move(fd), std::move(unit), 1);
      return f.fd();
    }
    const int err = errno;
    room.keep(std::move(unit));
    if (!(wants_room(err) && room.relieve())) {
      errno = err;
      return -1;
    }
  }
}

bool OpenFolders::try_pin(Folder& f) {
  return pin_if_open(f.pins_);
}

int OpenFolders::pin(Folder& f, Room& room) {
  if (pin_if_open(f.pins_)) return f.fd();
  return reopen(f, room);
}

void OpenFolders::idle(Folder& f, Need need, listing::DirListing* listing) {
  std::lock_guard guard(idle_lock_);
  if (!is_open(f)) return;
  unlink_locked(f);
  f.need_ = need;
  f.listing_ = listing;
  List& list = lists_[static_cast<int>(need)];
  f.older_ = list.newest;
  f.newer_ = nullptr;
  (list.newest != nullptr ? list.newest->newer_ : list.oldest) = &f;
  list.newest = &f;
  f.list_ = static_cast<int>(need);
  f.linked_.store(true, std::memory_order_seq_cst);
  // Shut meanwhile by a release that saw it unlisted.
  if ((f.pins_.load(std::memory_order_seq_cst) & kShut) != 0) unlink_locked(f);
}

void OpenFolders::listing_moved(Folder& f, listing::DirListing* listing) {
  if (!f.linked_.load(std::memory_order_seq_cst)) return;
  std::lock_guard guard(idle_lock_);
  if (f.listing_ != nullptr) f.listing_ = listing;
}

OpenFolders::Eviction OpenFolders::give_up_one() {
  std::lock_guard guard(idle_lock_);
  for (List& list : lists_) {
    for (Folder* f = list.oldest; f != nullptr;) {
      Folder* newer = f->newer_;
      // One given up already is waiting to be opened again.
      if (!is_open(*f)) {
        unlink_locked(*f);
      } else if (give_up_locked(*f)) {
        return Eviction::Done;
      }
      f = newer;
    }
  }
  return lists_[0].oldest != nullptr || lists_[1].oldest != nullptr ? Eviction::Busy
                                                                    : Eviction::None;
}

bool OpenFolders::give_up(Folder& f) {
  std::lock_guard guard(idle_lock_);
  return f.list_ >= 0 && give_up_locked(f);
}

void OpenFolders::unlink(Folder& f) {
  if (!f.linked_.load(std::memory_order_seq_cst)) return;
  std::lock_guard guard(idle_lock_);
  unlink_locked(f);
}

void OpenFolders::unlink_locked(Folder& f) {
  if (f.list_ < 0) return;
  List& list = lists_[f.list_];
  (f.older_ != nullptr ? f.older_->newer_ : list.oldest) = f.newer_;
  (f.newer_ != nullptr ? f.newer_->older_ : list.newest) = f.older_;
  f.older_ = f.newer_ = nullptr;
  f.list_ = -1;
  f.linked_.store(false, std::memory_order_relaxed);
}

bool OpenFolders::give_up_locked(Folder& f) {
  if (f.pins_.load(std::memory_order_relaxed) != 0) return false;
  // The identity is read while the descriptor is still there; it stays the
  // same for as long as the folder lives. An unreadable descriptor leaves
  // an identity nothing matches.
  if (!f.identified_) {
    if (!listing::identify(f.fd(), f.id_)) f.id_ = listing::Identity{};
    f.identified_ = true;
  }
  uint32_t idle = 0;
  if (!f.pins_.compare_exchange_strong(idle, kShut, std::memory_order_acq_rel)) return false;
  if (f.listing_ != nullptr) f.listing_->drain();
  f.listing_ = nullptr;
  ::close(f.fd_.exchange(-1, std::memory_order_relaxed));
  f.unit_.reset();
  unlink_locked(f);
  return true;
}

// Takes the folder's descriptor away from its users: false when it had none.
bool OpenFolders::shut(Folder& f, bool pinned) {
  f.holds.store(0, std::memory_order_release);
  unlink(f);
  const uint32_t mine = pinned ? 1 : 0;
  uint32_t s = f.pins_.load(std::memory_order_acquire);
  for (;;) {
    // Listed meanwhile as idle, it would outlive its folder in the list.
    if ((s & kShut) != 0) {
      unlink(f);
      return false;
    }
    // A way to a folder below may use it a moment longer.
    if (s == mine && f.pins_.compare_exchange_weak(s, kShut, std::memory_order_seq_cst)) {
      unlink(f);
      return true;
    }
    if (s != mine) {
      std::this_thread::yield();
      s = f.pins_.load(std::memory_order_acquire);
    }
  }
}

void OpenFolders::release(Folder& f, Room* room, bool pinned) {
  if (!shut(f, pinned)) return;
  UniqueFd fd(f.fd_.exchange(-1, std::memory_order_relaxed));
  BudgetUnit unit = std::move(f.unit_);
  if (f.parent != nullptr && f.parent->holds.load(std::memory_order_acquire) > 0 &&
      climb(*f.parent, fd.get(), unit, 0)) {
    return;
  }
  fd.reset();
  if (room != nullptr) room->keep(std::move(unit));
}

int OpenFolders::release_up(Folder& f, bool pinned) {
  Folder& up = *f.parent;
  const bool had = shut(f, pinned);
  // The unit goes after the descriptor closes: a digest reader refused a
  // descriptor believes the budget when it says nothing is held.
  BudgetUnit unit = std::move(f.unit_);
  UniqueFd fd(had ? f.fd_.exchange(-1, std::memory_order_relaxed) : -1);
  if (pin_if_open(up.pins_) || (fd.valid() && climb(up, fd.get(), unit, 1))) return up.fd();
  return -1;
}

bool OpenFolders::climb(Folder& f, int below, BudgetUnit& unit, uint32_t pins) {
  if (is_open(f)) return false;
  {
    std::lock_guard guard(reopen_lock_);
    // Through ".." even where the way by name was lost: the folder is
    // checked, and may have been moved with what lies below it.
    if (!f.identified_) return false;
    if (pins != 0 && pin_if_open(f.pins_)) return true;
    if (is_open(f)) return false;
    UniqueFd up = listing::reopen_folder_at(below, "..", f.id_);
    // The kernel's own limit, below the budget: an idle descriptor makes room.
    while (!up.valid() && wants_room(errno) && give_up_one() == Eviction::Done)
      up = listing::reopen_folder_at(below, "..", f.id_);
    if (!up.valid()) return false;
    store_reopened(f, std::move(up), std::move(unit), pins);
  }
  idle(f, f.need_);
  // Its last hold may have gone meanwhile.
  if (pins == 0 && f.holds.load(std::memory_order_acquire) == 0) release(f);
  return true;
}

int OpenFolders::reopen(Folder& f, Room& room) {
  std::lock_guard guard(reopen_lock_);
  if (pin_if_open(f.pins_)) return f.fd();
  if (f.lost_ != 0) {
    errno = f.lost_;
    return -1;
  }
  // From `f` up to the nearest open folder, which stays pinned meanwhile.
  std::vector<Folder*> way{&f};
  Folder* base = nullptr;
  for (Folder* a = f.parent.get(); a != nullptr && base == nullptr; a = a->parent.get()) {
    if (pin_if_open(a->pins_)) {
      base = a;
    } else {
      way.push_back(a);
    }
  }
  BudgetUnit current_unit;  // given back after `current` closes, as in release_up
  UniqueFd current;
  int at = base != nullptr ? base->fd() : -1;
  int err = 0;
  size_t failed = way.size();
  for (size_t i = way.size(); i-- > 0 && err == 0;) {
    for (;;) {
      BudgetUnit unit = room.take();
      if (!unit) {
        err = EMFILE;
        break;
      }
      UniqueFd next = open_step(at, *way[i]);
      if (next.valid()) {
        current = std::move(next);
        current_unit = std::move(unit);
        at = current.get();
        break;
      }
      err = errno;
      room.keep(std::move(unit));
      if (!wants_room(err)) {
        failed = i;
        break;
      }
      if (!room.relieve()) break;
      err = 0;
    }
  }
  if (base != nullptr) unpin(*base);
  if (err != 0) {
    // What lies below a folder that cannot be found is out of reach too:
    // the next one that needs a way through fails at once.
    for (size_t i = 0; failed < way.size() && i <= failed; ++i)
      way[i]->lost_ = err;
    errno = err;
    return -1;
  }
  store_reopened(f, std::move(current), std::move(current_unit), 1);
  // Once let go it may be given up again.
  idle(f, f.need_);
  return f.fd();
}

UniqueFd OpenFolders::open_start() const {
  if (start_at_ >= 0) return listing::open_folder_at(start_at_, start_.c_str());
  return listing::open_start(start_);
}

// A folder on the way down. One that never gave its descriptor up has no
// identity to check; the way ends at one that has, so a folder swapped on
// the way leads nowhere.
UniqueFd OpenFolders::open_step(int at, const Folder& step) const {
  if (step.parent == nullptr) {
    UniqueFd fd = open_start();
    listing::Identity now;
    if (fd.valid() &&
        (!listing::identify(fd.get(), now) || now.dev != step.id_.dev || now.ino != step.id_.ino)) {
      errno = ENOENT;
      return UniqueFd();
    }
    return fd;
  }
  if (step.identified_) return listing::reopen_folder_at(at, step.name.c_str(), step.id_);
  return listing::open_folder_at(at, step.name.c_str());
}

}  // namespace brumlet::folders
