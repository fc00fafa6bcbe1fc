// The clean job takes targets in order. Each is canonicalised, fenced (strictly
// inside an allowed root, or equal to an exactly allowed path), checked for a
// writable and searchable parent, and then removed.
//
// Permanent removal never goes by path after the fence test: the parent is
// opened component by component without following links, the target is
// examined and unlinked relative to it, and folders are emptied contents
// first (engine/tree_removal.h, separate folders on a few threads), opening
// each subfolder with O_NOFOLLOW. A folder swapped for a link at any moment
// therefore cannot lead the removal outside the fence. The walk stays on
// the target's mount: a mount point inside is left alone and fails the
// target with EXDEV, and a target that is itself a mount point fails so
// before anything under it goes. Mounts are told apart by mount id, since a
// bind mount shares the device of what it shows.
//
// The trash takes the same pinned parent: on the filesystem of the home
// trash the target is renamed from it into the trash, so a swapped link
// cannot redirect the move. Elsewhere GIO moves it by path. A target that
// lies in a trash folder (engine/trash.h) is not moved at all, nor is a
// dangling link there unlinked; a whole trash folder goes as any folder.
// Sizes are measured before the move, since nothing can be measured after,
// by the removal's own walk with nothing removed, so a tree of any depth
// counts whole.
//
// A path past PATH_MAX is canonicalised, and its parent checked, one
// component at a time (kit/fd.h): path calls stop there. It is removed
// permanently, but never moved to the trash, whose restore entry would name
// it by that path; a short folder holding it goes whole.
//
// Scans report names that are not UTF-8 as lossy text; before anything else
// a target's U+FFFD components are looked up by listing their folders. The
// cancel flag is read before each target and at each component of that
// lookup; a removal, once begun, runs to its end.
#include "engine/clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "engine/lossy_names.h"
#include "engine/trash.h"
#include "engine/tree_removal.h"
#include "kit/fd.h"
#include "kit/paths.h"
#include "kit/text.h"
#include "kit/walker.h"

namespace brumlet {

ordered_json to_json(const FailureTally& tally) {
  ordered_json out;
  out["denied"] = tally.denied;
  out["outsideFence"] = tally.outside_fence;
  out["other"] = tally.other;
  out["osErrors"] = tally.os_errors;
  return out;
}

ordered_json to_json(const CleanOutcome& outcome) {
  ordered_json out;
  out["freedBytes"] = outcome.freed_bytes;
  out["deletedCount"] = outcome.deleted_count;
  out["failedCount"] = outcome.failed_count;
  out["skippedCount"] = outcome.skipped_count;
  out["failures"] = to_json(outcome.failures);
  ordered_json paths = ordered_json::array();
  for (const std::string& path : outcome.failed_paths)
    paths.push_back(lossy_text(path));
  out["failedPaths"] = std::move(paths);
  out["heldBack"] = outcome.held_back;
  if (outcome.free_before) out["freeBefore"] = *outcome.free_before;
  if (outcome.free_after) out["freeAfter"] = *outcome.free_after;
  return out;
}

ordered_json to_json(const CleanProgress& progress) {
  ordered_json out;
  out["done"] = progress.done;
  out["total"] = progress.total;
  return out;
}

void record_failure(FailureTally& tally, const EngineError& error) {
  const int err = error.os_error;
  if (err == EACCES || err == EPERM) {
    ++tally.denied;
  } else {
    ++tally.other;
  }
  if (err != 0 &&
      std::find(tally.os_errors.begin(), tally.os_errors.end(), err) == tally.os_errors.end()) {
    tally.os_errors.push_back(err);
  }
}

std::string failure_summary(const FailureTally& tally) {
  std::vector<std::string> parts;
  if (tally.denied != 0) parts.push_back(fmt::format("denied={}", tally.denied));
  if (tally.outside_fence != 0)
    parts.push_back(fmt::format("outsideFence={}", tally.outside_fence));
  if (tally.other != 0) parts.push_back(fmt::format("other={}", tally.other));
  if (!tally.os_errors.empty()) {
    parts.push_back(fmt::format("osErrors=[{}]", fmt::join(tally.os_errors, ",")));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

std::optional<uint64_t> free_space(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(std::string(path).c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

#if BRUMLET_TEST_HOOKS
namespace {
std::function<void(std::string_view)>& test_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
void run_test_hook(std::string_view path) {
  if (test_hook()) test_hook()(path);
}
// Empty unless a test set one, so a removal puts no folder's path together.
const std::function<void(std::string_view)>& folder_hook() {
  return test_hook();
}
}  // namespace

void set_clean_test_hook(std::function<void(std::string_view path)> hook) {
  test_hook() = std::move(hook);
}
#else
namespace {
inline void run_test_hook(std::string_view) {}
const std::function<void(std::string_view)>& folder_hook() {
  static const std::function<void(std::string_view)> none;
  return none;
}
}  // namespace
#endif

namespace {

std::vector<std::string> canonical_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    if (auto canonical = canonical_path(path)) out.push_back(std::move(*canonical));
  }
  return out;
}

// The parent of a canonical path; none for "/".
std::optional<std::string> canonical_parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.size() == 1) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The parent of a path as requested: "" for a lone relative name, none for
// "/" or "".
std::optional<std::string> requested_parent(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const bool absolute = path[0] == '/';
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

struct Fence {
  std::vector<std::string> roots;
  std::vector<std::string> exact;

  bool allows(std::string_view path) const {
    for (const std::string& root : roots) {
      if (path_starts_with(path, root) && !paths_equal(path, root)) return true;
    }
    return std::any_of(exact.begin(), exact.end(),
                       [&](const std::string& e) { return paths_equal(path, e); });
  }

  bool within_a_root(std::string_view path) const {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return path_starts_with(path, root); });
  }
};

// Empties and removes the folder `name` of `parent_fd`, contents first, on
// its own mount (`mount`) only. Goes on after errors; keeps the first.
void remove_tree(RemovalPool& pool, int parent_fd, const std::string& name, const std::string& path,
                 const MountKey& mount, Removal& out) {
  pool.remove(parent_fd, name, path, mount, folder_hook(), out);
}

Removal remove_permanently(RemovalPool& pool, const std::string& path, const std::string& parent) {
  Removal out;
  auto dir = open_dir_nofollow_path(parent, DirUse::Handle);
  if (!dir) {
    out.keep(std::move(dir).error());
    return out;
  }
  const std::string name(file_name(path));
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.keep(EngineError::io(errno));
    return out;
  }
  auto mount = mount_of(dir->get(), name);
  auto parent_mount = mount_of(dir->get(), "");
  if (!mount || !parent_mount) {
    out.keep(!mount ? std::move(mount).error() : std::move(parent_mount).error());
    return out;
  }
  if (*mount != *parent_mount) {
    out.keep(EngineError::io(EXDEV));
    return out;
  }
  if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      out.keep(EngineError::io(errno));
    } else if (S_ISREG(st.st_mode)) {
      out.bytes = static_cast<uint64_t>(st.st_size);
    }
    return out;
  }
  remove_tree(pool, dir->get(), name, path, *mount, out);
  return out;
}

}  // namespace

