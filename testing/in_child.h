// For cases whose fault is a hang: the body runs in a forked child, and a
// child that has not answered within the limit is killed, so the test fails
// instead of stalling the suite. Nothing is exec'd.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "kit/result.h"

namespace brumlet::testing {

// The child sends its answer back through a pipe, with a first byte of 'O' for the body's text or
// 'E' for an exception's. An empty result still arrives as "O", which tells it from a child that
// died silently. Only the text returns: whatever the body changes in memory is lost with the
// child.
inline Result<std::string> run_in_child(const std::function<std::string()>& body,
                                        std::chrono::seconds limit = std::chrono::seconds(20)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) return fail("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = "O" + body();
    } catch (const std::exception& e) {
      text = std::string("Eexception: ") + e.what();
    }
    // A pipe may take less than the whole text in one write, so the rest is sent in turns.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string received;
  bool timed_out = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Neither a timeout nor an error ends the loop here; the deadline check above decides.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that no write end is open any more, which is why the parent closed its own
    // copy first.
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Asked before the text is looked at, so a partial answer from a killed child is not taken for a
  // result.
  if (timed_out)
    return fail("the case did not finish within " + std::to_string(limit.count()) + " s");
  if (received.empty()) return fail("the child died without an answer");
  if (received[0] != 'O') return fail(received.substr(1));
  return received.substr(1);
}

}  // namespace brumlet::testing
