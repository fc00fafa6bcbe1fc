// Each folder is a task: one thread opens it, checks its mount, lists it,
// unlinks what is not a folder (one metadata read each, for its length and
// device) and leaves its subfolders as tasks of their own. When the last of
// them is gone, the folder is removed from its parent by whichever thread
// finished last. Folders come straight from the listing's type, so they cost
// no metadata read; their mount is read once, by name. A thread goes on into
// the first subfolder it listed and shares only the others, so a chain stays
// on one thread and no helper starts for a tree with nothing to share. Tasks
// are taken last in, first out, which keeps the walk depth first.
//
// Descriptors are the folder cache's (kit/open_folders.h), within the
// process's budget, so a tree of any depth goes within it, as fts does for
// rm. A folder keeps its descriptor while it may be needed again and gives it
// up when room runs out, those needed only on the way back up (no subfolder
// of theirs waits as a task) first. On the way back up the folder above is
// pinned before the folder below closes, through ".." where it had given its
// descriptor up, so that a level moved elsewhere meanwhile is still found;
// by name otherwise, and a folder swapped for another or for a link is never
// entered (ENOENT, as fts answers). A thread works relative to at most two
// descriptors at once, and no more threads work than the budget has pairs
// for. A helper finds no room where the budget is spent and nothing idle is
// left to give up: it hands its task back, in its place, and tries again
// shortly; helpers take only a task whose parent is open, pinned as they take
// it. The calling thread goes past the budget rather than wait, and takes a
// task whose parent must be found by name only while no helper works, since a
// helper on its way back up may open that parent through "..".
//
// Every error carries its place in the single walk's order (the listing
// positions from the start down, a folder's own removal after its contents),
// and the earliest one is kept. A folder's own removal comes after anything
// inside it, so once an error is kept inside, the removal's error is not
// keyed: a failing chain builds one key, not one per folder above it.
//
// A folder holds only its name, its listing position and its parent: the
// folders on the way down stay alive until their last subfolder is gone, so
// a full path or key in each would make a deep chain cost the square of its
// depth. Both are put together from the chain when needed: the key for an
// error, the path only when a per-folder hook is set.
//
// A helper that cannot be started (a process limit) is not an error: the
// removal goes on with the threads there are, the calling thread alone at
// the least, and answers as ever.
#include "engine/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/fd.h"
#include "kit/fd_budget.h"
#include "kit/listing.h"
#include "kit/open_folders.h"

namespace brumlet {

EngineResult<MountKey> mount_of(int dir_fd, const std::string& name) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
  struct statx stx {};
  if (::statx(dir_fd, name.c_str(), flags, STATX_MNT_ID, &stx) == 0) {
    if ((stx.stx_mask & STATX_MNT_ID) != 0) return MountKey{true, stx.stx_mnt_id};
    return MountKey{false, ::makedev(stx.stx_dev_major, stx.stx_dev_minor)};
  }
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, flags) != 0) return fail(EngineError::io(errno));
  return MountKey{false, st.st_dev};
}

namespace {

using Key = std::vector<uint32_t>;
// Within a folder's key: a listing that broke off comes after every entry,
// and the folder's own removal after that.
constexpr uint32_t kListingEnd = UINT32_MAX - 1;
constexpr uint32_t kFolderItself = UINT32_MAX;

// How long a helper whose folder found no descriptor lets others go on.
constexpr auto kRoomPause = std::chrono::microseconds(500);

using folders::OpenFolders;
using folders::Room;

// A folder's descriptor and its way back are the folder cache's.
struct Folder : folders::Folder {
  Folder(OpenFolders& owner, std::shared_ptr<Folder> up, std::string name, uint32_t position)
      : folders::Folder(owner, std::move(up), std::move(name)), position(position) {}

