// Each folder is a task: one thread opens it, checks its mount, lists it,
// unlinks what is not a folder (one metadata read each, for its length and
// device) and leaves its subfolders as tasks of their own. The folder keeps
// its descriptor open until the last of them is gone, then closes it and is
// removed from its parent by whichever thread finished last. Folders come
// straight from the listing's type, so they cost no metadata read; their
// mount is read once, from the opened descriptor. A thread goes on into the
// first subfolder it listed and shares only the others, so a chain stays on
// one thread and no helper starts for a tree with nothing to share. Tasks
// are taken last in, first out, which keeps the walk depth first and the
// open descriptors few.
//
// Every error carries its place in the single walk's order (the listing
// positions from the start down, a folder's own removal after its contents),
// and the earliest one is kept.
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
//
// Each thread holds the descriptors of the folders above its own, so a few
// threads hold more at once than the single walk does. Where they run out,
// what is left is removed once more on the calling thread alone, so the
// answer does not depend on the threads there either.
#include "engine/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/fd.h"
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

struct Folder {
  std::shared_ptr<Folder> parent;  // null for the start
  int start_parent_fd = -1;        // the start's parent, borrowed from the caller
  uint32_t position = 0;           // in the parent's listing
  std::string name;
  // Subfolders not yet removed, plus one while the folder is being listed.
  std::atomic<size_t> pending{1};
  // Open from the listing until the folder is released; its subfolders are
  // opened and removed relative to it.
  UniqueFd fd;

  int parent_descriptor() const { return parent ? parent->fd.get() : start_parent_fd; }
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

// One removal in progress.
struct Job {
  Job(const MountKey& m, dev_t d, const std::string& p,
      const std::function<void(std::string_view)>& hook)
      : mount(m), device(d), path(p), on_folder(hook) {}

  MountKey mount;
  dev_t device;
  const std::string& path;  // the start's
  const std::function<void(std::string_view)>& on_folder;
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> out_of_descriptors{false};
  std::mutex first_lock;
  Key first_key;
  std::optional<EngineError> first;

  // The error of the entry at `within` in `folder`, or of the folder itself.
  void keep(const Folder& folder, std::optional<uint32_t> within, EngineError error) {
    Key key = key_of(folder, within);
    std::lock_guard guard(first_lock);
    if (!first || key < first_key) {
      first = std::move(error);
      first_key = std::move(key);
    }
  }
};

}  // namespace

struct RemovalPool::Shared {
  std::mutex lock;
  std::condition_variable work;  // helpers: a task, the end of the pool
  std::condition_variable idle;  // the caller: a task, the end of the removal
  std::vector<std::shared_ptr<Folder>> tasks;
  std::vector<std::thread> helpers;
  Job* job = nullptr;
  bool finished = false;  // the start is gone
  size_t busy = 0;        // helpers inside a task
  bool closing = false;
  bool alone = false;  // the helpers take no task

  void help() {
    std::unique_lock guard(lock);
    for (;;) {
      work.wait(guard, [&] { return closing || (!alone && !tasks.empty()); });
      if (closing) return;
      std::shared_ptr<Folder> folder = std::move(tasks.back());
      tasks.pop_back();
      ++busy;
      Job& j = *job;
      guard.unlock();
      empty(j, std::move(folder));
      guard.lock();
      if (--busy == 0) idle.notify_all();
    }
  }

  // The calling thread takes tasks too, until the start is gone.
  void run(Job& j) {
    std::unique_lock guard(lock);
    for (;;) {
      idle.wait(guard, [&] { return finished || !tasks.empty(); });
      if (finished) break;
      std::shared_ptr<Folder> folder = std::move(tasks.back());
      tasks.pop_back();
      guard.unlock();
      empty(j, std::move(folder));
      guard.lock();
    }
    idle.wait(guard, [&] { return busy == 0; });
  }

  bool remove_tree(int parent_fd, const std::string& name, const std::string& path,
                   const MountKey& mount, dev_t device,
                   const std::function<void(std::string_view)>& on_folder, bool by_itself,
                   Removal& out);
  void empty(Job& j, std::shared_ptr<Folder> folder);
  std::shared_ptr<Folder> empty_one(Job& j, std::shared_ptr<Folder> folder,
                                    std::vector<std::shared_ptr<Folder>>& subfolders);
  void release(Job& j, std::shared_ptr<Folder> folder, bool remove);
  void offer(std::vector<std::shared_ptr<Folder>>& folders, size_t from);

  size_t threads = 1;
  bool cannot_start = false;  // a helper failed to start in this removal
};

void RemovalPool::Shared::offer(std::vector<std::shared_ptr<Folder>>& folders, size_t from) {
  std::lock_guard guard(lock);
  // Last in, first out: the first listed is taken first.
  for (size_t i = folders.size(); i > from; --i)
    tasks.push_back(std::move(folders[i - 1]));
  // `helpers` has room for them all, so only the start itself can fail.
  while (!alone && !cannot_start && helpers.size() + 1 < threads) {
    try {
      helpers.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      cannot_start = true;  // the removal goes on with the threads there are
    }
  }
  work.notify_all();
  idle.notify_one();
}

