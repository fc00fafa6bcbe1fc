/*
 * Checks where the folder lookups land as the environment changes: home from HOME or the password
 * database, the variables that override it, and the download folder read from a file. The cases
 * that need another user or could hang run through the child helpers and hand back one text, which
 * is compared whole so that a failure shows which lookup differed.
 */
#include "kit/places.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/in_child.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

TEST(HomeFolder, FollowsHomeThenThePasswordDatabase) {
  testing::ScopedEnv env;
  env.set("HOME", "/somewhere/home");
  EXPECT_EQ(home_folder(), "/somewhere/home");
  // Empty and unset must lead to the same password database answer.
  env.set("HOME", "");
  const auto from_db = home_folder();
  ASSERT_TRUE(from_db.has_value());  // root has a home in the password database
  EXPECT_FALSE(from_db->empty());
  env.unset("HOME");
  EXPECT_EQ(home_folder(), from_db);
}

TEST(HomeFolder, NoneForAUserWithoutAPasswordEntry) {
  auto answer = testing::run_unprivileged(
      [] {
        unsetenv("HOME");
        // An absolute XDG_CONFIG_HOME would give a configuration and a data folder even without a
        // home, so it has to go as well as HOME.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("CARGO_HOME");
        // Each lookup that finds something adds its word, so the empty text expected below means
        // that all four gave none.
        std::string out = home_folder() ? "home " : "";
        out += user_config_folder() ? "config " : "";
        out += data_dir() ? "data " : "";
        out += cargo_home() ? "cargo" : "";
        return out;
      },
      testing::Identity::NoPasswordEntry);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "");
}

// Each folder variable counts only as an absolute path; else the home's
// own folder is used.
TEST(Places, FolderVariablesCountOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> value;
    std::string config, cargo, data, user_data;
  };
  // The data folder gets "Brumlet" appended below the configuration folder, while the other
  // columns hold the variable's own path. The relative and empty values must give the same row as
  // the unset one.
  const Case cases[] = {
      {"/xdg", "/xdg", "/xdg", "/xdg/Brumlet", "/xdg"},
      {"relative", "/h/.config", "/h/.cargo", "/h/.config/Brumlet", "/h/.local/share"},
      {"", "/h/.config", "/h/.cargo", "/h/.config/Brumlet", "/h/.local/share"},
      {std::nullopt, "/h/.config", "/h/.cargo", "/h/.config/Brumlet", "/h/.local/share"},
  };
  testing::ScopedEnv env;
  env.set("HOME", "/h");
  for (const auto& c : cases) {
    env.set("XDG_CONFIG_HOME", c.value).set("CARGO_HOME", c.value).set("XDG_DATA_HOME", c.value);
    EXPECT_EQ(user_config_folder(), c.config) << c.value.value_or("(unset)");
    EXPECT_EQ(cargo_home(), c.cargo) << c.value.value_or("(unset)");
    EXPECT_EQ(data_dir(), c.data) << c.value.value_or("(unset)");
    EXPECT_EQ(user_data_folder(), c.user_data) << c.value.value_or("(unset)");
  }
  // The last case left XDG_CONFIG_HOME unset, so the file lands below the home's ".config".
  EXPECT_EQ(data_file("settings.json"), "/h/.config/Brumlet/settings.json");
}

TEST(DownloadFolder, ComesFromUserDirsInTheConfigFolder) {
  testing::TempTree tree{
      {"config/user-dirs.dirs", testing::Content{"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"}},
      {"fifo-config/user-dirs.dirs", testing::Fifo{}},
      {"zero-config/user-dirs.dirs", testing::Symlink{"/dev/zero"}},
  };
  testing::ScopedEnv env;
  env.set("HOME", "/h");
  // A FIFO in place of the file used to stall the junk scan, and /dev/zero
  // to exhaust memory; both now count as no file.
  auto answer = testing::run_in_child([&] {
    std::string out;
    // "missing" is not in the tree, so there is no file to read. Only the first has a usable line,
    // and its $HOME becomes the "/h" set above.
    for (const char* config : {"config", "fifo-config", "zero-config", "missing"}) {
      ::setenv("XDG_CONFIG_HOME", tree.path(config).c_str(), 1);
      out += std::string(config) + ": " + download_folder().value_or("none") + "\n";
    }
    return out;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "config: /h/Fetched\nfifo-config: none\nzero-config: none\nmissing: none\n");
}

}  // namespace
}  // namespace brumlet
