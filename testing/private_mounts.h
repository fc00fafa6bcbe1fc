// For cases that mount: the body runs in a forked child with a mount
// namespace of its own, so the mounts it makes vanish with it. Needs root;
// fails rather than skips. Nothing is exec'd.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "kit/result.h"

namespace brumlet::testing {

inline Result<std::string> in_private_mounts(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return fail("mount cases need root");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(fds[0]);
    std::string answer;
    if (::unshare(CLONE_NEWNS) != 0) {
      answer = std::string("Eunshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      answer = std::string("Emake-rprivate: ") + std::strerror(errno);
    } else {
      answer = "O" + body();
    }
    for (size_t at = 0; at < answer.size();) {
      const ssize_t n = ::write(fds[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got.empty()) return fail("the mount case ended without an answer");
  if (got[0] != 'O') return fail(got.substr(1));
  return got.substr(1);
}

// A tmpfs of its own over the folder `at`; empty, or why not.
inline std::string mount_tmpfs(const std::string& at) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0777") == 0) return {};
  return "tmpfs at " + at + ": " + std::strerror(errno);
}

}  // namespace brumlet::testing
