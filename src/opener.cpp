#include "src/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// What an AppImage's start script points at the image's own libraries and
// modules; a desktop tool started with them may load the wrong ones.
constexpr const char* kImageLibraryVariables[] = {
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "GIO_MODULE_DIR",
    "GIO_EXTRA_MODULES",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",
    "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SCANNER",
    "PYTHONHOME",
    "PYTHONPATH",
    "PERLLIB",
    "QT_PLUGIN_PATH",
};

bool is_image_library_variable(std::string_view entry) {
  const auto eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  for (const char* variable : kImageLibraryVariables) {
    if (name == variable) return true;
  }
  return false;
}

std::string start_failure(std::string_view what, int err) {
  return "could not start " + std::string(what) + ": " + os_error_description(err) + " (os error " +
         std::to_string(err) + ")";
}

// Nobody awaits the child; a thread of its own reaps it so it leaves no
// zombie behind.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to spare: the child runs all the same and stays a zombie.
  }
}

// `search` looks the program up on PATH.
Result<void> spawn_detached(const std::string& program, std::vector<std::string> args, bool search,
                            std::string_view what) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = child_environment();
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnAttributes attributes;
  FileActions actions;
  pid_t pid = 0;
  const int err = search ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                          argv.data(), envp.data())
                         : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                         argv.data(), envp.data());
  if (err != 0) return fail(start_failure(what, err));
  reap_in_background(pid);
  return {};
}

}  // namespace

std::vector<std::string> child_environment() {
  const char* image = std::getenv("APPIMAGE");
  const bool from_image = image != nullptr && *image != '\0';
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (from_image && is_image_library_variable(*entry)) continue;
    out.emplace_back(*entry);
  }
  return out;
}

Result<void> start_detached(const std::string& program) {
  return spawn_detached(program, {program}, false, program);
}

Result<void> open_with_default_handler(std::string_view target) {
  // An argument ends at a zero byte: the handler would get another target.
  if (target.find('\0') != std::string_view::npos) return fail("target holds a zero byte");
  return spawn_detached(kHandler, {kHandler, std::string(target)}, true, kHandler);
}

}  // namespace brumlet
