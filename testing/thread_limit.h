// For cases about a process that may start no more threads, as under a
// user's process limit (`ulimit -u`). The limit counts every task of the
// real user and root passes it, so these calls belong in an unprivileged
// child (run_unprivileged).
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace brumlet::testing {

// The tasks (threads) on the machine whose real user is this process's.
inline size_t tasks_of_this_user() {
  const std::string uid = std::to_string(::getuid());
  size_t count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string folder = std::string("/proc/") + p->d_name + "/task/";
    DIR* tasks = ::opendir(folder.c_str());
    if (tasks == nullptr) continue;
    while (const dirent* t = ::readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      std::ifstream status(folder + t->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        const size_t from = line.find_first_not_of(" \t", 4);
        const size_t to = line.find_first_of(" \t", from);
        if (from != std::string::npos && line.substr(from, to - from) == uid) ++count;
        break;
      }
    }
    ::closedir(tasks);
  }
  ::closedir(proc);
  return count;
}

// Lets no further thread start, or about `more` of them: fewer when the
// user's other tasks grow meanwhile, more when some end. The hard limit
// stays, so lift_thread_limit() can undo it. Empty, or why not.
inline std::string limit_threads(unsigned more) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("getrlimit: ") + strerror(errno);
  limit.rlim_cur = more == 0 ? 1 : tasks_of_this_user() + more;
  if (limit.rlim_cur > limit.rlim_max) return "the hard process limit is below the tasks running";
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit: ") + strerror(errno);
  return {};
}

// The soft limit back at the hard one. Empty, or why not.
inline std::string lift_thread_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("getrlimit: ") + strerror(errno);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit: ") + strerror(errno);
  return {};
}

}  // namespace brumlet::testing