// Checks, opens, lists and empties one folder, then goes on into its first
// subfolder; the others become tasks.
void RemovalPool::Shared::empty(Job& j, std::shared_ptr<Folder> folder) {
  std::vector<std::shared_ptr<Folder>> subfolders;
  while (folder) {
    folder = empty_one(j, std::move(folder), subfolders);
    subfolders.clear();
  }
}

// The first subfolder of `folder`, still to be emptied, if it has any.
std::shared_ptr<Folder> RemovalPool::Shared::empty_one(
    Job& j, std::shared_ptr<Folder> folder, std::vector<std::shared_ptr<Folder>>& subfolders) {
  if (folder->parent) {
    // Asked by name, so that an automount is not set off; the start's mount
    // is the one asked for.
    auto mount = mount_of(folder->parent_descriptor(), folder->name);
    if (!mount || *mount != j.mount) {
      j.keep(*folder, std::nullopt, mount ? EngineError::io(EXDEV) : std::move(mount).error());
      release(j, std::move(folder), false);
      return nullptr;
    }
    if (j.on_folder) j.on_folder(path_of(*folder, j.path));
  }
  UniqueFd fd = listing::open_folder_at(folder->parent_descriptor(), folder->name.c_str());
  if (!fd.valid()) {
    if (errno == EMFILE || errno == ENFILE) j.out_of_descriptors = true;
    j.keep(*folder, std::nullopt, EngineError::io(errno));
    release(j, std::move(folder), true);
    return nullptr;
  }
  folder->fd = std::move(fd);
  const int dir = folder->fd.get();
  auto subfolder = [&](const char* name, uint32_t position) {
    auto sub = std::make_shared<Folder>();
    sub->parent = folder;
    sub->position = position;
    sub->name = name;
    subfolders.push_back(std::move(sub));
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
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      j.keep(*folder, position, EngineError::io(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      subfolder(name, position);
      continue;
    }
    if (st.st_dev != j.device) {
      j.keep(*folder, position, EngineError::io(EXDEV));
      continue;
    }
    if (::unlinkat(dir, name, 0) == 0) {
      bytes += static_cast<uint64_t>(st.st_size);
    } else {
      j.keep(*folder, position, EngineError::io(errno));
    }
  }
  if (errno != 0) j.keep(*folder, kListingEnd, EngineError::io(errno));
  j.bytes += bytes;
  if (subfolders.empty()) {
    if (--folder->pending == 0) release(j, std::move(folder), true);
    return nullptr;
  }
  // The listing's own count passes to the first subfolder, which this
  // thread goes on into.
  folder->pending += subfolders.size() - 1;
  if (subfolders.size() > 1) offer(subfolders, 1);
  return std::move(subfolders.front());
}

// Done with a folder: removes it (unless it is to stay), then its parent if
// that was the last subfolder it waited for.
void RemovalPool::Shared::release(Job& j, std::shared_ptr<Folder> folder, bool remove) {
  while (folder) {
    folder->fd.reset();
    if (remove &&
        ::unlinkat(folder->parent_descriptor(), folder->name.c_str(), AT_REMOVEDIR) != 0) {
      j.keep(*folder, kFolderItself, EngineError::io(errno));
    }
    std::shared_ptr<Folder> parent = std::move(folder->parent);
    if (!parent) {
      std::lock_guard guard(lock);
      finished = true;
      idle.notify_all();
      return;
    }
    folder.reset();
    if (--parent->pending != 0) return;
    folder = std::move(parent);
    remove = true;
  }
}

RemovalPool::RemovalPool(size_t threads)
    : threads_(std::max<size_t>(1, threads)), shared_(std::make_unique<Shared>()) {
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
  if (!shared_->remove_tree(parent_fd, name, path, mount, st.st_dev, on_folder, threads_ == 1,
                            out)) {
    return;
  }
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) out.keep(EngineError::io(errno));
    return;
  }
  (void)shared_->remove_tree(parent_fd, name, path, mount, st.st_dev, on_folder, true, out);
}

// True when the helpers ran out of descriptors: then only the bytes are
// counted and the tree is to be removed again by this thread alone.
bool RemovalPool::Shared::remove_tree(int parent_fd, const std::string& name,
                                      const std::string& path, const MountKey& mount, dev_t device,
                                      const std::function<void(std::string_view)>& on_folder,
                                      bool by_itself, Removal& out) {
  Job j{mount, device, path, on_folder};
  auto start = std::make_shared<Folder>();
  start->start_parent_fd = parent_fd;
  start->name = name;
  {
    std::lock_guard guard(lock);
    job = &j;
    finished = false;
    alone = by_itself;
    cannot_start = false;
    tasks.push_back(std::move(start));
  }
  run(j);
  {
    std::lock_guard guard(lock);
    job = nullptr;
    alone = false;
  }
  out.bytes += j.bytes.load();
  if (!by_itself && j.out_of_descriptors) return true;
  if (j.first) out.keep(std::move(*j.first));
  return false;
}

}  // namespace brumlet
