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
// Descriptors come from the process's budget (kit/fd_budget.h), so a tree
// of any depth goes within it, as fts does for rm. A folder keeps its
// descriptor while it may be needed again, and gives it up, least recently
// used first, when another one is wanted and the budget is spent; its device
// and inode are read from the descriptor then. A folder whose descriptor
// went is reopened through ".." from its child on the way back up, or by
// name from the nearest folder above that still has one, and each reopened
// level must be the very folder it was: a folder swapped for another or for
// a link is never entered (ENOENT, as fts answers). A thread works relative
// to at most two descriptors at once, and no more threads work than the
// budget has pairs for, so they never wait on each other for one. Where
// the budget is held elsewhere in the process, a thread hands its folder
// back and tries again shortly; helpers take only a folder whose parent is
// still open, and leave the others to the calling thread.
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

// How long a thread whose folder found no descriptor lets others go on.
constexpr auto kRoomPause = std::chrono::microseconds(500);

struct Folder {
  std::shared_ptr<Folder> parent;  // null for the start
  int start_parent_fd = -1;        // the start's parent, borrowed from the caller
  uint32_t position = 0;           // in the parent's listing
  std::string name;
  // Subfolders not yet removed, plus one while the folder is being listed.
  std::atomic<size_t> pending{1};
  // An error was kept for something inside.
  std::atomic<bool> failed_inside{false};

  // The rest belongs to the descriptor cache and is read and written under
  // its lock, but `fd` may be used without it while the folder is pinned.
  BudgetFd fd;
  uint32_t users = 0;  // threads working relative to `fd`
  bool known = false;  // `dev` and `ino` were read from `fd` before it went
  bool lost = false;   // not found again by name, nor then what is below it
  dev_t dev = 0;
  ino_t ino = 0;
  Folder* older = nullptr;  // in an idle list (an open descriptor nobody uses)
  Folder* newer = nullptr;
  int idle = -1;  // which idle list, if any

  // Subfolders waiting as tasks: their opens need this descriptor.
  std::atomic<uint32_t> offered{0};
};

// The listing positions from the start down to `folder`, then `within` if
// given. The folders above one in progress all stay in place.
Key key_of(const Folder& folder, std::optional<uint32_t> within) {
  size_t depth = 0;
  for (const Folder* f = &folder; f->parent; f = f->parent.get())
    ++depth;
  Key key(within ? depth + 1 : depth);
  if (within) key[depth] = *within;
  for (const Folder* f = &folder; f->parent; f = f->parent.get())
    key[--depth] = f->position;
  return key;
}

// `start` followed by the names from the start down to `folder`.
std::string path_of(const Folder& folder, const std::string& start) {
  const bool slash_after_start = start.empty() || start.back() != '/';
  size_t size = start.size();
  for (const Folder* f = &folder; f->parent; f = f->parent.get())
    size += f->name.size() + 1;
  if (folder.parent && !slash_after_start) --size;
  std::string path(size, '/');
  size_t end = size;
  for (const Folder* f = &folder; f->parent; f = f->parent.get()) {
    end -= f->name.size();
    f->name.copy(path.data() + end, f->name.size());
    --end;  // the slash before it is there already
  }
  start.copy(path.data(), start.size());
  return path;
}

// What asking for a folder's descriptor came to.
struct Got {
  enum Kind { Open, NoRoom, Failed } kind;
  int error = 0;  // for Failed
};

// The folders' descriptors. A pinned one is in use by a thread and stays
// open; the others wait in two idle lists, the least recently used first to
// go when the budget has no room: folders needed only on the way back up,
// which ".." reaches again at one call a level, before those that subfolders
// waiting as tasks need.
class Descriptors {
 public:
  explicit Descriptors(FdBudget& budget) : budget_(budget) {}

  size_t limit() const { return budget_.limit(); }
  bool is_open(Folder& f) {
    std::lock_guard guard(lock_);
    return f.fd.valid();
  }

  // `mine` is how many pins the calling thread holds already.
  //
  // Opens the entry `name` of the pinned `dir` as `f`, pinned.
  Got open(Folder& f, int dir, size_t mine) { return open_into(f, dir, f.name.c_str(), mine); }
  // Pins `f`, reopening it, and the folders above it that must be, by name
  // from the nearest open folder above.
  Got pin(Folder& f, size_t mine);
  // Pins the parent of `c`, through ".." from `c` when `c_pinned`.
  Got pin_parent(Folder& c, bool c_pinned);
  // Pins `f` if it is open.
  bool pin_if_open(Folder& f);
  void unpin(Folder& f);
  // `f` is done with: its descriptor, pinned by the caller or idle, closes.
  void close(Folder& f);