  uint32_t position = 0;  // in the parent's listing
  // Subfolders not yet removed, plus one while the folder is being listed.
  std::atomic<size_t> pending{1};
  // An error was kept for something inside.
  std::atomic<bool> failed_inside{false};
  // Subfolders waiting as tasks: their opens need this descriptor.
  std::atomic<uint32_t> offered{0};
};

const Folder* up_of(const Folder& f) {
  return static_cast<const Folder*>(f.parent.get());
}
Folder* up_of(Folder& f) {
  return static_cast<Folder*>(f.parent.get());
}

// The listing positions from the start down to `folder`, then `within` if
// given. The folders above one in progress all stay in place.
Key key_of(const Folder& folder, std::optional<uint32_t> within) {
  size_t depth = 0;
  for (const Folder* f = &folder; f->parent; f = up_of(*f))
    ++depth;
  Key key(within ? depth + 1 : depth);
  if (within) key[depth] = *within;
  for (const Folder* f = &folder; f->parent; f = up_of(*f))
    key[--depth] = f->position;
  return key;
}

// `start` followed by the names from the start down to `folder`.
std::string path_of(const Folder& folder, const std::string& start) {
  const bool slash_after_start = start.empty() || start.back() != '/';
  size_t size = start.size();
  for (const Folder* f = &folder; f->parent; f = up_of(*f))
    size += f->name.size() + 1;
  if (folder.parent && !slash_after_start) --size;
  std::string path(size, '/');
  size_t end = size;
  for (const Folder* f = &folder; f->parent; f = up_of(*f)) {
    end -= f->name.size();
    f->name.copy(path.data() + end, f->name.size());
    --end;  // the slash before it is there already
  }
  start.copy(path.data(), start.size());
  return path;
}

bool wants_room(int err) {
  return err == EMFILE || err == ENFILE;
}

// One removal, or measure, in progress.
struct Job {
  Job(int start_parent, const MountKey& m, dev_t d, const std::string& p,
      const std::function<void(std::string_view)>& hook, bool only_measure)
      : start_parent_fd(start_parent),
        mount(m),
        device(d),
        path(p),
        on_folder(hook),
        measure(only_measure) {}

  const int start_parent_fd;  // borrowed from the caller

  MountKey mount;
  dev_t device;
  const std::string& path;  // the start's
  const std::function<void(std::string_view)>& on_folder;
  const bool measure;  // regular files' lengths only, nothing removed
  std::atomic<uint64_t> bytes{0};
  std::mutex first_lock;
  Key first_key;
  std::optional<EngineError> first;

  // The error of the entry at `within` in `folder`, or of the folder itself.
  void keep(Folder& folder, std::optional<uint32_t> within, EngineError error) {
    folder.failed_inside = true;
    if (measure) return;
    Key key = key_of(folder, within);
    std::lock_guard guard(first_lock);
    if (!first || key < first_key) {
      first = std::move(error);
      first_key = std::move(key);
    }
  }
};

struct Task {
  std::shared_ptr<Folder> folder;
  bool emptied = false;        // only its removal from its parent is left
  uint64_t order = 0;          // when it was first offered
  bool parent_pinned = false;  // by the thread that took it
};

}  // namespace

struct RemovalPool::Shared {
  explicit Shared(FdBudget& budget) : fds(budget) {}

  std::mutex lock;
  std::condition_variable work;  // helpers: a task they may take, or the end of the pool
  std::condition_variable idle;  // the caller: a task, or the end of the removal
  std::vector<Task> tasks;       // by order, the last offered last
  uint64_t offers = 0;
  std::vector<std::thread> helpers;
  Job* job = nullptr;
  bool finished = false;  // the start is gone
  size_t busy = 0;        // helpers inside a task
  size_t working = 0;     // threads inside a task, the caller too
  size_t waiting = 0;     // helpers waiting for a task
  // How many may be at once: each holds two descriptors at most, and as
  // many again stay for folders to come back to.
  size_t places = 1;
  bool closing = false;
  size_t threads = 1;
  bool cannot_start = false;  // a helper failed to start in this removal
  OpenFolders fds;

  // A helper takes a task only where it starts from an open folder.
  bool helper_may_take() {
    if (job == nullptr || tasks.empty() || working >= places) return false;
    const Folder* from = up_of(*tasks.back().folder);
    return from == nullptr || fds.is_open(*from);
  }

  // The calling thread takes any task, but one whose parent gave its
  // descriptor up only while no helper works: a helper on its way back up
  // may open the parent again through "..", where a way by name could lead
  // through a folder swapped meanwhile.
  bool caller_may_take() {
    if (tasks.empty() || working >= places) return false;
    const Folder* from = up_of(*tasks.back().folder);
    return busy == 0 || from == nullptr || fds.is_open(*from);
  }

