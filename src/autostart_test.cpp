/*
 * Checks the launch-at-login entry at two levels: the escaping of a program path on its own, and
 * what switching on or off does to real files in a temporary tree. The fixture points HOME and
 * XDG_CONFIG_HOME into that tree, and APPIMAGE picks the program written to the entry. Results are
 * read back as file text, as whole tree listings and through collect_startup_items, so a stray or
 * lost file shows up as well as a wrong entry.
 */
#include "src/autostart.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/startup.h"
#include "kit/files.h"
#include "testing/fake_host.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Symlink;

TEST(DesktopExecValue, QuotesAndEscapesThePath) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two passes add up. A double quote first becomes \" and then, with its backslash doubled, \\";
  // a single backslash grows to two and then four. A percent sign is only doubled, and spaces and
  // apostrophes need nothing beyond the outer quotes.
  const Case cases[] = {
      {"/usr/bin/brumlet", R"("/usr/bin/brumlet")"},
      {"/opt/My Apps/brumlet", R"("/opt/My Apps/brumlet")"},
      {"/opt/a\"b/c", R"("/opt/a\\"b/c")"},
      {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
      {"/opt/100%/x", R"("/opt/100%%/x")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/it's", R"("/opt/it's")"},
  };
  for (const auto& c : cases) {
    auto exec = desktop_exec_value(c.program);
    ASSERT_TRUE(exec.ok()) << c.program;
    EXPECT_EQ(*exec, c.exec) << c.program;
  }
  // A desktop entry is read line by line, so a newline in the path would end the Exec value early;
  // control characters are refused, not escaped.
  for (const char* bad : {"/opt/a\nb", "/opt/a\rb", "/opt/a\tb"})
    EXPECT_FALSE(desktop_exec_value(bad).ok()) << bad;
}

class LaunchAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither folder exists yet, so switching on has to create the path itself.
    env.set("HOME", tree.path("home"));
    env.set("XDG_CONFIG_HOME", tree.path("config"));
  }
  testing::TempTree tree;
  testing::ScopedEnv env;
};

// Gives the validator's exit code, or -1 when it could not be started or did not exit normally.
// Error output is merged in and any text fails the test, so a mere warning counts too. The path
// stands in single quotes and must not contain one.
int validate(const std::string& path) {
  const std::string command = "desktop-file-validate '" + path + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  char buffer[512];
  std::string text;
  while (size_t n = std::fread(buffer, 1, sizeof buffer, out))
    text.append(buffer, n);
  const int status = ::pclose(out);
  EXPECT_EQ(text, "") << path;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LaunchAtLogin, TheEntryStartsTheProgramAndPassesTheValidator) {
  // Holds a space, quotes, a dollar and a percent sign, so the escapes are tried in a whole file
  // and by the validator.
  env.set("APPIMAGE", "/opt/My \"Brumlet\" $HOME 100%/Brumlet.AppImage");
  ASSERT_TRUE(enable_launch_at_login().ok());
  const std::string path = tree.path("config/autostart/brumlet.desktop");
  EXPECT_EQ(read_whole_file(path, 16 << 20).value_or(""),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Brumlet\n"
            "Comment=Start Brumlet at login\n"
            "Exec=\"/opt/My \\\\\"Brumlet\\\\\" \\\\$HOME 100%%/Brumlet.AppImage\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(validate(path), 0);
  // The listing is exact: the sibling file used for writing must be gone after the replace.
  EXPECT_EQ(tree.list(), (std::vector<std::string>{"config/", "config/autostart/",
                                                   "config/autostart/brumlet.desktop"}));

  ASSERT_TRUE(disable_launch_at_login().ok());
  EXPECT_FALSE(tree.exists("config/autostart/brumlet.desktop"));
  EXPECT_TRUE(disable_launch_at_login().ok());  // nothing to remove
}

TEST_F(LaunchAtLogin, FallsBackToTheRunningProgramAndTheHomeConfig) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the length has to come from its result.
  const std::string exe(self, static_cast<size_t>(n));
  // Relative values are ignored: the configuration folder falls back to home/.config, and an empty
  // or relative APPIMAGE to the running program.
  env.set("XDG_CONFIG_HOME", "relative/config");
  for (const char* image : {"", "relative/Brumlet.AppImage"}) {
    env.set("APPIMAGE", image);
    EXPECT_EQ(program_path().value_or(""), exe);
  }
  env.unset("APPIMAGE");
  EXPECT_EQ(program_path().value_or(""), exe);
  EXPECT_EQ(autostart_entry_path(), tree.path("home/.config/autostart/brumlet.desktop"));
  ASSERT_TRUE(enable_launch_at_login().ok());
  const auto text = read_whole_file(*autostart_entry_path(), 16 << 20).value_or("");
  // Holds as long as the test program's own path has no character that needs escaping.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
}

