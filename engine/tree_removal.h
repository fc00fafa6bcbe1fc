// The permanent removal of a folder tree for the clean. Contents go before
// their folder, every step is relative to an open folder descriptor (opened
// with O_NOFOLLOW, so a folder swapped for a link fails to open and is never
// followed), and the removal stays on the target's mount: a folder on another
// mount is left alone and counts as EXDEV. Separate folders are emptied on a
// few threads; the error kept is the one the single walk would meet first,
// so the answer does not depend on the threads. The descriptors held stay
// within the process's budget (kit/fd_budget.h), so any depth goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"

namespace brumlet {

// The mount an entry lives on: its mount id, or its device on a kernel
// without STATX_MNT_ID (where only a bind mount of the same filesystem
// goes unnoticed).
struct MountKey {
  bool by_id = false;
  uint64_t value = 0;
  bool operator==(const MountKey&) const = default;
};

// `name` "" asks about the folder `dir_fd` itself.
EngineResult<MountKey> mount_of(int dir_fd, const std::string& name);

struct Removal {
  uint64_t bytes = 0;
  std::optional<EngineError> error;  // the first one met

  void keep(EngineError e) {
    if (!error) error = std::move(e);
  }
};

// Threads that remove folders. They start when a tree first has a folder to
// share and end with the pool; the pool serves one removal at a time.
class RemovalPool {
 public:
  // `threads` counts the calling thread: 1 removes everything there.
  explicit RemovalPool(size_t threads);
  ~RemovalPool();
  RemovalPool(const RemovalPool&) = delete;
  RemovalPool& operator=(const RemovalPool&) = delete;

  // Removes the entry `name` of `parent_fd` (`path` is its text), a folder
  // with everything in it on the mount `mount`. Goes on after errors and
  // keeps the first in `out`, with the lengths of what went (a file's
  // length, a link's, anything's but a folder's). `on_folder`, unless empty,
  // sees each subfolder's path before it is opened, on whichever thread
  // opens it.
  void remove(int parent_fd, const std::string& name, const std::string& path,
              const MountKey& mount, const std::function<void(std::string_view)>& on_folder,
              Removal& out);

  // The lengths of the regular files in the folder `name` of `parent_fd`,
  // found as a removal would find them but on any mount, and nothing
  // removed: what a move to the trash will take. What cannot be read counts
  // nothing.
  uint64_t measure(int parent_fd, const std::string& name);

  struct Shared;

 private:
  size_t threads_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace brumlet
