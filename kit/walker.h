// The directory walker every scan stands on; the clean's removal walks on its
// own (engine/tree_removal.h) on the same folder cache. It works relative to
// open folder descriptors (openat, getdents64, fstatat with
// AT_SYMLINK_NOFOLLOW), follows a link only at the start item, and turns every
// folder it cannot list into one error item instead of stopping. The listing
// gives each entry's type, so metadata is read only for the entries a caller
// asks it for.
//
// Walks hold folder descriptors in the folder cache (kit/open_folders.h),
// within the process's budget whatever the depth: a folder whose descriptor
// was given up for room is opened again when the walk comes back to it, and
// listed further only where it is still the folder it was (same device and
// inode), so a folder swapped meanwhile for another or for a link ends its
// listing with an error item (ENOENT, or what opening the link without
// following it gives). A folder listed to its end closes once its last
// subfolder is opened. Depth and path length are bounded by memory alone.
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace brumlet {

enum class EntryKind : uint8_t { File, Dir, Symlink, Other };

EntryKind entry_kind(mode_t mode);
// The type a folder listing gives (d_type), or none when it gives none.
std::optional<EntryKind> listed_kind(unsigned char d_type);

struct WalkItem {
  std::string_view path;  // the entry's full path; for an error item, what failed
  std::string_view name;  // the last component (the start's own name for the start)
  int parent_fd = -1;     // open descriptor of the folder holding the entry; -1 at the start
  size_t depth = 0;       // 0 for the start
  int error = 0;          // an errno for an error item; kind and st are then unset
  EntryKind kind = EntryKind::Other;
  // Without following links; the start's is followed. Null for an entry the
  // options did not ask metadata for.
  const struct stat* st = nullptr;

  bool is_error() const { return error != 0; }
};

enum class WalkStep { Continue, SkipDir, Stop };

// Which entries below the start carry metadata (one fstatat each). The start
// always does; an entry whose type the listing leaves unknown is read to learn
// it and then carries it too.
enum class WalkMetadata : uint8_t { Every, Files, None };

struct WalkOptions {
  // Entries deeper than this are neither yielded nor listed (1: the start's children).
  size_t max_depth = std::numeric_limits<size_t>::max();
  // Neither yield nor enter entries on another device than the start. Reads
  // every entry's metadata, whatever `metadata` says.
  bool same_filesystem = false;
  WalkMetadata metadata = WalkMetadata::Every;
  // Sees each entry (the start too) before it is yielded; false keeps it from
  // being yielded and, for a folder, from being entered. Not asked for errors.
  std::function<bool(const WalkItem&)> filter;
  // Asked with the file system of the opened start and of each opened folder
  // on another device than its parent's (a folder on its parent's device
  // shares the answer); false leaves it unlisted.
  std::function<bool(const struct statfs&)> enter_filesystem;
  // Asked with each opened folder's own metadata (fstat of its descriptor,
  // the start's too) before it is listed; false leaves it unlisted. Where
  // another folder is mounted over the listed entry, this is the mounted one.
  std::function<bool(const struct stat&)> enter_folder;
};

// Kernel pseudo file systems (proc, sysfs, cgroup, devtmpfs and the like),
// whose sizes are not disk space and whose reads can block.
bool is_pseudo_filesystem(const struct statfs& fs);

// Walks `start` and calls `visit` for every item in order. Returns false when
// `visit` asked to stop. A path holding a NUL byte is one error item (EINVAL).
bool walk(std::string_view start, const WalkOptions& options,
          const std::function<WalkStep(const WalkItem&)>& visit);

// How many threads a scan's walk lists folders on: BRUMLET_WALK_THREADS when
// it holds a whole number from 1 to 64, else the count of CPUs the process may
// run on (its affinity), at most 4.
size_t walk_threads();

// Threads that list folders ahead of a walk_parallel. They start with the
// first walk and end with the pool; the pool serves one walk at a time.
class WalkPool {
 public:
  // `threads` counts the walking thread itself: 1 lists everything there.
  explicit WalkPool(size_t threads = walk_threads());
  ~WalkPool();
  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  size_t threads() const { return threads_; }

  struct Shared;

 private:
  friend bool walk_parallel(WalkPool&, std::string_view, const WalkOptions&,
                            const std::function<WalkStep(const WalkItem&)>&);
  size_t threads_;
  std::unique_ptr<Shared> shared_;
};

// Walks like `walk` and hands `visit`, on the calling thread, the very same
// items in the very same order, while the pool lists folders further on.
// The filters run on the pool's threads. Items carry no parent_fd (-1). A
// folder `visit` skips yields nothing more, and the pool stops listing it.
bool walk_parallel(WalkPool& pool, std::string_view start, const WalkOptions& options,
                   const std::function<WalkStep(const WalkItem&)>& visit);

}  // namespace brumlet
