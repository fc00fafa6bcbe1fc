#include "src/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kit/files.h"
#include "testing/fake_program.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

// The handler writes when it gets round to it: nobody waits for it.
std::string wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = read_whole_file(path, 1 << 16); text && text->ends_with("end\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "no answer from the handler";
}

TEST(Opener, HandsTheWholeTextAsOneArgumentInASessionOfItsOwn) {
  testing::TempTree out;
  const std::string log = out.path("args");
  // Argument count, each argument, and whether it leads its own session.
  const testing::FakeProgram handler(
      "xdg-open",
      "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; "
      "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session; "
      "echo end; } > '" +
          log + "'");
  const std::string text = "/opt/app/uninstall --purge \"my files\" $(touch x) ; *";
  ASSERT_TRUE(open_with_default_handler(text).ok());
  EXPECT_EQ(wait_for_file(log), "1\n[" + text + "]\nown-session\nend\n");
}

TEST(Opener, AHandlerThatCannotStartIsTheError) {
  testing::TempTree empty;
  testing::ScopedEnv env;
  env.set("PATH", empty.root());
  auto opened = open_with_default_handler("https://example.org/");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "could not start xdg-open: No such file or directory (os error 2)");
}

TEST(Opener, ATargetWithAZeroByteIsRefused) {
  auto opened = open_with_default_handler(std::string("/opt/a\0-rf", 9));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "target holds a zero byte");
}

}  // namespace
}  // namespace brumlet
