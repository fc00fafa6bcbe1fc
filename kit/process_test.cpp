#include "kit/process.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "testing/fake_program.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeProgram;
using testing::ScopedEnv;
using testing::TempTree;

constexpr size_t kCap = 1 << 20;

TEST(RunProcess, ArgumentsArriveAsGivenWithoutAShell) {
  FakeProgram tool("tool", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  const auto run = run_process("tool", {"a b", "$HOME", "; echo x", "*", ""}, kCap);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, "[a b][$HOME][; echo x][*][]");
}

TEST(RunProcess, KeepsTheStreamsApartAndReportsHowItEnded) {
  struct Case {
    std::string script;
    std::string out, err;
    int exit_code, signal;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0, 0},
      {"echo out; exit 3", "out\n", "", 3, 0},
      {"printf x; kill -TERM $$", "x", "", -1, SIGTERM},
      // standard input is empty and already closed
      {R"(if read -r x; then echo "read $x"; else echo eof; fi)", "eof\n", "", 0, 0},
  };
  for (const Case& c : cases) {
    FakeProgram tool("tool", c.script);
    const auto run = run_process("tool", {}, kCap);
    ASSERT_TRUE(run.ok()) << c.script;
    EXPECT_EQ(run->out, c.out) << c.script;
    EXPECT_EQ(run->err, c.err) << c.script;
    EXPECT_EQ(run->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(run->signal, c.signal) << c.script;
    EXPECT_FALSE(run->truncated) << c.script;
  }
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotStall) {
  // Several MiB on standard error before anything on standard output: a
  // reader of one pipe only would leave the program blocked on the other.
  FakeProgram tool("tool", "head -c 4000000 /dev/zero | tr '\\0' e >&2; seq 1 300000");
  const auto run = run_process("tool", {}, 8 << 20);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->err.size(), 4000000u);
  EXPECT_TRUE(run->out.starts_with("1\n2\n"));
  EXPECT_TRUE(run->out.ends_with("\n300000\n"));
  EXPECT_FALSE(run->truncated);
}

TEST(RunProcess, OutputPastTheCapIsReadAndDropped) {
  // The program must still finish normally: its writes past the cap are
  // drained, not left to fill the pipe.
  FakeProgram tool("tool", "head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2; exit 4");
  const auto run = run_process("tool", {}, 1000);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out, std::string(1000, '\0'));
  EXPECT_EQ(run->err, std::string(5, '\0'));
  EXPECT_TRUE(run->truncated);
  EXPECT_EQ(run->exit_code, 4);
}

TEST(RunProcess, StartsWithNoBlockedSignalsAndDefaultSigpipe) {
  // What the caller's thread blocks or ignores must not reach the program:
  // a program that ignores SIGPIPE writes on to a closed reader forever.
  FakeProgram tool("tool", "exec grep -E '^(SigBlk|SigIgn):' /proc/self/status");
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  const auto run = run_process("tool", {}, kCap);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(run.ok());
  EXPECT_NE(run->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << run->out;
  const size_t ign = run->out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << run->out;
  const unsigned long long ignored = std::stoull(run->out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << run->out;
}

TEST(RunProcess, AnIoErrorWhenTheProgramIsNotOnPath) {
  TempTree empty;
  ScopedEnv env;
  env.set("PATH", empty.root());
  const auto run = run_process("tool", {}, kCap);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), EngineError::io(ENOENT));
}

}  // namespace
}  // namespace brumlet
