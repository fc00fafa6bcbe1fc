/*
 * Runs the opener against shell scripts that take the place of xdg-open and write what they were
 * given to a log file. The opener returns as soon as the child has started, so the tests poll the
 * log until its closing "end" line appears. Failures to start come back directly from the call and
 * need no polling.
 */
#include "src/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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
    // A log caught half written lacks the final "end" line and is read again on the next turn.
    if (auto text = read_whole_file(path, 1 << 16); text && text->ends_with("end\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returned as text, so that the caller's comparison fails and shows it.
  return "no answer from the handler";
}

// Field 6 of /proc/PID/stat is the session id; it equals the shell's own pid only when the shell
// leads its session.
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
  // A shell would split this at the spaces, run the substitution and expand the star. Coming back
  // whole with a count of 1 shows that no shell handled it on the way.
  const std::string text = "/opt/app/uninstall --purge \"my files\" $(touch x) ; *";
  ASSERT_TRUE(open_with_default_handler(text).ok());
  EXPECT_EQ(wait_for_file(log), "1\n[" + text + "]\nown-session\nend\n");
}

struct EnvCase {
  const char* name;
  // None leaves the variable unset, which is a different case from set but empty.
  std::optional<std::string> appimage;
  std::string seen;  // what the handler sees of the three variables
};

class OpenerEnvironment : public ::testing::TestWithParam<EnvCase> {};

// The image's library paths must not reach the desktop's handler; the rest
// of the environment must.
TEST_P(OpenerEnvironment, DropsTheImagesLibraryVariablesOnlyInAnImage) {
  const auto& c = GetParam();
  testing::TempTree out;
  const std::string log = out.path("env");
  testing::ScopedEnv env;
  env.set("APPIMAGE", c.appimage);
  env.set("LD_LIBRARY_PATH", "/tmp/.mount_img/usr/lib");
  env.set("GIO_MODULE_DIR", "/tmp/.mount_img/usr/lib/gio");
  env.set("BRUMLET_KEEP", "kept");
  // ${NAME-unset} prints "unset" only for a variable that is absent; one set to nothing would
  // print nothing. So the test tells removal from emptying.
  const testing::FakeProgram handler(
      "xdg-open",
      "{ echo \"ld=${LD_LIBRARY_PATH-unset} gio=${GIO_MODULE_DIR-unset} "
      "keep=${BRUMLET_KEEP-unset}\"; echo end; } > '" +
          log + "'");
  ASSERT_TRUE(open_with_default_handler("https://example.org/").ok());
  EXPECT_EQ(wait_for_file(log), c.seen + "\nend\n");
}

// An empty APPIMAGE counts as no image: child_environment asks for a value that is not empty
// before it drops anything, so the last two cases see the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenerEnvironment,
    ::testing::Values(
        EnvCase{"image", "/home/u/Brumlet.AppImage", "ld=unset gio=unset keep=kept"},
        EnvCase{"no_image", std::nullopt,
                "ld=/tmp/.mount_img/usr/lib gio=/tmp/.mount_img/usr/lib/gio keep=kept"},
        EnvCase{"empty_image", "",
                "ld=/tmp/.mount_img/usr/lib gio=/tmp/.mount_img/usr/lib/gio keep=kept"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartDetached, StartsTheProgramWithoutArgumentsInItsOwnSession) {
  testing::TempTree out;
  const std::string log = out.path("started");
  out.add({"program", testing::Content{"#!/bin/sh\n{ echo \"$#\"; "
                                       "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && "
                                       "echo own-session; echo end; } > '" +
                                       log + "'\n"}});
  // Without the execute bit the spawn itself would fail.
  out.chmod("program", 0755);
  ASSERT_TRUE(start_detached(out.path("program")).ok());
  EXPECT_EQ(wait_for_file(log), "0\nown-session\nend\n");
  // posix_spawn hands back the child's failed exec as its result, so a missing program is reported
  // by the call itself, as ENOENT, number 2.
  auto missing = start_detached(out.path("nothing-here"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not start " + out.path("nothing-here") +
                                 ": No such file or directory (os error 2)");
}

TEST(Opener, AHandlerThatCannotStartIsTheError) {
  testing::TempTree empty;
  testing::ScopedEnv env;
  // With an empty directory as the whole PATH the lookup finds nothing, and a real xdg-open on the
  // machine cannot open a browser.
  env.set("PATH", empty.root());
  auto opened = open_with_default_handler("https://example.org/");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "could not start xdg-open: No such file or directory (os error 2)");
}

TEST(Opener, ATargetWithAZeroByteIsRefused) {
  // The explicit length carries the string past its zero byte; built from the literal alone it
  // would end after the 6 bytes of "/opt/a" and be an ordinary target.
  auto opened = open_with_default_handler(std::string("/opt/a\0-rf", 9));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "target holds a zero byte");
}

}  // namespace
}  // namespace brumlet