EngineResult<void> remove_folder_at(int parent_fd, const std::string& name,
                                    const std::string& path) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(EngineError::io(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(EngineError::io(ENOTDIR));
  BRUMLET_TRY(const MountKey mount, mount_of(parent_fd, name));
  Removal out;
  RemovalPool pool(walk_threads());
  remove_tree(pool, parent_fd, name, path, mount, out);
  if (out.error) return fail(std::move(*out.error));
  return {};
}

namespace {

// The access test for the folder a target leaves: by path, or past PATH_MAX
// on the folder opened one component at a time.
bool may_remove_from(const std::string& folder) {
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  auto dir = open_dir_nofollow_path(folder, DirUse::Handle);
  return dir && ::faccessat(dir->get(), ".", W_OK | X_OK, 0) == 0;
}

// lstat, also past PATH_MAX, where the folder that holds the entry is
// opened one component at a time.
bool lstat_any_length(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENAMETOOLONG) return false;
  const auto parent = requested_parent(path);
  if (!parent || parent->empty()) return false;
  auto dir = open_long_path(*parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return dir &&
         ::fstatat(dir->get(), std::string(file_name(path)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

enum class Taken { Done, Cancelled };

class TargetCleaner {
 public:
  TargetCleaner(Fence fence, DeleteMode mode, const CancelFlag& cancel, CleanOutcome& out)
      : fence_(std::move(fence)), mode_(mode), cancel_(cancel), out_(out) {}

  // A lossy text that two entries answer to removes neither.
  Taken clean(const std::string& target) {
    LossyLookup lookup = look_up_lossy_names(target, cancel_);
    switch (lookup.fate) {
      case LossyLookup::Fate::AsWritten:
        clean_resolved(target, target);
        return Taken::Done;
      case LossyLookup::Fate::Found:
        clean_resolved(target, lookup.path);
        return Taken::Done;
      case LossyLookup::Fate::Ambiguous:
        ++out_.failures.other;
        break;
      case LossyLookup::Fate::Failed:
        record_failure(out_.failures, *lookup.error);
        break;
      case LossyLookup::Fate::Cancelled:
        return Taken::Cancelled;
    }
    failed(target);
    return Taken::Done;
  }

 private:
  // `subject` is the target with its lossy names looked up.
  void clean_resolved(const std::string& target, const std::string& subject) {
    auto canonical = canonical_path(subject);
    if (!canonical) {
      if (canonical.error().os_error == ENOENT) {
        clean_missing(target, subject);
      } else {
        record_failure(out_.failures, canonical.error());
        failed(target);
      }
      return;
    }
    const std::string& path = *canonical;
    if (!fence_.allows(path)) {
      ++out_.failures.outside_fence;
      failed(target);
      return;
    }
    const auto parent = canonical_parent(path);
    if (!parent || !may_remove_from(*parent)) {
      ++out_.failures.denied;
      failed(target);
      return;
    }
    run_test_hook(path);
    if (mode_ == DeleteMode::Permanent) {
      Removal removal = remove_permanently(pool_, path, *parent);
      out_.freed_bytes += removal.bytes;
      if (removal.error) {
        record_failure(out_.failures, *removal.error);
        failed(target);
      } else {
        ++out_.deleted_count;
      }
      return;
    }
    if (to_trash(path, *parent)) {
      ++out_.deleted_count;
    } else {
      ++out_.failures.other;
      failed(target);
    }
  }

  // The trash's own errors are not tallied: any of them is "other".
  bool to_trash(const std::string& path, const std::string& parent) {
    // The desktop restores an entry to its Path=, and no call opens a path
    // of PATH_MAX bytes or more: it would stay in the trash for good. GIO
    // refuses such a path too, so both ways in refuse it alike.
    if (path.size() >= PATH_MAX) return false;
    auto dir = open_dir_nofollow_path(parent, DirUse::Handle);
    if (!dir) return false;
    const std::string name(file_name(path));
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Moved again, an entry of a trash would take a new name there and
    // leave its restore entry pointing at nothing.
    if (in_a_trash(dir->get(), parent)) return false;
    // The size the trash will take: a file's length, or the lengths of the
    // regular files inside a folder.
    uint64_t size = 0;
    if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) size = pool_.measure(dir->get(), name);
    const bool moved = home_trash_->takes(st.st_dev)
                           ? home_trash_->move_in(dir->get(), name, path).ok()
                           : move_to_trash(path).ok();
    if (moved) out_.freed_bytes += size;
    return moved;
  }

  // Whether the canonical folder `path` (open at `fd`, or else opened here)
  // is a trash folder or lies in one.
  bool in_a_trash(int fd, const std::string& path) {
    if (!home_trash_) home_trash_.emplace();
    return trash_checks_.in_trash_folder(fd, path, home_trash_->ids());
  }
  bool in_a_trash(const std::string& path) {
    auto fd = open_dir_nofollow_path(path, DirUse::Handle);
    return fd && in_a_trash(fd->get(), path);
  }

  // A target that cannot be resolved is gone, unless it is a dangling link:
  // that one is removed when its folder lies within an allowed root. `path`
  // is the target with its lossy names looked up.
  void clean_missing(const std::string& target, const std::string& path) {
    struct stat st {};
    if (!lstat_any_length(path, st) || !S_ISLNK(st.st_mode)) {
      ++out_.skipped_count;
      return;
    }
    const auto parent = requested_parent(path);
    std::optional<std::string> folder;
    if (parent) {
      if (auto resolved = canonical_path(*parent)) folder = std::move(*resolved);
    }
    if (!folder || !fence_.within_a_root(*folder)) {
      ++out_.failures.outside_fence;
      failed(target);
      return;
    }
    // A trashed relative link often resolves no more; unlinked, it would
    // leave its restore entry pointing at nothing.
    if (mode_ == DeleteMode::Trash && in_a_trash(*folder)) {
      ++out_.failures.other;
      failed(target);
      return;
    }
    auto dir = open_dir_nofollow_path(*folder, DirUse::Handle);
    if (!dir) {
      record_failure(out_.failures, dir.error());
      failed(target);
      return;
    }
    const std::string name(file_name(path));
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
      record_failure(out_.failures, EngineError::io(errno));
      failed(target);
      return;
    }
    ++out_.deleted_count;
  }

  void failed(const std::string& target) { out_.failed_paths.push_back(target); }

  Fence fence_;
  DeleteMode mode_;
  const CancelFlag& cancel_;
  CleanOutcome& out_;
  std::optional<HomeTrash> home_trash_;  // opened at the first trash target
  TrashChecks trash_checks_;
  RemovalPool pool_{walk_threads()};
};

}  // namespace

EngineResult<CleanOutcome> clean_files_job(const std::vector<std::string>& targets,
                                           const std::vector<std::string>& allowed_roots,
                                           const std::vector<std::string>& exact_allowed,
                                           DeleteMode mode, const CancelFlag& cancel,
                                           EventSink& events, const MonotonicClock& clock) {
  CleanOutcome out;
  TargetCleaner cleaner(Fence{canonical_paths(allowed_roots), canonical_paths(exact_allowed)}, mode,
                        cancel, out);
  ProgressEmitter progress(events, kCleanProgressEvent, clock);
  const uint64_t total = targets.size();
  uint64_t done = 0;
  for (const std::string& target : targets) {
    if (cancelled(cancel)) return fail(EngineError::cancelled());
    ++done;
    if (cleaner.clean(target) == Taken::Cancelled) return fail(EngineError::cancelled());
    progress.offer([&] { return to_json(CleanProgress{done, total}); });
  }
  out.failed_count = out.failures.denied + out.failures.outside_fence + out.failures.other;
  progress.emit_now(to_json(CleanProgress{total, total}));
  return out;
}

}  // namespace brumlet
