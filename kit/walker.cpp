#include "kit/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/listing.h"
#include "kit/open_folders.h"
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

using folders::Folder;
using folders::OpenFolders;
using folders::Room;
using listing::Child;
using listing::DirListing;

// One folder on the way down; its descriptor is the folder cache's. Below
// the top, a folder's descriptor may be given up for room deeper down: the
// rest of its listing is then read into memory, and the folder is pinned
// again, and checked to be the same, when the walk is back. A folder whose
// listing has come to its end needs its descriptor no more once the last
// subfolder is opened in it, and closes then: a chain holds two at most.
struct Frame {
  std::shared_ptr<Folder> folder;
  DirListing listing;
  size_t path_length = 0;  // length of the folder's path in the shared buffer
  size_t depth = 0;
  dev_t dev = listing::kNoDevice;
  bool pinned = false;  // the top, while it is listed
  bool lost = false;    // could not be pinned again: the rest of it is not listed
};

class Walker {
 public:
  Walker(std::string_view start, const WalkOptions& options,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : path_(start), options_(options), visit_(visit) {}
  ~Walker() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      folders_.release(*top.folder, &room_, top.pinned);
      stack_.pop_back();
    }
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  bool run() {
    const listing::Start s = listing::read_start(path_);
    if (s.error != 0) return yield_error(path_, 0, s.error);
    rules_.emplace(options_, s.st.st_dev);
    WalkItem item{path_, s.name, -1, 0, 0, entry_kind(s.st.st_mode), &s.st};
    if (options_.filter && !options_.filter(item)) return true;
    if (item.kind != EntryKind::Dir || options_.max_depth == 0)
      return yield(item) != WalkStep::Stop;
    const WalkStep step = yield(item);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::SkipDir) return true;
    folders_.start(path_);
    auto start = std::make_shared<Folder>(folders_, nullptr, std::string());
    if (folders_.open(*start, -1, room_) < 0) return yield_error(path_, 0, errno);
    dev_t dev = s.st.st_dev;
    if (!may_list(*start, listing::kNoDevice, dev)) return true;
    push(std::move(start), path_.size(), 0, dev);
    return loop();
  }

 private:
  WalkStep yield(const WalkItem& item) { return visit_(item); }

  bool yield_error(std::string_view path, size_t depth, int err) {
    WalkItem item{path, file_name(path), -1, depth, err, EntryKind::Other, nullptr};
    return visit_(item) != WalkStep::Stop;
  }

  // Whether the pinned `folder` is to be listed; else it closes. `dev` is
  // its device where known, and becomes the frame's.
  bool may_list(Folder& folder, dev_t parent_dev, dev_t& dev) {
    if (rules_->may_list(folder.fd(), parent_dev, dev)) return true;
    folders_.release(folder, &room_, true);
    return false;
  }

  // `folder` is pinned and may be listed.
  void push(std::shared_ptr<Folder> folder, size_t path_length, size_t depth, dev_t dev) {
    Frame frame;
    frame.dev = dev;
    const int fd = folder->fd();
    if (spare_blocks_.empty()) {
      frame.listing = DirListing(fd);
    } else {
      frame.listing = DirListing(fd, std::move(spare_blocks_.back()));
      spare_blocks_.pop_back();
    }
    frame.folder = std::move(folder);
    frame.path_length = path_length;
    frame.depth = depth;
    frame.pinned = true;
    if (stack_.size() == stack_.capacity()) {
      // The listings move: the cache reads them into memory where it gives
      // a folder up.
      stack_.reserve(std::max<size_t>(16, 2 * stack_.size()));
      for (Frame& f : stack_)
        folders_.listing_moved(*f.folder, &f.listing);
    }
    stack_.push_back(std::move(frame));
  }

  // Leaves the top frame. The folder below is pinned again where its
  // listing goes on: through ".." from the top while that is open (the cache
  // does it as the top closes), else by name from the nearest open folder.
  bool pop() {
    Frame& top = stack_.back();
    if (auto block = top.listing.take_block()) spare_blocks_.push_back(std::move(block));
    Frame* below = stack_.size() > 1 ? &stack_[stack_.size() - 2] : nullptr;
    const bool goes_on = below != nullptr && !below->lost && !below->listing.at_end();
    // One that has given its descriptor up and has nothing left is not
    // opened again.
    if (below != nullptr && !goes_on) folders_.release(*below->folder, &room_, below->pinned);
    folders_.release(*top.folder, &room_, top.pinned);
    stack_.pop_back();
    if (!goes_on) return true;
    if (folders_.pin(*below->folder, room_) >= 0) {
      below->pinned = true;
      return true;
    }
    // The folder below cannot be listed further: its listing ends here.
    below->lost = true;
    path_.resize(below->path_length);
    return yield_error(path_, below->depth, errno);
  }

  bool loop() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      path_.resize(top.path_length);
      if (top.lost) {
        if (!pop()) return false;
        continue;
      }
      const struct dirent64* entry = top.listing.next();
      if (entry == nullptr) {
        if (errno != 0 && !yield_error(path_, top.depth, errno)) return false;
        if (!pop()) return false;
        continue;
      }
      if (!visit_child(entry->d_name, entry->d_type)) return false;
    }
    return true;
  }

  // A child of the top frame, which is pinned; a push may move the frames.
  bool visit_child(const char* name, unsigned char d_type) {
    Frame& top = stack_.back();
    const int parent_fd = top.folder->fd();
    const size_t depth = top.depth + 1;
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
    const WalkStep step = yield(item);
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::SkipDir) return true;
    auto folder = std::make_shared<Folder>(folders_, top.folder, name);
    if (folders_.open(*folder, parent_fd, room_) < 0) return yield_error(path_, depth, errno);
    dev_t dev = metadata != nullptr ? metadata->st_dev : listing::kNoDevice;
    if (!may_list(*folder, top.dev, dev)) return true;
    // Nothing more is opened in a folder listed to its end.
    if (top.listing.at_end()) {
      folders_.release(*top.folder, &room_, true);
    } else {
      folders_.unpin(*top.folder);
      folders_.idle(*top.folder, folders::Need::More, &top.listing);
    }
    top.pinned = false;
    push(std::move(folder), path_.size(), depth, dev);
    return true;
  }

  std::string path_;
  const WalkOptions& options_;
  const std::function<WalkStep(const WalkItem&)>& visit_;
  std::optional<listing::Rules> rules_;
  OpenFolders folders_;
  Room room_{folders_, Room::Role::Alone};
  std::vector<Frame> stack_;
  std::vector<std::unique_ptr<char[]>> spare_blocks_;
};

}  // namespace

bool walk(std::string_view start, const WalkOptions& options,
          const std::function<WalkStep(const WalkItem&)>& visit) {
  Walker walker(start, options, visit);
  return walker.run();
}

}  // namespace brumlet
