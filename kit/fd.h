// Owned file descriptors, the open calls that never follow a link, and the
// canonical form of a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "kit/error.h"

namespace brumlet {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// What an opened folder is for. A handle (O_PATH) serves only as the folder
// of *at calls (fstatat, openat, unlinkat, renameat), so reaching it needs
// search permission only, as a path would: a folder one may write to and
// enter but not list still lets an entry go.
enum class DirUse { List, Handle };

// Opens the folder `name` inside `parent` without following a link at the
// last component (ELOOP or ENOTDIR when it is one).
EngineResult<UniqueFd> open_dir_at(int parent, const std::string& name, DirUse use = DirUse::List);

// Opens a folder by path, following links (the caller decides what to trust).
EngineResult<UniqueFd> open_dir(const std::string& path);

// Opens every component of an absolute path with O_NOFOLLOW, so that no link
// anywhere on the way is followed. Meant for canonical paths.
EngineResult<UniqueFd> open_dir_nofollow_path(const std::string& absolute_path,
                                              DirUse use = DirUse::List);

// Opens `path` with `flags` also where it is PATH_MAX bytes or longer, which
// open refuses. A shorter path is opened in one call, as open does. A longer
// one is opened from its longest prefix under PATH_MAX that ends between
// components, resolved as open would, and then component by component with
// O_NOFOLLOW: no link past that prefix is followed (ELOOP or ENOTDIR).
EngineResult<UniqueFd> open_long_path(const std::string& path, int flags);

// Every link resolved, "." and ".." gone, absolute; the path must exist. A
// path holding a zero byte names nothing the system could look up as given,
// so it is refused rather than cut short.
EngineResult<std::string> canonical_path(std::string_view path);

}  // namespace brumlet
