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

#include "kit/fd_budget.h"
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

// The room one walking thread holds in the process's budget of folder
// descriptors. One unit is kept spare when a folder closes, since the walk
// opens the next one right after: most folders then cost no shared count.
class Room {
 public:
  Room() : budget_(FdBudget::shared()) {}
  ~Room() {
    if (spare_) budget_.give_back();
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  bool take() {
    if (spare_) {
      spare_ = false;
      return true;
    }
    return budget_.try_take();
  }
  void take_anyway() { budget_.take_anyway(); }
  void put() {
    if (spare_) {
      budget_.give_back();
    } else {
      spare_ = true;
    }
  }

 private:
  FdBudget& budget_;
  bool spare_ = false;
};

// One folder on the way down. Its descriptor may be given up for room
// deeper down: the rest of its listing is then read into memory, and the
// folder is opened again, and checked to be the same, when the walk is back.
// The folder's own item is kept for the contents-first order, where it is
// yielded when the frame closes.
struct Frame {
  UniqueFd fd;
  DirListing listing;
  size_t path_length = 0;  // length of the folder's path in the shared buffer
  size_t name_offset = 0;  // where the folder's name starts in that buffer
  size_t depth = 0;
  dev_t dev = listing::kNoDevice;
  listing::Identity id;  // once the descriptor was given up
  bool lost = false;     // could not be opened again: the rest of it is not listed
  bool has_st = false;
  struct stat st {};
};

class Walker {
 public:
  Walker(std::string_view start, const WalkOptions& options,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : path_(start), options_(options), visit_(visit) {}
  ~Walker() {
    for (Frame& frame : stack_)
      close(frame);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  bool run() {
    const listing::Start s = listing::read_start(path_);
    return start(s);
  }

  bool run_at(int parent_fd, std::string_view name) {
    const listing::Start s = listing::read_start_at(parent_fd, name);
    start_parent_fd_ = parent_fd;
    return start(s);
  }

 private:
  bool start(const listing::Start& s) {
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
    UniqueFd fd = open_room([&] { return open_start(); });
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

  UniqueFd open_start() const {
    if (start_parent_fd_ >= 0) return listing::open_start_at(start_parent_fd_, start_name_);
    const size_t length = stack_.empty() ? path_.size() : stack_[0].path_length;
    return listing::open_start(path_.substr(0, length));
  }

  // Opens a folder with `open` within the room: where the budget is spent,
  // or the process is out of descriptors, the walk gives up its shallowest
  // open folder and tries again. With none to give up it goes on by one
  // past the budget, since nothing it could wait for is sure to come back.
  template <class Open>
  UniqueFd open_room(Open&& open) {
    for (;;) {
      while (!room_.take()) {
        if (!give_up_one()) {
          room_.take_anyway();
          break;
        }
      }
      UniqueFd fd = open();
      if (fd.valid()) return fd;
      const int err = errno;
      room_.put();
      if ((err != EMFILE && err != ENFILE) || !give_up_one()) {
        errno = err;
        return fd;
      }
    }
  }

  void close(Frame& frame) {
    if (!frame.fd.valid()) return;
    frame.fd.reset();
    room_.put();
  }

  // Gives up the descriptor of the shallowest open folder below the top,
  // whose turn comes last; its unit stays with the room. False when only
  // the top is open.
  bool give_up_one() {
    while (lowest_open_ + 1 < stack_.size()) {
      Frame& frame = stack_[lowest_open_++];
      if (!frame.fd.valid()) continue;
      if (auto block = frame.listing.drain()) spare_blocks_.push_back(std::move(block));
      // An unreadable descriptor leaves an identity nothing matches.
      if (!listing::identify(frame.fd.get(), frame.id)) frame.id = listing::Identity{};
      close(frame);
      return true;
    }
    return false;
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
    if (!rules_->may_list(fd.get(), parent_dev, frame.dev)) {
      fd.reset();
      room_.put();
      return false;
    }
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

  // Opens the top frame's folder again, whose descriptor was given up:
  // through ".." from the folder `above` it while that is open, else from
  // the start by name, since every folder below gave its descriptor up too.
  // Each folder on the way must be the one it was. Answers 0 or the error.
  int reopen_top(Frame& above) {
    Frame& top = stack_.back();
    if (above.fd.valid()) {
      top.fd = open_room([&] { return listing::reopen_folder_at(above.fd.get(), "..", top.id); });
      if (top.fd.valid()) return 0;
      close(above);
    }
    UniqueFd fd = open_room([&] {
      UniqueFd start = open_start();
      listing::Identity now;
      if (start.valid() && (!listing::identify(start.get(), now) || now.dev != stack_[0].id.dev ||
                            now.ino != stack_[0].id.ino)) {
        errno = ENOENT;
        return UniqueFd();
      }
      return start;
    });
    for (size_t level = 1; fd.valid() && level < stack_.size(); ++level) {
      const Frame& step = stack_[level];
      const std::string name(
          std::string_view(path_).substr(step.name_offset, step.path_length - step.name_offset));
      UniqueFd next =
          open_room([&] { return listing::reopen_folder_at(fd.get(), name.c_str(), step.id); });
      const int err = errno;
      fd.reset();
      room_.put();
      fd = std::move(next);
      errno = err;
    }
    if (!fd.valid()) return errno;
    top.fd = std::move(fd);
    return 0;
  }

  // Closes the top frame; in contents-first order yields the folder itself.
  // The folder below takes its descriptor again first when it gave it up.
  bool pop() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (auto block = frame.listing.take_block()) spare_blocks_.push_back(std::move(block));
    int lost_error = 0;
    if (!stack_.empty()) {
      Frame& below = stack_.back();
      if (!below.fd.valid() && !below.lost) {
        lost_error = reopen_top(frame);
        below.lost = lost_error != 0;
      }
      lowest_open_ = std::min(lowest_open_, stack_.size() - 1);
    }
    close(frame);
    if (options_.contents_first) {
      path_.resize(frame.path_length);
      const int parent = stack_.empty() ? start_parent_fd_ : stack_.back().fd.get();
      std::string_view path(path_);
      std::string_view name =
          stack_.empty() ? std::string_view(start_name_) : path.substr(frame.name_offset);
      WalkItem item{
          path, name, parent, frame.depth, 0, EntryKind::Dir, frame.has_st ? &frame.st : nullptr};
      if (yield(item) == WalkStep::Stop) return false;
    }
    if (lost_error == 0) return true;
    // The folder below cannot be listed further: its listing ends here.
    path_.resize(stack_.back().path_length);
    return yield_error(path_, stack_.back().depth, lost_error);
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
    UniqueFd fd = open_room([&] { return listing::open_folder_at(parent_fd, name); });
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
  Room room_;
  std::vector<Frame> stack_;
  size_t lowest_open_ = 0;  // the frames below it gave their descriptors up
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
