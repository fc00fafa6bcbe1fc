#include "kit/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kit/paths.h"

namespace brumlet {

EntryKind entry_kind(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

bool is_pseudo_filesystem(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x1373:      // devfs
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

namespace {

// One open folder on the way down. The folder's own item is kept for the
// contents-first order, where it is yielded when the frame closes.
struct Frame {
  DIR* dir = nullptr;
  size_t path_length = 0;  // length of the folder's path in the shared buffer
  size_t name_offset = 0;  // where the folder's name starts in that buffer
  size_t depth = 0;
  struct stat st {};
};

class Walker {
 public:
  Walker(std::string_view start, const WalkOptions& options,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : path_(start), options_(options), visit_(visit) {}

  ~Walker() {
    for (Frame& f : stack_)
      closedir(f.dir);
  }

  bool run() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return yield_error(path_, 0, errno);
    start_name_ = file_name(path_);
    return start(st, [&] { return ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }

  bool run_at(int parent_fd, std::string_view name) {
    struct stat st {};
    start_name_ = name;
    if (fstatat(parent_fd, start_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return yield_error(path_, 0, errno);
    }
    start_parent_fd_ = parent_fd;
    return start(st, [&] {
      return ::openat(parent_fd, start_name_.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
  }

 private:
  template <class Open>
  bool start(const struct stat& st, Open&& open_start) {
    start_dev_ = st.st_dev;
    WalkItem item{path_, start_name_, start_parent_fd_, 0, 0, entry_kind(st.st_mode), &st};
    if (options_.filter && !options_.filter(item)) return true;
    if (item.kind != EntryKind::Dir || options_.max_depth == 0)
      return yield(item) != WalkStep::Stop;
    if (!options_.contents_first) {
      const WalkStep step = yield(item);
      if (step == WalkStep::Stop) return false;
      if (step == WalkStep::SkipDir) return true;
    }
    const int fd = open_start();
    if (fd < 0) {
      if (!yield_error(path_, 0, errno)) return false;
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    if (!push(fd, path_.size(), path_.size() - std::min(path_.size(), start_name_.size()), 0, st)) {
      if (!options_.contents_first) return true;
      // the start was not listed; still yield it in its turn
      return yield(item) != WalkStep::Stop;
    }
    return loop();
  }

  WalkStep yield(const WalkItem& item) { return visit_(item); }

  bool yield_error(std::string_view path, size_t depth, int err) {
    WalkItem item{path, file_name(path), -1, depth, err, EntryKind::Other, nullptr};
    return visit_(item) != WalkStep::Stop;
  }

  // Takes ownership of `fd`. False when the folder is not to be listed.
  bool push(int fd, size_t path_length, size_t name_offset, size_t depth, const struct stat& st) {
    if (options_.enter_filesystem) {
      struct statfs fs {};
      if (fstatfs(fd, &fs) == 0 && !options_.enter_filesystem(fs)) {
        ::close(fd);
        return false;
      }
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      path_.resize(path_length);
      yield_error(path_, depth, err);
      return false;
    }
    stack_.push_back(Frame{dir, path_length, name_offset, depth, st});
    return true;
  }

  // Closes the top frame; in contents-first order yields the folder itself.
  bool pop() {
    Frame frame = stack_.back();
    stack_.pop_back();
    closedir(frame.dir);
    path_.resize(frame.path_length);
    if (!options_.contents_first) return true;
    const int parent = stack_.empty() ? start_parent_fd_ : dirfd(stack_.back().dir);
    std::string_view path(path_);
    std::string_view name =
        stack_.empty() ? std::string_view(start_name_) : path.substr(frame.name_offset);
    WalkItem item{path, name, parent, frame.depth, 0, EntryKind::Dir, &frame.st};
    return yield(item) != WalkStep::Stop;
  }

  bool loop() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      path_.resize(top.path_length);
      errno = 0;
      dirent* entry = readdir(top.dir);
      if (entry == nullptr) {
        if (errno != 0 && !yield_error(path_, top.depth, errno)) return false;
        if (!pop()) return false;
        continue;
      }
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (!visit_child(top, n)) return false;
    }
    return true;
  }

  bool visit_child(const Frame& parent, const char* name) {
    const int parent_fd = dirfd(parent.dir);
    const size_t depth = parent.depth + 1;
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    const size_t name_offset = path_.size();
    path_.append(name);
    struct stat st {};
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return yield_error(path_, depth, errno);
    }
    if (options_.same_filesystem && st.st_dev != start_dev_) return true;
    std::string_view path(path_);
    WalkItem item{path, path.substr(name_offset), parent_fd, depth, 0, entry_kind(st.st_mode), &st};
    if (options_.filter && !options_.filter(item)) return true;
    const bool enter = item.kind == EntryKind::Dir && depth < options_.max_depth;
    if (!enter) return yield(item) != WalkStep::Stop;
    if (!options_.contents_first) {
      const WalkStep step = yield(item);
      if (step == WalkStep::Stop) return false;
      if (step == WalkStep::SkipDir) return true;
    }
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (!yield_error(path_, depth, errno)) return false;
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    const size_t length = path_.size();
    if (!push(fd, length, name_offset, depth, st)) {
      path_.resize(length);
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    return true;
  }

  std::string path_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkItem&)>& visit_;
  std::vector<Frame> stack_;
  std::string start_name_;
  int start_parent_fd_ = -1;
  dev_t start_dev_ = 0;
};

}  // namespace

bool walk(std::string_view start, const WalkOptions& options,
          const std::function<WalkStep(const WalkItem&)>& visit) {
  Walker walker(start, options, visit);
  return walker.run();
}

bool walk_at(int parent_fd, std::string_view name, std::string_view path,
             const WalkOptions& options, const std::function<WalkStep(const WalkItem&)>& visit) {
  Walker walker(path, options, visit);
  return walker.run_at(parent_fd, name);
}

}  // namespace brumlet
