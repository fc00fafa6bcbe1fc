#include "src/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kit/error.h"

extern char** environ;

namespace brumlet {
namespace {

constexpr const char* kHandler = "xdg-open";

// Spawn attributes that undo what the caller's thread has set: an empty
// signal mask, SIGPIPE back to its default, and a new session so the
// handler outlives a closed terminal.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

class FileActions {
 public:
  FileActions() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

std::string start_failure(int err) {
  return std::string("could not start ") + kHandler + ": " + os_error_description(err) +
         " (os error " + std::to_string(err) + ")";
}

}  // namespace

Result<void> open_with_default_handler(std::string_view target) {
  // An argument ends at a zero byte: the handler would get another target.
  if (target.find('\0') != std::string_view::npos) return fail("target holds a zero byte");
  std::string program(kHandler);
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};

  SpawnAttributes attributes;
  FileActions actions;
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, kHandler, actions.get(), attributes.get(), argv, environ);
  if (err != 0) return fail(start_failure(err));

  // Nobody awaits the handler; a thread of its own reaps it so it leaves no
  // zombie behind.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the handler runs all the same and stays a zombie.
  }
  return {};
}

}  // namespace brumlet
