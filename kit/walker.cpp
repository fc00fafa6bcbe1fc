#include "kit/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

std::optional<EntryKind> listed_kind(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryKind::File;
    case DT_DIR:
      return EntryKind::Dir;
    case DT_LNK:
      return EntryKind::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryKind::Other;
  }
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

// glibc's readdir reads in blocks of this size too.
constexpr size_t kListingBlock = 32 * 1024;

// One open folder on the way down, listed with getdents64 straight into its
// own block: fdopendir would add an fstat and two fcntl calls per folder. The
// folder's own item is kept for the contents-first order, where it is yielded
// when the frame closes.
struct Frame {
  int fd = -1;
  std::unique_ptr<char[]> block;
  size_t next = 0;         // the next record in the block
  size_t end = 0;          // bytes the last getdents64 gave
  size_t path_length = 0;  // length of the folder's path in the shared buffer
  size_t name_offset = 0;  // where the folder's name starts in that buffer
  size_t depth = 0;
  bool has_st = false;
  struct stat st {};
};

class Walker {
 public:
  Walker(std::string_view start, const WalkOptions& options,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : path_(start),
        options_(options),
        visit_(visit),
        metadata_(options.same_filesystem ? WalkMetadata::Every : options.metadata) {}

  ~Walker() {
    for (Frame& f : stack_)
      ::close(f.fd);
  }

  bool run() {
    if (path_.find('\0') != std::string::npos) return yield_error(path_, 0, EINVAL);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return yield_error(path_, 0, errno);
    start_name_ = file_name(path_);
    return start(st, [&] { return ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }

  bool run_at(int parent_fd, std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return yield_error(path_, 0, EINVAL);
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
    if (!push(fd, path_.size(), path_.size() - std::min(path_.size(), start_name_.size()), 0,
              &st)) {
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

  bool wants_metadata(EntryKind kind) const {
    return metadata_ == WalkMetadata::Every ||
           (metadata_ == WalkMetadata::Files && kind == EntryKind::File);
  }

  // Takes ownership of `fd`. False when the folder is not to be listed.
  bool push(int fd, size_t path_length, size_t name_offset, size_t depth, const struct stat* st) {
    if (options_.enter_filesystem) {
      struct statfs fs {};
      if (fstatfs(fd, &fs) == 0 && !options_.enter_filesystem(fs)) {
        ::close(fd);
        return false;
      }
    }
    Frame frame;
    frame.fd = fd;
    if (spare_blocks_.empty()) {
      frame.block.reset(new char[kListingBlock]);  // no need to clear it
    } else {
      frame.block = std::move(spare_blocks_.back());
      spare_blocks_.pop_back();
    }
    frame.path_length = path_length;
    frame.name_offset = name_offset;
    frame.depth = depth;
    if (st != nullptr) {
      frame.has_st = true;
      frame.st = *st;
    }
    stack_.push_back(std::move(frame));
    return true;
  }

  // Closes the top frame; in contents-first order yields the folder itself.
  bool pop() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    ::close(frame.fd);
    spare_blocks_.push_back(std::move(frame.block));
    path_.resize(frame.path_length);
    if (!options_.contents_first) return true;
    const int parent = stack_.empty() ? start_parent_fd_ : stack_.back().fd;
    std::string_view path(path_);
    std::string_view name =
        stack_.empty() ? std::string_view(start_name_) : path.substr(frame.name_offset);
    WalkItem item{
        path, name, parent, frame.depth, 0, EntryKind::Dir, frame.has_st ? &frame.st : nullptr};
    return yield(item) != WalkStep::Stop;
  }

  // The next record of the top folder; null at its end, with errno set when
  // the listing broke off.
  const struct dirent64* next_entry(Frame& top) {
    if (top.next >= top.end) {
      const ssize_t n = getdents64(top.fd, top.block.get(), kListingBlock);
      if (n <= 0) {
        if (n == 0) errno = 0;
        return nullptr;
      }
      top.next = 0;
      top.end = static_cast<size_t>(n);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(top.block.get() + top.next);
    top.next += entry->d_reclen;
    return entry;
  }

  bool loop() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      path_.resize(top.path_length);
      const struct dirent64* entry = next_entry(top);
      if (entry == nullptr) {
        if (errno != 0 && !yield_error(path_, top.depth, errno)) return false;
        if (!pop()) return false;
        continue;
      }
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (!visit_child(stack_.size() - 1, n, listed_kind(entry->d_type))) return false;
    }
    return true;
  }

  // `parent` indexes the stack: a push below may move the frames.
  bool visit_child(size_t parent, const char* name, std::optional<EntryKind> listed) {
    const int parent_fd = stack_[parent].fd;
    const size_t depth = stack_[parent].depth + 1;
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    const size_t name_offset = path_.size();
    path_.append(name);
    struct stat st {};
    const struct stat* metadata = nullptr;
    if (!listed || wants_metadata(*listed)) {
      if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return yield_error(path_, depth, errno);
      }
      if (options_.same_filesystem && st.st_dev != start_dev_) return true;
      metadata = &st;
    }
    const EntryKind kind = metadata != nullptr ? entry_kind(st.st_mode) : *listed;
    std::string_view path(path_);
    WalkItem item{path, path.substr(name_offset), parent_fd, depth, 0, kind, metadata};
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
    if (!push(fd, length, name_offset, depth, metadata)) {
      path_.resize(length);
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    return true;
  }

  std::string path_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkItem&)>& visit_;
  const WalkMetadata metadata_;
  std::vector<Frame> stack_;
  std::vector<std::unique_ptr<char[]>> spare_blocks_;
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
