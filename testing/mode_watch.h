// Watches a folder and stats every file as it appears or changes, so a test
// can show that a secret file was never readable by others, not even for a
// moment. device-id is left out: it is not secret.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brumlet::testing {

class ModeWatch {
 public:
  explicit ModeWatch(std::string dir) : dir_(std::move(dir)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, dir_.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_ATTRIB);
    thread_ = std::thread([this] { run(); });
  }
  ~ModeWatch() {
    stop();
    ::close(fd_);
  }
  // Each (name, mode) seen; drains what is queued first.
  std::vector<std::pair<std::string, mode_t>> seen() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop();
    return seen_;
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t i = 0; i < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buffer + i);
        // device-id and the sibling it is written through.
        if (e->len > 0 && std::string_view(e->name).find("device-id") == std::string_view::npos) {
          struct stat st {};
          if (::stat((dir_ + "/" + e->name).c_str(), &st) == 0) {
            seen_.emplace_back(e->name, st.st_mode & 07777);
          }
        }
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::string dir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::pair<std::string, mode_t>> seen_;
};

}  // namespace brumlet::testing
