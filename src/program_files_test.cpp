// The log and the lifetime totals with a FIFO in place of one of their files.
// Each command used to wait for a writer that never came; now the FIFO counts
// as an unreadable file.
#include <gtest/gtest.h>

#include "testing/fake_host.h"
#include "testing/in_child.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

TEST(ProgramFiles, AFifoInPlaceOfAFileAnswersLikeAnUnreadableOne) {
  constexpr const char* kCleanLine = "2025-01-02T03:04:05Z INFO [clean] mode=trash freed=8B\n";
  struct Case {
    const char* fifo;
    const char* other;  // a regular file beside it
    const char* other_text;
    const char* command;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"brumlet.log", "brumlet.log.1", "old\n", "read_log", "{}", R"("old\n")"},
      {"brumlet.log", "brumlet.log.1", "old\n", "log_from_ui",
       R"({"level":"info","area":"a","message":"m"})", "null"},
      {"brumlet.log.1", "brumlet.log", "cur\n", "read_log", "{}", R"("cur\n")"},
      {"lifetime.json", "brumlet.log", kCleanLine, "lifetime_stats", "{}",
       R"({"freedBytes":0,"binnedBytes":8,"cleans":1,"since":"2025-01-02T03:04:05Z",)"
       R"("last":"2025-01-02T03:04:05Z","fromLog":true})"},
  };
  testing::TempTree tree;
  testing::ScopedEnv env;
  int n = 0;
  for (const auto& c : cases) {
    const std::string config = "case" + std::to_string(n++);
    tree.add({config + "/Brumlet/" + c.fifo, testing::Fifo{}});
    tree.add({config + "/Brumlet/" + c.other, testing::Content{c.other_text}});
    env.set("HOME", tree.root()).set("XDG_CONFIG_HOME", tree.path(config));
    auto answer = testing::run_in_child([&] {
      testing::FakeHost host;
      const Answer a = host.invoke(c.command, c.args);
      return std::string(a.ok ? "" : "error: ") + a.body;
    });
    if (!answer.ok()) {
      ADD_FAILURE() << c.command << " with " << c.fifo << ": " << answer.error();
      continue;
    }
    EXPECT_EQ(*answer, c.answer) << c.command << " with " << c.fifo;
  }
}

}  // namespace
}  // namespace brumlet