 private:
  Got open_into(Folder& f, int dir, const char* name, size_t mine);
  void off_idle(Folder& f);
  void pin_locked(Folder& f);
  bool give_one_up();

  struct Idle {
    Folder* oldest = nullptr;
    Folder* newest = nullptr;
  };

  FdBudget& budget_;
  std::mutex lock_;
  Idle idle_[2];  // [1]: with subfolders waiting
  size_t pins_ = 0;
};

void Descriptors::off_idle(Folder& f) {
  if (f.idle < 0) return;
  Idle& list = idle_[f.idle];
  (f.older ? f.older->newer : list.oldest) = f.newer;
  (f.newer ? f.newer->older : list.newest) = f.older;
  f.older = f.newer = nullptr;
  f.idle = -1;
}

void Descriptors::pin_locked(Folder& f) {
  off_idle(f);
  ++f.users;
  ++pins_;
}

bool Descriptors::pin_if_open(Folder& f) {
  std::lock_guard guard(lock_);
  if (!f.fd.valid()) return false;
  pin_locked(f);
  return true;
}

void Descriptors::unpin(Folder& f) {
  std::lock_guard guard(lock_);
  --pins_;
  if (--f.users != 0 || !f.fd.valid()) return;
  f.idle = f.offered > 0 ? 1 : 0;
  Idle& list = idle_[f.idle];
  f.older = list.newest;
  (list.newest ? list.newest->newer : list.oldest) = &f;
  list.newest = &f;
}

void Descriptors::close(Folder& f) {
  std::lock_guard guard(lock_);
  off_idle(f);
  pins_ -= f.users;
  f.users = 0;
  f.fd.reset();
}

// Closes the least recently used idle descriptor, its folder's identity
// read from it first.
bool Descriptors::give_one_up() {
  std::lock_guard guard(lock_);
  Folder* f = idle_[0].oldest ? idle_[0].oldest : idle_[1].oldest;
  if (f == nullptr) return false;
  off_idle(*f);
  if (!f->known) {
    struct stat st {};
    if (::fstat(f->fd.get(), &st) == 0) {
      f->dev = st.st_dev;
      f->ino = st.st_ino;
    }
    f->known = true;  // a failed read leaves an identity that no folder has
  }
  f->fd.reset();
  return true;
}

Got Descriptors::open_into(Folder& f, int dir, const char* name, size_t mine) {
  for (;;) {
    bool had_room = false;
    BudgetFd fd = BudgetFd::open(budget_, [&] {
      had_room = true;
      return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    });
    if (fd.valid()) {
      std::lock_guard guard(lock_);
      if (f.known) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
          return {Got::Failed, ENOENT};
        }
      }
      // Another thread may have reopened it meanwhile.
      if (!f.fd.valid()) f.fd = std::move(fd);
      pin_locked(f);
      return {Got::Open};
    }
    const int err = had_room ? errno : EMFILE;
    if (err != EMFILE && err != ENFILE) return {Got::Failed, err};
    if (give_one_up()) continue;
    if (!had_room) return {Got::NoRoom};
    // The system's own limit, below the budget: only a thread that is not
    // alone in holding descriptors may get one later.
    std::lock_guard guard(lock_);
    if (pins_ > mine) return {Got::NoRoom};
    return {Got::Failed, err};
  }
}

Got Descriptors::pin(Folder& target, size_t mine) {
  // The folders from `target` up to the nearest open one.
  std::vector<Folder*> closed;
  Folder* open = nullptr;
  {
    std::lock_guard guard(lock_);
    for (Folder* f = &target; f != nullptr; f = f->parent.get()) {
      if (f->fd.valid()) {
        pin_locked(*f);
        open = f;
        break;
      }
      if (f->lost) return {Got::Failed, ENOENT};
      closed.push_back(f);
    }
  }
  int dir = open ? open->fd.get() : closed.back()->start_parent_fd;
  for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
    const Got got = open_into(**it, dir, (*it)->name.c_str(), mine + (open ? 1 : 0));
    if (open) unpin(*open);
    if (got.kind == Got::Failed && got.error != EMFILE && got.error != ENFILE) {
      // Whatever lies below is out of reach by name too: the next folder
      // that needs a way through fails at once, not after a walk from here.
      std::lock_guard guard(lock_);
      for (auto below = it; below != closed.rend(); ++below)
        (*below)->lost = true;
    }
    if (got.kind != Got::Open) return got;
    open = *it;
    dir = open->fd.get();
  }
  return {Got::Open};
}