  // Under `lock`: after a task ended or tasks came, wakes the threads that
  // have one to take, and only those.
  void wake() {
    if (tasks.empty() || working >= places) return;
    if (caller_may_take()) idle.notify_one();
    if (waiting > 0 && helper_may_take()) work.notify_one();
  }

  void help() {
    Room room(fds, Room::Role::Helper);
    std::unique_lock guard(lock);
    for (;;) {
      ++waiting;
      work.wait(guard, [&] { return closing || helper_may_take(); });
      --waiting;
      if (closing) return;
      Task task = pop();
      ++busy;
      ++working;
      Job& j = *job;
      // Another may be there to take.
      wake();
      guard.unlock();
      const bool handed_back = run_task(j, std::move(task), room);
      guard.lock();
      --busy;
      --working;
      if (busy == 0) idle.notify_one();
      if (handed_back) {
        // The calling thread finds room where a helper found none.
        idle.notify_one();
        work.wait_for(guard, kRoomPause);
      } else {
        wake();
      }
    }
  }

  // The calling thread takes any task, until the start is gone.
  void run(Job& j) {
    Room room(fds, Room::Role::Walking);
    std::unique_lock guard(lock);
    for (;;) {
      idle.wait(guard, [&] { return finished || caller_may_take(); });
      if (finished) break;
      Task task = pop();
      ++working;
      wake();
      guard.unlock();
      run_task(j, std::move(task), room);
      guard.lock();
      --working;
      wake();
    }
    idle.wait(guard, [&] { return busy == 0; });
  }

  // True when the task went back for want of a descriptor.
  bool run_task(Job& j, Task task, Room& room) {
    if (!task.emptied) return empty(j, std::move(task), room);
    return finish(j, std::move(task.folder), task.order, true, false, task.parent_pinned, room);
  }

  // Back in its place: a task taken later than the ones above it must not
  // come before them, or a folder whose parent nobody has come back to
  // yet would need a way to it by name.
  bool hand_back(Task task) {
    std::lock_guard guard(lock);
    push(std::move(task));
    return true;
  }

  // Under `lock`.
  void push(Task task) {
    task.parent_pinned = false;
    if (!task.emptied && task.folder->parent) ++up_of(*task.folder)->offered;
    if (task.order == 0) task.order = ++offers;
    const auto at = std::upper_bound(tasks.begin(), tasks.end(), task.order,
                                     [](uint64_t order, const Task& t) { return order < t.order; });
    tasks.insert(at, std::move(task));
  }
  // The parent is pinned at once where it is open, so that it cannot be
  // given up before the task starts from it.
  Task pop() {
    Task task = std::move(tasks.back());
    tasks.pop_back();
    if (Folder* up = up_of(*task.folder)) task.parent_pinned = fds.try_pin(*up);
    if (!task.emptied && task.folder->parent) --up_of(*task.folder)->offered;
    return task;
  }

  // Done with it for now: idle, and given up first where no subfolder of
  // it waits as a task.
  void let_go(Folder& f) {
    fds.unpin(f);
    fds.idle(f, f.offered.load() > 0 ? folders::Need::More : folders::Need::WayBack);
  }

  uint64_t walk(int parent_fd, const std::string& name, const std::string& path,
                const MountKey& mount, dev_t device,
                const std::function<void(std::string_view)>& on_folder, bool measure,
                std::optional<EngineError>& error);
  bool empty(Job& j, Task task, Room& room);
  bool finish(Job& j, std::shared_ptr<Folder> folder, uint64_t order, bool remove,
              bool folder_pinned, bool parent_pinned, Room& room);
  uint64_t offer(std::vector<std::shared_ptr<Folder>>& folders, size_t from);
};

