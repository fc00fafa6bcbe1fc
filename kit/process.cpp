/*
 * Runs a program to its end and collects its output, up to a cap for each stream, with its exit
 * code or signal. run_process makes the pipes, starts the program on them, closes its own copies
 * of the child's ends, drains both outputs together and then reaps the child. The order matters:
 * draining ends only when the write ends are closed, and the child is waited for even when
 * draining failed, so it doesn't stay a zombie.
 */
#include "kit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kit/fd.h"

extern char** environ;

namespace brumlet {
namespace {

// in_read and the two write ends are for the child; the parent reads from out_read and err_read.
struct Pipes {
  UniqueFd in_read, out_read, out_write, err_read, err_write;
};

EngineResult<Pipes> make_pipes() {
  Pipes p;
  int fds[2];
  // Standard input is a pipe already closed at the far end: the program reads
  // nothing, whatever state the device nodes are in.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(EngineError::io(errno));
  p.in_read.reset(fds[0]);
  ::close(fds[1]);
  // O_CLOEXEC keeps the original descriptors out of the started program; the copies that dup2 puts
  // on 0, 1 and 2 don't carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(EngineError::io(errno));
  p.out_read.reset(fds[0]);
  p.out_write.reset(fds[1]);
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(EngineError::io(errno));
  p.err_read.reset(fds[0]);
  p.err_write.reset(fds[1]);
  return p;
}

// posix_spawnp's error number, 0 when started.
int spawn(const std::string& program, const std::vector<std::string>& arguments, const Pipes& pipes,
          pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err_write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked or ignored signal would carry over into the program. It starts with nothing blocked
  // and SIGPIPE at its default, so writing to a closed pipe ends it.
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from `program` and `arguments`, which outlive the call. The two extra
  // places are for the program's name and the closing null.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads both pipes until both close. On a failed poll the pipes are closed
// early, so the program ends (SIGPIPE) instead of blocking the wait.
int drain(Pipes& pipes, size_t cap, ProcessOutput& into) {
  // Both are polled together: reading one to its end first could block for good while the program
  // waits on the other, full pipe.
  pollfd fds[2] = {{pipes.out_read.get(), POLLIN, 0}, {pipes.err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&into.out, &into.err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error count as well as data: the read then gives what is left, or the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // closed; poll ignores negative descriptors
        continue;
      }
      std::string& sink = *sinks[i];
      // The cap holds for each stream: with a cap of 10 and 8 bytes kept, a read of 5 adds 2 and
      // sets `truncated`. Reading goes on past the cap so that the program never blocks on a full
      // pipe.
      const size_t room = cap - std::min(cap, sink.size());
      const size_t keep = std::min(room, static_cast<size_t>(n));
      sink.append(buffer, keep);
      if (keep < static_cast<size_t>(n)) into.truncated = true;
    }
  }
  return 0;
}

}  // namespace

EngineResult<ProcessOutput> run_process(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        size_t output_cap) {
  auto pipes = make_pipes();
  if (!pipes) return fail(std::move(pipes).error());
  pid_t pid = -1;
  const int rc = spawn(program, arguments, *pipes, pid);
  // While the parent holds a write end, its pipe never reports the end and drain would not return.
  pipes->in_read.reset();
  pipes->out_write.reset();
  pipes->err_write.reset();
  if (rc != 0) return fail(EngineError::io(rc));

  ProcessOutput output;
  const int drain_error = drain(*pipes, output_cap, output);
  pipes->out_read.reset();
  pipes->err_read.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(EngineError::io(errno));
  }
  // Reported only now that the child is reaped.
  if (drain_error != 0) return fail(EngineError::io(drain_error));
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
  return output;
}

}  // namespace brumlet
