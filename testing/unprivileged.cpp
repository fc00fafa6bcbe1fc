/*
 * Forks a child that gives up root, runs a test's body there and carries its text back through a
 * pipe. The message starts with one status byte, 'O' for the body's text or 'E' for a reason,
 * which the parent turns into a Result. End of file marks the end of the message, so the parent
 * closes its own write end before it reads, and reaps the child afterwards.
 */
#include "testing/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace brumlet::testing {
namespace {

// A pipe may take a long text in parts, so each round goes on from where the last write stopped.
void send(int fd, char status, const std::string& text) {
  std::string message(1, status);
  message += text;
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Searches 65000 down to 60001, so 0 can only mean that each of those ids has an entry.
uid_t uid_without_entry() {
  for (uid_t uid = 65000; uid > 60000; --uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

std::string drop_privileges(Identity who) {
  uid_t uid = kUnprivilegedId;
  if (who == Identity::NoPasswordEntry) {
    uid = uid_without_entry();
    if (uid == 0) return "no free uid without a password entry";
  }
  if (geteuid() != 0) {
    if (who == Identity::Nobody) return {};  // already unprivileged
    return "switching to a uid without a password entry needs root";
  }
  const gid_t gid = kUnprivilegedId;
  // Groups go before the uid, since a process that has left root may no longer change them.
  // Setting real, effective and saved ids together leaves no root id to return to.
  if (setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (setresgid(gid, gid, gid) != 0) {
    return std::string("setresgid: ") + std::strerror(errno);
  }
  if (setresuid(uid, uid, uid) != 0) {
    return std::string("setresuid: ") + std::strerror(errno);
  }
  if (geteuid() == 0 || getuid() == 0) return "still root after dropping privileges";
  return {};
}

}  // namespace

Result<std::string> run_unprivileged(const std::function<std::string()>& body, Identity who) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (std::string why = drop_privileges(who); !why.empty()) {
      send(pipe_fds[1], 'E', why);
      _exit(2);
    }
    try {
      send(pipe_fds[1], 'O', body());
    } catch (const std::exception& e) {
      send(pipe_fds[1], 'E', std::string("exception: ") + e.what());
    } catch (...) {
      send(pipe_fds[1], 'E', "unknown exception");
    }
    // _exit skips the exit handlers and stdio buffers the fork copied from the parent.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string received;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Even an empty text arrives as "O", so no bytes at all means the child ended before it could
  // answer.
  if (received.empty()) return fail("the unprivileged child died without an answer");
  if (received[0] != 'O') return fail(received.substr(1));
  return received.substr(1);
}

}  // namespace brumlet::testing
