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

#include "kit/listing.h"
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

using listing::Child;
using listing::DirListing;

// One open folder on the way down. The folder's own item is kept for the
// contents-first order, where it is yielded when the frame closes.
struct Frame {
  UniqueFd fd;
  DirListing listing;
  size_t path_length = 0;  // length of the folder's path in the shared buffer
  size_t name_offset = 0;  // where the folder's name starts in that buffer
  size_t depth = 0;
  dev_t dev = listing::kNoDevice;
  bool has_st = false;
  struct stat st {};
};

class Walker {
 public:
  Walker(std::string_view start, const WalkOptions& options,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : path_(start), options_(options), visit_(visit) {}

  bool run() {
    const listing::Start s = listing::read_start(path_);
    return start(s, [&] { return listing::open_start(path_); });
  }

  bool run_at(int parent_fd, std::string_view name) {
    const listing::Start s = listing::read_start_at(parent_fd, name);
    start_parent_fd_ = parent_fd;
    return start(s, [&] { return listing::open_start_at(parent_fd, start_name_); });
  }

 private:
  template <class Open>
  bool start(const listing::Start& s, Open&& open_start) {
    if (s.error != 0) return yield_error(path_, 0, s.error);
    start_name_ = s.name;
    rules_.emplace(options_, s.st.st_dev);
    WalkItem item{path_, start_name_, start_parent_fd_, 0, 0, entry_kind(s.st.st_mode), &s.st};
    if (options_.filter && !options_.filter(item)) return true;
    if (item.kind != EntryKind::Dir || options_.max_depth == 0)
      return yield(item) != WalkStep::Stop;
    if (!options_.contents_first) {
      const WalkStep step = yield(item);
      if (step == WalkStep::Stop) return false;
      if (step == WalkStep::SkipDir) return true;
    }
    UniqueFd fd = open_start();
    if (!fd.valid()) {
      if (!yield_error(path_, 0, errno)) return false;
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    if (!push(std::move(fd), path_.size(),
              path_.size() - std::min(path_.size(), start_name_.size()), 0, &s.st,
              listing::kNoDevice)) {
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

  // False when the folder is not to be listed.
  bool push(UniqueFd fd, size_t path_length, size_t name_offset, size_t depth,
            const struct stat* st, dev_t parent_dev) {
    Frame frame;
    if (st != nullptr) frame.dev = st->st_dev;
    if (!rules_->may_list(fd.get(), parent_dev, frame.dev)) return false;
    if (spare_blocks_.empty()) {
      frame.listing = DirListing(fd.get());
    } else {
      frame.listing = DirListing(fd.get(), std::move(spare_blocks_.back()));
      spare_blocks_.pop_back();
    }
    frame.fd = std::move(fd);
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
    spare_blocks_.push_back(frame.listing.take_block());
    frame.fd.reset();
    path_.resize(frame.path_length);
    if (!options_.contents_first) return true;
    const int parent = stack_.empty() ? start_parent_fd_ : stack_.back().fd.get();
    std::string_view path(path_);
    std::string_view name =
        stack_.empty() ? std::string_view(start_name_) : path.substr(frame.name_offset);
    WalkItem item{
        path, name, parent, frame.depth, 0, EntryKind::Dir, frame.has_st ? &frame.st : nullptr};
    return yield(item) != WalkStep::Stop;
  }

  bool loop() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      path_.resize(top.path_length);
      const struct dirent64* entry = top.listing.next();
      if (entry == nullptr) {
        if (errno != 0 && !yield_error(path_, top.depth, errno)) return false;
        if (!pop()) return false;
        continue;
      }
      if (!visit_child(stack_.size() - 1, entry->d_name, entry->d_type)) return false;
    }
    return true;
  }

  // `parent` indexes the stack: a push below may move the frames.
  bool visit_child(size_t parent, const char* name, unsigned char d_type) {
    const int parent_fd = stack_[parent].fd.get();
    const size_t depth = stack_[parent].depth + 1;
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    const size_t name_offset = path_.size();
    path_.append(name);
    struct stat st {};
    const Child child = rules_->inspect(parent_fd, name, d_type, st);
    if (child.fate == Child::Fate::Error) return yield_error(path_, depth, child.error);
    if (child.fate == Child::Fate::Hidden) return true;
    const struct stat* metadata = child.has_st ? &st : nullptr;
    std::string_view path(path_);
    WalkItem item{path, path.substr(name_offset), parent_fd, depth, 0, child.kind, metadata};
    if (options_.filter && !options_.filter(item)) return true;
    if (!rules_->enters(item.kind, depth)) return yield(item) != WalkStep::Stop;
    if (!options_.contents_first) {
      const WalkStep step = yield(item);
      if (step == WalkStep::Stop) return false;
      if (step == WalkStep::SkipDir) return true;
    }
    UniqueFd fd = listing::open_folder_at(parent_fd, name);
    if (!fd.valid()) {
      if (!yield_error(path_, depth, errno)) return false;
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    const size_t length = path_.size();
    if (!push(std::move(fd), length, name_offset, depth, metadata, stack_[parent].dev)) {
      path_.resize(length);
      return !options_.contents_first || yield(item) != WalkStep::Stop;
    }
    return true;
  }

  std::string path_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkItem&)>& visit_;
  std::optional<listing::Rules> rules_;
  std::vector<Frame> stack_;
  std::vector<std::unique_ptr<char[]>> spare_blocks_;
  std::string start_name_;
  int start_parent_fd_ = -1;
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