Got Descriptors::pin_parent(Folder& c, bool c_pinned) {
  Folder& parent = *c.parent;
  if (pin_if_open(parent)) return {Got::Open};
  if (c_pinned) {
    const Got got = open_into(parent, c.fd.get(), "..", 1);
    // Through "..", a folder moved elsewhere leads to its new parent; by
    // name the old one is found again, or known to be gone.
    if (got.kind != Got::Failed) return got;
  }
  return pin(parent, c_pinned ? 1 : 0);
}

// One removal, or measure, in progress.
struct Job {
  Job(const MountKey& m, dev_t d, const std::string& p,
      const std::function<void(std::string_view)>& hook, bool only_measure)
      : mount(m), device(d), path(p), on_folder(hook), measure(only_measure) {}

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
  bool emptied = false;  // only its removal from its parent is left
};

}  // namespace

struct RemovalPool::Shared {
  explicit Shared(FdBudget& budget) : fds(budget) {}

  std::mutex lock;
  std::condition_variable work;  // helpers: a task, a free place, the end of the pool
  std::condition_variable idle;  // the caller: the same, or the end of the removal
  std::vector<Task> tasks;
  std::vector<std::thread> helpers;
  Job* job = nullptr;
  bool finished = false;  // the start is gone
  size_t busy = 0;        // helpers inside a task
  size_t working = 0;     // threads inside a task, the caller too
  // How many may be at once: each holds two descriptors at most, and as
  // many again stay for folders to come back to.
  size_t places = 1;
  bool closing = false;
  size_t threads = 1;
  bool cannot_start = false;  // a helper failed to start in this removal
  Descriptors fds;

  // A helper takes a task only where it starts from an open folder.
  bool helper_may_take() {
    if (job == nullptr || tasks.empty() || working >= places) return false;
    const Task& t = tasks.back();
    Folder* from = t.emptied ? t.folder.get() : t.folder->parent.get();
    return from == nullptr || fds.is_open(*from) ||
           (t.emptied && t.folder->parent && fds.is_open(*t.folder->parent));
  }

  void help() {
    std::unique_lock guard(lock);
    for (;;) {
      work.wait(guard, [&] { return closing || helper_may_take(); });
      if (closing) return;
      Task task = pop();
      ++busy;
      ++working;
      Job& j = *job;
      guard.unlock();
      const bool handed_back = run_task(j, std::move(task));
      guard.lock();
      --busy;
      --working;
      work.notify_all();
      idle.notify_all();
      if (handed_back) work.wait_for(guard, kRoomPause);
    }
  }

  // The calling thread takes any task, until the start is gone.
  void run(Job& j) {
    std::unique_lock guard(lock);
    for (;;) {
      idle.wait(guard, [&] { return finished || (!tasks.empty() && working < places); });
      if (finished) break;
      Task task = pop();
      ++working;
      guard.unlock();
      const bool handed_back = run_task(j, std::move(task));
      guard.lock();
      --working;
      work.notify_all();
      if (handed_back) idle.wait_for(guard, kRoomPause);
    }
    idle.wait(guard, [&] { return busy == 0; });
  }

  // True when the task went back for want of a descriptor.
  bool run_task(Job& j, Task task) {
    if (!task.emptied) return empty(j, std::move(task.folder));
    const bool pinned = fds.pin_if_open(*task.folder);
    return release(j, std::move(task.folder), true, pinned, false);
  }

  bool hand_back(Task task) {
    std::lock_guard guard(lock);
    push(std::move(task));
    return true;
  }

  // Under `lock`.
  void push(Task task) {
    if (!task.emptied && task.folder->parent) ++task.folder->parent->offered;
    tasks.push_back(std::move(task));
  }
  Task pop() {
    Task task = std::move(tasks.back());
    tasks.pop_back();
    if (!task.emptied && task.folder->parent) --task.folder->parent->offered;
    return task;
  }

  uint64_t walk(int parent_fd, const std::string& name, const std::string& path,
                const MountKey& mount, dev_t device,
                const std::function<void(std::string_view)>& on_folder, bool measure,
                std::optional<EngineError>& error);
  bool empty(Job& j, std::shared_ptr<Folder> folder);
  bool release(Job& j, std::shared_ptr<Folder> folder, bool remove, bool folder_pinned,
               bool parent_pinned);
  void offer(std::vector<std::shared_ptr<Folder>>& folders, size_t from);
};

void RemovalPool::Shared::offer(std::vector<std::shared_ptr<Folder>>& folders, size_t from) {
  std::lock_guard guard(lock);
  // Last in, first out: the first listed is taken first.
  for (size_t i = folders.size(); i > from; --i)
    push({std::move(folders[i - 1])});
  // `helpers` has room for them all, so only the start itself can fail.
  while (!cannot_start && helpers.size() + 1 < std::min(threads, places)) {
    try {
      helpers.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      cannot_start = true;  // the removal goes on with the threads there are
    }
  }
  work.notify_all();
  idle.notify_one();
}