// Startup Items keeps a switched-off entry under its own name in the
// location's disabled folder; a copy of ours left there was listed beside the
// entry written here.
TEST_F(LaunchAtLogin, SwitchingTakesTheSwitchedOffCopyAlong) {
  env.set("APPIMAGE", "/opt/Brumlet.AppImage");
  // None of these may be touched: other programs' entries, a name that differs only in case, and a
  // copy under the home folder that is not in use while XDG_CONFIG_HOME is set.
  const std::vector<testing::TreeEntry> others = {
      {"config/autostart/other.desktop", Content{"Name=Other\n"}},
      {"config/autostart/.brumlet-disabled/other.desktop", Content{"Name=Other off\n"}},
      {"config/autostart/.brumlet-disabled/Brumlet.desktop", Content{"Name=Look-alike\n"}},
      {"home/.config/autostart/.brumlet-disabled/brumlet.desktop", Content{"Name=Brumlet\n"}},
  };
  struct Case {
    const char* what;
    std::vector<testing::TreeEntry> entries;
    std::string copy;   // the switched-off copy, relative to the tree
    bool copy_removed;  // a linked disabled folder is not the switch's
  };
  // In the second case the copy is itself a link. Only the link may go; dotfiles/brumlet.desktop,
  // which it points to, has to survive.
  const std::vector<Case> cases = {
      {"a folder",
       {{"config/autostart/.brumlet-disabled/brumlet.desktop", Content{"Name=Brumlet\n"}}},
       "config/autostart/.brumlet-disabled/brumlet.desktop",
       true},
      {"a dotfiles link to the folder, the copy a link to a file kept there",
       {{"config/autostart", Symlink{"../dotfiles/autostart"}},
        {"dotfiles/brumlet.desktop", Content{"Name=Brumlet\n"}},
        {"dotfiles/autostart/.brumlet-disabled/brumlet.desktop", Symlink{"../../brumlet.desktop"}}},
       "dotfiles/autostart/.brumlet-disabled/brumlet.desktop",
       true},
      {"a linked disabled folder",
       {{"config/autostart/.brumlet-disabled", Symlink{"../../elsewhere"}},
        {"elsewhere/brumlet.desktop", Content{"Name=Brumlet\n"}}},
       "elsewhere/brumlet.desktop",
       false},
  };
  for (const auto& c : cases) {
    for (const bool enabled : {true, false}) {
      const std::string what = std::string(c.what) + (enabled ? ", on" : ", off");
      testing::TempTree t;
      env.set("XDG_CONFIG_HOME", t.path("config"));
      env.set("HOME", t.path("home"));
      for (const auto& e : c.entries)
        t.add(e);
      const bool linked_folder = t.exists("dotfiles/autostart");
      for (auto e : others) {
        // "config" is six characters long, so config/autostart/other.desktop becomes
        // dotfiles/autostart/other.desktop, the real place behind the link.
        if (linked_folder && e.path.starts_with("config/")) e.path.replace(0, 6, "dotfiles");
        // Here the disabled folder is a link, so files cannot be laid out below it as in a real
        // folder.
        if (!c.copy_removed && e.path.starts_with("config/autostart/.brumlet-disabled/")) continue;
        t.add(e);
      }
      auto before = t.list();

      ASSERT_TRUE((enabled ? enable_launch_at_login() : disable_launch_at_login()).ok()) << what;
      EXPECT_EQ(t.exists(c.copy), !c.copy_removed) << what;
      if (c.copy_removed) std::erase(before, c.copy);
      const std::string live =
          linked_folder ? "dotfiles/autostart/brumlet.desktop" : "config/autostart/brumlet.desktop";
      auto after = t.list();
      // Takes the live entry out of the listing and checks that it was there once, or not at all
      // when switched off. What remains must equal the earlier listing without the removed copy.
      EXPECT_EQ(std::erase(after, live), enabled ? 1u : 0u) << what;
      EXPECT_EQ(after, before) << what;

      const auto listed = collect_startup_items({{t.path("config/autostart"), "Autostart"}});
      std::vector<std::pair<std::string, bool>> brumlet;
      for (const auto& item : listed.items) {
        // The look-alike carries another Name, so only our entry and its switched-off copy can
        // match.
        if (item.name == "Brumlet") brumlet.emplace_back(item.id, item.enabled);
      }
      std::vector<std::pair<std::string, bool>> expected;
      if (enabled) expected.emplace_back(t.path("config/autostart/brumlet.desktop"), true);
      // A copy behind a linked disabled folder is left alone, so it is still listed as switched
      // off, beside the live entry when there is one.
      if (!c.copy_removed) {
        expected.emplace_back(t.path("config/autostart/.brumlet-disabled/brumlet.desktop"), false);
      }
      EXPECT_EQ(brumlet, expected) << what;
    }
  }
}

// The copy that cannot go stays where Startup Items shows it, and the
// switch is still made.
TEST_F(LaunchAtLogin, ACopyThatCannotGoStaysAndTheSwitchIsStillMade) {
  env.set("APPIMAGE", "/opt/Brumlet.AppImage");
  tree.add({"config/autostart/.brumlet-disabled/brumlet.desktop", Content{"Name=Brumlet\n"}});
  tree.chmod("config", 0777);
  tree.chmod("config/autostart", 0777);
  // Removing a file needs write permission on its folder, so 0555 protects the copy while the open
  // parents still let the entry be written. Root would pass over these modes, hence the
  // unprivileged run.
  tree.chmod("config/autostart/.brumlet-disabled", 0555);
  // On comes before off, so the second round has a live entry to remove.
  for (const bool enabled : {true, false}) {
    auto answer = testing::run_unprivileged([&] {
      auto done = enabled ? enable_launch_at_login() : disable_launch_at_login();
      return done ? std::string("ok") : engine_error_display(done.error());
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "ok");
    EXPECT_EQ(tree.exists("config/autostart/brumlet.desktop"), enabled);
    EXPECT_TRUE(tree.exists("config/autostart/.brumlet-disabled/brumlet.desktop"));
  }
}

}  // namespace
}  // namespace brumlet