// Answers the place of the first subfolder, which the calling thread goes
// into: above the others.
uint64_t RemovalPool::Shared::offer(std::vector<std::shared_ptr<Folder>>& subfolders, size_t from) {
  std::lock_guard guard(lock);
  // Last in, first out: the first listed is taken first.
  for (size_t i = subfolders.size(); i > from; --i)
    push({std::move(subfolders[i - 1])});
  // `helpers` has room for them all, so only the start itself can fail.
  while (!cannot_start && helpers.size() + 1 < std::min(threads, places)) {
    try {
      helpers.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      cannot_start = true;  // the removal goes on with the threads there are
    }
  }
  const size_t offered = subfolders.size() - from;
  if (waiting > 0) {
    if (offered >= waiting) {
      work.notify_all();
    } else {
      for (size_t i = 0; i < offered; ++i)
        work.notify_one();
    }
  }
  idle.notify_one();
  return ++offers;
}

// Opens, checks and lists one folder, then goes on into its first
// subfolder; the others become tasks.
bool RemovalPool::Shared::empty(Job& j, Task task, Room& room) {
  std::shared_ptr<Folder> folder = std::move(task.folder);
  uint64_t order = task.order;
  Folder* parent = up_of(*folder);  // pinned from here on, if any
  if (parent && !task.parent_pinned && fds.pin(*parent, room) < 0) {
    const int err = errno;
    if (wants_room(err) && room.helper()) return hand_back({std::move(folder), false, order});
    j.keep(*folder, std::nullopt, EngineError::io(err));
    return finish(j, std::move(folder), order, false, false, false, room);
  }
  std::vector<std::shared_ptr<Folder>> subfolders;
  for (;;) {
    const int parent_fd = parent ? parent->fd() : -1;
    if (parent && !j.measure) {
      // Asked by name, so that an automount is not set off; the start's
      // mount is the one asked for.
      auto mount = mount_of(parent_fd, folder->name);
      if (!mount || *mount != j.mount) {
        j.keep(*folder, std::nullopt, mount ? EngineError::io(EXDEV) : std::move(mount).error());
        return finish(j, std::move(folder), order, false, false, true, room);
      }
      if (j.on_folder) j.on_folder(path_of(*folder, j.path));
    }
    const int dir = fds.open(*folder, parent_fd, room);
    if (dir < 0) {
      const int err = errno;
      if (wants_room(err) && room.helper()) {
        if (parent) let_go(*parent);
        return hand_back({std::move(folder), false, order});
      }
      // Removed all the same: an empty folder one may not list can go.
      j.keep(*folder, std::nullopt, EngineError::io(err));
      return finish(j, std::move(folder), order, true, false, parent != nullptr, room);
    }
    if (parent) let_go(*parent);
    auto subfolder = [&](const char* name, uint32_t position) {
      subfolders.push_back(std::make_shared<Folder>(fds, folder, name, position));
    };
    // Entries are met in listing order, so after one error the others of
    // this listing come later and need no key.
    bool erred = false;
    auto entry_error = [&](uint32_t position, int err) {
      if (!erred) j.keep(*folder, position, EngineError::io(err));
      erred = true;
    };
    listing::DirListing entries(dir);
    uint64_t bytes = 0;
    uint32_t position = 0;
    for (const struct dirent64* entry; (entry = entries.next()) != nullptr; ++position) {
      const char* name = entry->d_name;
      if (entry->d_type == DT_DIR) {
        subfolder(name, position);
        continue;
      }
      if (j.measure && entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!j.measure) entry_error(position, errno);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        subfolder(name, position);
      } else if (j.measure) {
        if (S_ISREG(st.st_mode)) bytes += static_cast<uint64_t>(st.st_size);
      } else if (st.st_dev != j.device) {
        entry_error(position, EXDEV);
      } else if (::unlinkat(dir, name, 0) == 0) {
        bytes += static_cast<uint64_t>(st.st_size);
      } else {
        entry_error(position, errno);
      }
    }
    if (errno != 0) entry_error(kListingEnd, errno);
    j.bytes += bytes;
    if (subfolders.empty()) {
      if (--folder->pending == 0)
        return finish(j, std::move(folder), order, true, true, false, room);
      let_go(*folder);
      return false;
    }
    // The listing's own count passes to the first subfolder, which this
    // thread goes on into, its parent pinned.
    folder->pending += subfolders.size() - 1;
    if (subfolders.size() > 1) order = offer(subfolders, 1);
    parent = folder.get();
    folder = std::move(subfolders.front());
    subfolders.clear();
  }
}

