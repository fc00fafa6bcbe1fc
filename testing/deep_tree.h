// A tree deeper than any open-file limit and PATH_MAX: a wide start folder,
// and a chain of single folders with something to find along it, made
// through descriptors (paths past PATH_MAX cannot be named whole). Every
// file is two hours old, so a junk scan counts it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace brumlet::testing {

struct DeepTree {
  size_t depth = 3000;  // of the chain "d/d/..."
  size_t wide = 1500;   // small files beside the chain in the start
  // Every this many levels: a folder "s" holding a small file, which leaves a
  // subfolder to be opened in each such level while the chain goes on.
  size_t side_every = 50;
  // How many files "f" of kFileBytes, equal in content, spread over the
  // chain (the last at its bottom).
  size_t files = 20;
};

inline constexpr size_t kDeepFileBytes = 2048;

namespace detail {

[[noreturn]] inline void deep_tree_failed(const char* what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

inline void deep_tree_file(int dir, const char* name, size_t bytes, char fill) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) deep_tree_failed("openat");
  const std::string content(bytes, fill);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    deep_tree_failed("write");
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 7200;
  times[1] = times[0];
  if (::futimens(fd, times) != 0) deep_tree_failed("futimens");
  ::close(fd);
}

inline int deep_tree_folder(int dir, const char* name) {
  if (::mkdirat(dir, name, 0755) != 0 && errno != EEXIST) deep_tree_failed("mkdirat");
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) deep_tree_failed("openat");
  return fd;
}

}  // namespace detail

// Makes `shape` in the existing folder `root`.
inline void grow_deep_tree(const std::string& root, const DeepTree& shape) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) detail::deep_tree_failed("open");
  for (size_t i = 0; i < shape.wide; ++i)
    detail::deep_tree_file(dir, fmt::format("w{}", i).c_str(), 10, 'w');
  const size_t file_every = std::max<size_t>(1, shape.depth / std::max<size_t>(1, shape.files));
  for (size_t level = 1; level <= shape.depth; ++level) {
    const int next = detail::deep_tree_folder(dir, "d");
    ::close(dir);
    dir = next;
    if (level % shape.side_every == 0) {
      const int side = detail::deep_tree_folder(dir, "s");
      detail::deep_tree_file(side, "g", 100, 'g');
      ::close(side);
    }
    if (level % file_every == 0 || level == shape.depth)
      detail::deep_tree_file(dir, "f", kDeepFileBytes, 'f');
  }
  ::close(dir);
}

}  // namespace brumlet::testing