// Opens, checks and lists one folder, then goes on into its first
// subfolder; the others become tasks.
bool RemovalPool::Shared::empty(Job& j, std::shared_ptr<Folder> folder) {
  Folder* parent = folder->parent.get();  // pinned from here on, if any
  if (parent) {
    const Got got = fds.pin(*parent, 0);
    if (got.kind == Got::NoRoom) return hand_back({std::move(folder)});
    if (got.kind == Got::Failed) {
      j.keep(*folder, std::nullopt, EngineError::io(got.error));
      return release(j, std::move(folder), false, false, false);
    }
  }
  std::vector<std::shared_ptr<Folder>> subfolders;
  for (;;) {
    const int parent_fd = parent ? parent->fd.get() : folder->start_parent_fd;
    if (parent && !j.measure) {
      // Asked by name, so that an automount is not set off; the start's
      // mount is the one asked for.
      auto mount = mount_of(parent_fd, folder->name);
      if (!mount || *mount != j.mount) {
        j.keep(*folder, std::nullopt, mount ? EngineError::io(EXDEV) : std::move(mount).error());
        return release(j, std::move(folder), false, false, true);
      }
      if (j.on_folder) j.on_folder(path_of(*folder, j.path));
    }
    const Got got = fds.open(*folder, parent_fd, parent ? 1 : 0);
    if (got.kind == Got::NoRoom) {
      if (parent) fds.unpin(*parent);
      return hand_back({std::move(folder)});
    }
    if (got.kind == Got::Failed) {
      // Removed all the same: an empty folder one may not list can go.
      j.keep(*folder, std::nullopt, EngineError::io(got.error));
      return release(j, std::move(folder), true, false, true);
    }
    if (parent) fds.unpin(*parent);
    const int dir = folder->fd.get();
    auto subfolder = [&](const char* name, uint32_t position) {
      auto sub = std::make_shared<Folder>();
      sub->parent = folder;
      sub->position = position;
      sub->name = name;
      subfolders.push_back(std::move(sub));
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
      if (--folder->pending == 0) return release(j, std::move(folder), true, true, false);
      fds.unpin(*folder);
      return false;
    }
    // The listing's own count passes to the first subfolder, which this
    // thread goes on into, its parent pinned.
    folder->pending += subfolders.size() - 1;
    if (subfolders.size() > 1) offer(subfolders, 1);
    parent = folder.get();
    folder = std::move(subfolders.front());
    subfolders.clear();
  }
}

// Done with a folder: removes it from its parent (unless `remove` is false),
// then the parent too if that was the last subfolder it waited for. The
// flags say which of the two this thread has pinned.
bool RemovalPool::Shared::release(Job& j, std::shared_ptr<Folder> folder, bool remove,
                                  bool folder_pinned, bool parent_pinned) {
  for (;;) {
    Folder* parent = folder->parent.get();
    bool removing = remove && !j.measure;
    // A measure goes back up the same way, through "..": the folder above
    // may have subfolders left to open.
    if ((removing || j.measure) && parent && !parent_pinned) {
      const Got got = fds.pin_parent(*folder, folder_pinned);
      if (got.kind == Got::NoRoom) {
        if (folder_pinned) fds.unpin(*folder);
        return hand_back({std::move(folder), true});
      }
      if (got.kind == Got::Open) {
        parent_pinned = true;
      } else if (removing) {
        if (!folder->failed_inside) j.keep(*folder, kFolderItself, EngineError::io(got.error));
        removing = false;
      }
    }
    fds.close(*folder);
    if (removing) {
      const int dir = parent ? parent->fd.get() : folder->start_parent_fd;
      if (::unlinkat(dir, folder->name.c_str(), AT_REMOVEDIR) != 0 && !folder->failed_inside) {
        j.keep(*folder, kFolderItself, EngineError::io(errno));
      }
    }
    if (!parent) {
      std::lock_guard guard(lock);
      finished = true;
      idle.notify_all();
      return false;
    }
    if (folder->failed_inside) parent->failed_inside = true;
    std::shared_ptr<Folder> up = std::move(folder->parent);
    folder.reset();
    if (--up->pending != 0) {
      if (parent_pinned) fds.unpin(*up);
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
  Job j{mount, device, path, on_folder, measure};
  auto start = std::make_shared<Folder>();
  start->start_parent_fd = parent_fd;
  start->name = name;
  {
    std::lock_guard guard(lock);
    job = &j;
    finished = false;
    cannot_start = false;
    places = std::max<size_t>(1, fds.limit() / 4);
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