// Done with a folder: removes it from its parent (unless `remove` is false),
// then the parent too if that was the last subfolder it waited for. The
// flags say which of the two this thread has pinned.
bool RemovalPool::Shared::finish(Job& j, std::shared_ptr<Folder> folder, uint64_t order,
                                 bool remove, bool folder_pinned, bool parent_pinned, Room& room) {
  for (;;) {
    Folder* parent = up_of(*folder);
    bool removing = remove && !j.measure;
    int dir = parent ? -1 : j.start_parent_fd;
    if (parent_pinned) {
      dir = parent->fd();
      fds.release(*folder, &room, folder_pinned);
    } else if (parent && (removing || j.measure)) {
      // Through ".." where the folder was open; by name from above where
      // that found another folder: a measure goes back up the same way,
      // since the folder above may have subfolders left to open.
      dir = fds.release_up(*folder, folder_pinned);
      if (dir < 0) dir = fds.pin(*parent, room);
      if (dir >= 0) {
        parent_pinned = true;
      } else {
        const int err = errno;
        if (wants_room(err) && room.helper()) return hand_back({std::move(folder), true, order});
        if (removing && !folder->failed_inside) {
          j.keep(*folder, kFolderItself, EngineError::io(err));
        }
        removing = false;
      }
    } else {
      fds.release(*folder, &room, folder_pinned);
    }
    if (removing && ::unlinkat(dir, folder->name.c_str(), AT_REMOVEDIR) != 0 &&
        !folder->failed_inside) {
      j.keep(*folder, kFolderItself, EngineError::io(errno));
    }
    if (!parent) {
      std::lock_guard guard(lock);
      finished = true;
      idle.notify_all();
      return false;
    }
    if (folder->failed_inside) parent->failed_inside = true;
    std::shared_ptr<Folder> up = std::static_pointer_cast<Folder>(folder->parent);
    folder.reset();
    if (--up->pending != 0) {
      if (parent_pinned) let_go(*up);
      return false;
    }
    folder = std::move(up);
    remove = true;
    folder_pinned = parent_pinned;
    parent_pinned = false;
  }
}

RemovalPool::RemovalPool(size_t threads)
    : threads_(std::max<size_t>(1, threads)),
      shared_(std::make_unique<Shared>(FdBudget::shared())) {
  shared_->threads = threads_;
  shared_->helpers.reserve(threads_ - 1);
}

RemovalPool::~RemovalPool() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->closing = true;
  }
  shared_->work.notify_all();
  for (std::thread& t : shared_->helpers)
    t.join();
}

void RemovalPool::remove(int parent_fd, const std::string& name, const std::string& path,
                         const MountKey& mount,
                         const std::function<void(std::string_view)>& on_folder, Removal& out) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.keep(EngineError::io(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0) {
      out.bytes += static_cast<uint64_t>(st.st_size);
    } else {
      out.keep(EngineError::io(errno));
    }
    return;
  }
  std::optional<EngineError> error;
  out.bytes += shared_->walk(parent_fd, name, path, mount, st.st_dev, on_folder, false, error);
  if (error) out.keep(std::move(*error));
}

uint64_t RemovalPool::measure(int parent_fd, const std::string& name) {
  static const std::function<void(std::string_view)> no_hook;
  std::optional<EngineError> none;
  return shared_->walk(parent_fd, name, name, MountKey{}, 0, no_hook, true, none);
}

uint64_t RemovalPool::Shared::walk(int parent_fd, const std::string& name, const std::string& path,
                                   const MountKey& mount, dev_t device,
                                   const std::function<void(std::string_view)>& on_folder,
                                   bool measure, std::optional<EngineError>& error) {
  Job j{parent_fd, mount, device, path, on_folder, measure};
  fds.start_at(parent_fd, name);
  auto start = std::make_shared<Folder>(fds, nullptr, name, 0);
  {
    std::lock_guard guard(lock);
    job = &j;
    finished = false;
    cannot_start = false;
    places = std::max<size_t>(1, fds.budget().limit() / 4);
    push({std::move(start)});
  }
  run(j);
  {
    std::lock_guard guard(lock);
    job = nullptr;
  }
  if (j.first) error = std::move(*j.first);
  return j.bytes.load();
}

}  // namespace brumlet
