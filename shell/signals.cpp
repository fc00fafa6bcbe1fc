#include "shell/signals.h"

#include <glib-unix.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace brumlet {
namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::function<void()>* quit_callback = nullptr;  // lives as long as the process
struct sigaction loop_handlers[NSIG];            // GLib's own, chained to
sem_t first_seen;
std::atomic<unsigned> seen{0};  // a bit for each quit signal that arrived
std::atomic<int> first_signal{0};
std::atomic<bool> taken{false};  // the main loop ran `quit`
std::atomic<bool> grace_over{false};

#if BRUMLET_TEST_HOOKS
// The window tests tell how a quit ended from these, not from the time it
// took, which a loaded machine stretches. One write each, safe in a handler.
void say(const char* line, size_t size) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, size);
}
#define BRUMLET_SAY(text) say(text, sizeof(text) - 1)
#else
#define BRUMLET_SAY(text) ((void)0)
#endif

[[noreturn]] void end_by_default(int sig) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  kill(getpid(), sig);
  for (;;)
    pause();
}

// A logout sends SIGTERM and at once SIGHUP: a signal other than the first
// joins the quit already on its way, and only a repeat (a second Ctrl+C)
// ends the process without waiting. Only async-signal-safe calls in here.
void on_signal(int sig, siginfo_t* info, void* context) {
  const unsigned bit = 1u << sig;
  const unsigned before = seen.fetch_or(bit);
  if ((before & bit) != 0 || grace_over.load()) {
    BRUMLET_SAY("brumlet: quit signal repeated\n");
    end_by_default(sig);
  }
  if (before != 0) return;
  first_signal.store(sig);
  sem_post(&first_seen);
  const struct sigaction& loop = loop_handlers[sig];
  if ((loop.sa_flags & SA_SIGINFO) != 0 && loop.sa_sigaction != nullptr) {
    loop.sa_sigaction(sig, info, context);
  } else if (loop.sa_handler != SIG_DFL && loop.sa_handler != SIG_IGN) {
    loop.sa_handler(sig);
  }
}

void* watchdog(void*) {
  while (sem_wait(&first_seen) != 0 && errno == EINTR) {
  }
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += kSignalGraceSeconds;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  grace_over.store(true);
  if (!taken.load()) {
    BRUMLET_SAY("brumlet: quit grace over\n");
    end_by_default(first_signal.load());
  }
  return nullptr;
}

gboolean on_loop_signal(gpointer) {
  taken.store(true);
  (*quit_callback)();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void install_quit_signals(std::function<void()> quit) {
  quit_callback = new std::function<void()>(std::move(quit));
  sem_init(&first_seen, 0, 0);
  // The watchdog takes no signals; it is started before any handler exists.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, watchdog, nullptr) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  for (int sig : kQuitSignals) {
    // nohup and a shell's background jobs hand some of these down ignored,
    // and they stay so; GLib's own handler would replace that too.
    struct sigaction inherited {};
    sigaction(sig, nullptr, &inherited);
    if ((inherited.sa_flags & SA_SIGINFO) == 0 && inherited.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(sig, on_loop_signal, nullptr);
    sigaction(sig, nullptr, &loop_handlers[sig]);
    struct sigaction counting {};
    counting.sa_sigaction = on_signal;
    counting.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&counting.sa_mask);
    sigaction(sig, &counting, nullptr);
  }
}

}  // namespace brumlet
