#include "src/autostart.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "kit/files.h"
#include "testing/fake_host.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

TEST(DesktopExecValue, QuotesAndEscapesThePath) {
  struct Case {
    const char* program;
    const char* exec;
  };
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
  for (const char* bad : {"/opt/a\nb", "/opt/a\rb", "/opt/a\tb"})
    EXPECT_FALSE(desktop_exec_value(bad).ok()) << bad;
}

class LaunchAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.path("home"));
    env.set("XDG_CONFIG_HOME", tree.path("config"));
  }
  testing::TempTree tree;
  testing::ScopedEnv env;
};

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
  env.set("APPIMAGE", "/opt/My \"Brumlet\" $HOME 100%/Brumlet.AppImage");
  ASSERT_TRUE(enable_launch_at_login().ok());
  const std::string path = tree.path("config/autostart/brumlet.desktop");
  EXPECT_EQ(read_whole_file(path, 16 << 20).value_or(""),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Brumlet\n"
            "Comment=Start Brumlet at login\n"
            "Exec=\"/opt/My \\\\\"Brumlet\\\\\" \\\\$HOME 100%%/Brumlet.AppImage\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(validate(path), 0);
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
  const std::string exe(self, static_cast<size_t>(n));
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
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace brumlet
