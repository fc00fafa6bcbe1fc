// Owned file descriptors and the open calls that never follow a link.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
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

// Opens the folder `name` inside `parent` without following a link at the
// last component (ELOOP or ENOTDIR when it is one).
EngineResult<UniqueFd> open_dir_at(int parent, const std::string& name);

// Opens a folder by path, following links (the caller decides what to trust).
EngineResult<UniqueFd> open_dir(const std::string& path);

// Opens every component of an absolute path with O_NOFOLLOW, so that no link
// anywhere on the way is followed. Meant for canonical paths.
EngineResult<UniqueFd> open_dir_nofollow_path(const std::string& absolute_path);

// The same walk down, but every component, the last too, is opened O_PATH:
// the handle serves only as the folder of *at calls (fstatat, openat,
// unlinkat), so the way needs search permission only, as a path would. A
// folder one may write to and enter but not list still lets an entry go.
EngineResult<UniqueFd> open_dir_handle_nofollow_path(const std::string& absolute_path);

}  // namespace brumlet
