/*
 * Runs the uninstaller, startup-item and explanation commands and the uninstall preparation
 * against a temporary home folder, then checks both the answers and the files left behind.
 * Commands go through the fake host, which records what would have been opened or switched. The
 * preparation is called sometimes as a command, to check its JSON, and sometimes directly, to
 * check its record. Setup wires the real local sign-out into a process-wide slot, several tests
 * replace it with a stub, and teardown empties it.
 */
#include "src/commands/app_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/app/setup.h"
#include "src/runtime.h"
#include "testing/fake_host.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using testing::FakeHost;
using testing::Symlink;
using testing::TempTree;

// Written out in full instead of built from kFinishHint, so that a change to the wording shows up
// as a failing test.
constexpr const char* kHintJson =
    R"("finishHint":"Quit Brumlet, then remove the package with your package manager, or delete )"
    R"(the AppImage.")";

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.path("home"));
    // Without XDG_CONFIG_HOME the configuration folder is .config below HOME, which is where the
    // tests plant their files.
    env.unset("XDG_CONFIG_HOME").set("BRUMLET_TEST_SECRET_STORE", "none");
    ASSERT_TRUE(setup_core(host).ok());
  }
  void TearDown() override {
    // Some tests store a lambda that refers to their own local variables, so it must not stay in
    // the slot after the test.
    set_local_sign_out(nullptr);
    Runtime::shared().wait_idle();
  }
  // Absolute path of something below the temporary home, in the form the commands take and answer.
  std::string at(const std::string& relative) const { return tree.path("home/" + relative); }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& r : host.records("open_target"))
      out.push_back(r.detail.get<std::string>());
    return out;
  }

  TempTree tree{{"home/.config", Dir{}}};
  testing::ScopedEnv env;
  FakeHost host;
};

TEST_F(AppCommands, ApplicationCommandsAnswerAsOnLinux) {
  const Answer list = host.invoke("list_apps");
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.body,
            R"({"apps":[],"supported":false,"note":"On Linux, applications are managed by your )"
            R"(distribution's package manager."})");

  // The loop below names the real temporary home as its target, so any removal would show up as a
  // difference in this listing.
  const auto before = tree.list();
  for (const char* mode : {"trash", "permanent", "other"}) {
    const Answer a =
        host.invoke("remove_app_admin", std::string(R"({"path":")") + at("") +
                                            R"(","name":"x","mode":")" + mode + R"("})");
    EXPECT_FALSE(a.ok) << mode;
    EXPECT_EQ(a.body, "Administrator removal is only needed, and only available, on macOS.");
  }
  EXPECT_EQ(tree.list(), before);
  // Without a mode the call fails on its arguments, before the answer about macOS can come.
  EXPECT_EQ(host.invoke("remove_app_admin", R"({"path":"/x","name":"x"})").body,
            "invalid args `mode` for command `remove_app_admin`: command remove_app_admin missing "
            "required key mode");
}

TEST_F(AppCommands, UninstallerTextGoesWholeToTheOpenerAsOneTarget) {
  // Quotes, a semicolon and a tilde would each mean something to a shell. One recorded target with
  // the identical text shows that nothing split or expanded it.
  const std::string text = "/opt/app/uninstall --purge \"my files\"; rm -rf ~";
  const Answer a = host.invoke("run_uninstaller", ordered_json{{"command", text}}.dump());
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(opened(), std::vector<std::string>{text});

  // The opener would read these as its own options, or as nothing.
  for (const char* refused : {"", "-", "--help", "-x /opt/app"}) {
    const Answer r = host.invoke("run_uninstaller", ordered_json{{"command", refused}}.dump());
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.body, "invalid uninstall command") << refused;
  }
  // Still only the first text: the refused ones were turned away before the opener.
  EXPECT_EQ(opened().size(), 1u);

  host.fail_open_target("no handler for this target");
  const Answer failed = host.invoke("run_uninstaller", R"({"command":"uninstall-app"})");
  EXPECT_FALSE(failed.ok);
  // The opener's own message is the answer, with nothing added.
  EXPECT_EQ(failed.body, "no handler for this target");
}

TEST_F(AppCommands, ExplanationSourceOpensTheEntrysAddress) {
  const Answer a = host.invoke("open_explanation_source", R"({"id":"file-dmg"})");
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_EQ(opened(),
            std::vector<std::string>{"https://support.apple.com/guide/mac-help/welcome/mac"});

  const Answer unknown = host.invoke("open_explanation_source", R"({"id":"file-nope"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.body, "Unknown explanation.");
  // The unknown id opened nothing; the one record is from the known entry.
  EXPECT_EQ(opened().size(), 1u);

  host.fail_open_target("could not start xdg-open: No such file or directory (os error 2)");
  EXPECT_EQ(host.invoke("open_explanation_source", R"({"id":"file-dmg"})").body,
            "could not start xdg-open: No such file or directory (os error 2)");
}

TEST_F(AppCommands, StartupCommandsGoThroughTheEngine) {
  // There is no Exec line, which is why the list further down shows an empty command.
  tree.add({"home/.config/autostart/b.desktop", Content{"Name=Beta\n"}});
  // An entry's id is the full path of its file.
  const std::string id = at(".config/autostart/b.desktop");
  const Answer off =
      host.invoke("set_startup_enabled", ordered_json{{"id", id}, {"enabled", false}}.dump());
  EXPECT_EQ(off.body, "null");
  // Switching off moves the file into a hidden folder beside it, and from then on the list gives
  // the new path.
  EXPECT_TRUE(tree.exists("home/.config/autostart/.brumlet-disabled/b.desktop"));

  const Answer list = host.invoke("list_startup_items");
  ASSERT_TRUE(list.ok);
  // Searches for this one entry, so whatever else the list holds does not matter.
  EXPECT_NE(list.body.find(R"("name":"Beta","path":")" +
                           at(".config/autostart/.brumlet-disabled/b.desktop") +
                           R"(","source":"Autostart","command":"","enabled":false)"),
            std::string::npos)
      << list.body;

  // A path in the system-wide folder is refused by its location alone; no such file has to exist.
  const std::string system = "/etc/xdg/autostart/x.desktop";
  EXPECT_EQ(
      host.invoke("set_startup_enabled", ordered_json{{"id", system}, {"enabled", false}}.dump())
          .body,
      "path outside allowed scope: " + system);
}

// ---- uninstall preparation ----

TEST_F(AppCommands, PreparationRestoresEntriesAndRemovesExactlyTheDataFolder) {
  // Already enabled, so it stays where it is and its name is missing from the restored list.
  tree.add({"home/.config/autostart/on.desktop", Content{"Name=Mid\n"}});
  // File name and display name sort differently on purpose. The answer is alpha, then Beta: by
  // file name a.desktop would come first, and by raw bytes the capital B would.
  tree.add({"home/.config/autostart/.brumlet-disabled/z.desktop", Content{"Name=alpha\n"}});
  tree.add({"home/.config/autostart/.brumlet-disabled/a.desktop", Content{"Name=Beta\n"}});
  tree.add({"home/.config/Brumlet/settings.json", Content{"{}"}});
  tree.add({"home/.config/Brumlet/session.json", Content{"{}"}});
  tree.add({"home/.config/Brumlet/logs/brumlet.log", Content{"x"}});
  // Three steps up from logs lead through Brumlet and .config to home, so the link points at
  // home/kept. Its target must survive the removal.
  tree.add({"home/.config/Brumlet/logs/outside", Symlink{"../../../kept"}});
  tree.add({"home/kept/target", Content{"t"}});
  // Shares the beginning of the data folder's name, to show that only the exact name is removed.
  tree.add({"home/.config/Brumlet-other/file", Content{"s"}});

  bool data_there_at_sign_out = false;
  // Notes whether the session file still exists when the sign-out runs, which proves that the data
  // folder is removed afterwards.
  set_local_sign_out([&] {
    data_there_at_sign_out = tree.exists("home/.config/Brumlet/session.json");
    return true;
  });
  const Answer a = host.invoke("prepare_uninstall");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body,
            std::string(R"({"restoredStartupItems":["alpha","Beta"],"settingsRemoved":true,)") +
                R"("signedOut":true,)" + kHintJson + "}");
  EXPECT_TRUE(data_there_at_sign_out);
  EXPECT_TRUE(tree.exists("home/.config/autostart/z.desktop"));
  EXPECT_TRUE(tree.exists("home/.config/autostart/a.desktop"));
  EXPECT_TRUE(tree.exists("home/.config/autostart/on.desktop"));
  // Both entries moved out, so the folder was empty and rmdir could take it.
  EXPECT_FALSE(tree.exists("home/.config/autostart/.brumlet-disabled"));
  EXPECT_FALSE(tree.exists("home/.config/Brumlet"));
  EXPECT_TRUE(tree.exists("home/kept/target"));
  EXPECT_TRUE(tree.exists("home/.config/Brumlet-other/file"));
  const auto launches = host.records("set_launch_at_login");
  // Starting at login is switched off exactly once.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].detail, false);

  // Nothing left: the second run answers the empty record.
  const Answer again = host.invoke("prepare_uninstall");
  // A missing data folder counts as removed, and signedOut repeats what the stub returns.
  EXPECT_EQ(again.body, std::string(R"({"restoredStartupItems":[],"settingsRemoved":true,)") +
                            R"("signedOut":true,)" + kHintJson + "}");
}

TEST_F(AppCommands, AnEntryThatCannotComeBackKeepsItsDisabledFolder) {
  tree.add({"home/.config/autostart/.brumlet-disabled/c.desktop", Content{"Name=C\n"}});
  tree.add({"home/.config/autostart/.brumlet-disabled/d.desktop", Content{"Name=D\n"}});
  // A folder with the entry's own name and something in it blocks the move, so c.desktop cannot
  // return.
  tree.add({"home/.config/autostart/c.desktop/blocker", Content{"x"}});  // a folder in the way
  const UninstallPreparation p = run_uninstall_preparation(host);
  // The failure on C does not keep D from coming back.
  EXPECT_EQ(p.restored_startup_items, std::vector<std::string>{"D"});
  // The entry left inside makes rmdir refuse, so the user's file is not lost.
  EXPECT_TRUE(tree.exists("home/.config/autostart/.brumlet-disabled/c.desktop"));
  EXPECT_TRUE(p.settings_removed);  // no data folder at all
}

TEST_F(AppCommands, PreparationWorksInALinkedAutostartFolder) {
  tree.add({"dotfiles/autostart/.brumlet-disabled/a.desktop", Content{"Name=A\n"}});
  // Relative to .config, two steps up reach the tree's root, so the link leads to
  // dotfiles/autostart outside the home.
  tree.add({"home/.config/autostart", Symlink{"../../dotfiles/autostart"}});
  const UninstallPreparation p = run_uninstall_preparation(host);
  EXPECT_EQ(p.restored_startup_items, std::vector<std::string>{"A"});
  EXPECT_TRUE(tree.exists("dotfiles/autostart/a.desktop"));
  EXPECT_FALSE(tree.exists("dotfiles/autostart/.brumlet-disabled"));
  // Only the hidden folder behind the link goes; the link itself stays.
  EXPECT_TRUE(tree.exists("home/.config/autostart"));
}

// Signed out only when no token stays readable; without a session store
// nothing can vouch for it.
TEST_F(AppCommands, SignedOutOnlyWhenNoTokenStaysReadable) {
  // The fallback file, which is where the token is kept while secure storage is off.
  tree.add({"home/.config/Brumlet/session.token", Content{"rt"}});
  EXPECT_TRUE(run_uninstall_preparation(host).signed_out);  // as setup wired it
  EXPECT_FALSE(tree.exists("home/.config/Brumlet/session.token"));
  set_local_sign_out([] { return false; });  // a token still readable afterwards
  EXPECT_FALSE(run_uninstall_preparation(host).signed_out);
  set_local_sign_out(nullptr);
  // With an empty slot the answer is false, although no token is left by now.
  EXPECT_FALSE(run_uninstall_preparation(host).signed_out);
}

// Takes the data folder through its possible forms in turn: a link, a plain file, nothing, and a
// real folder below a linked parent. Each step clears the place for the next one.
TEST_F(AppCommands, DataFolderShapes) {
  // A link goes as a link; its target stays.
  tree.add({"home/elsewhere/settings.json", Content{"{}"}});
  // Relative to .config, this leads to home/elsewhere.
  tree.add({"home/.config/Brumlet", Symlink{"../elsewhere"}});
  EXPECT_TRUE(remove_data_folder());
  EXPECT_FALSE(tree.exists("home/.config/Brumlet"));
  EXPECT_TRUE(tree.exists("home/elsewhere/settings.json"));

  // A file where the folder should be is left alone.
  tree.add({"home/.config/Brumlet", Content{"not a folder"}});
  EXPECT_FALSE(remove_data_folder());
  EXPECT_TRUE(tree.exists("home/.config/Brumlet"));
  // The refused file is still there and has to go by hand before the case of nothing at all.
  ASSERT_EQ(::unlink(at(".config/Brumlet").c_str()), 0);

  EXPECT_TRUE(remove_data_folder());  // nothing there

  // A configuration folder that is itself a link is followed to find it.
  ASSERT_EQ(::rmdir(at(".config").c_str()), 0);
  tree.add({"home/dot/config/Brumlet/settings.json", Content{"{}"}});
  tree.add({"home/.config", Symlink{"dot/config"}});
  // Links are followed in the parent part of the path and not in the last name, so the folder
  // behind the linked .config is found and removed.
  EXPECT_TRUE(remove_data_folder());
  EXPECT_FALSE(tree.exists("home/dot/config/Brumlet"));
  // The removal stops at the data folder; the folder that held it stays.
  EXPECT_TRUE(tree.exists("home/dot/config"));
}

TEST_F(AppCommands, AFileThatCannotGoLeavesSettingsRemovedFalseAndTheRestDone) {
  tree.add({"home/.config/autostart/.brumlet-disabled/a.desktop", Content{"Name=A\n"}});
  tree.add({"home/.config/Brumlet/settings.json", Content{"{}"}});
  // Will be stuck: deleting a file takes write permission on the folder that holds it, and locked
  // loses that below.
  tree.add({"home/.config/Brumlet/locked/held", Content{"h"}});
  for (const char* open : {"home/.config/autostart", "home/.config/autostart/.brumlet-disabled",
                           "home/.config", "home/.config/Brumlet"}) {
    // The preparation runs without privileges, so the folders it must change are opened to
    // everyone. That leaves locked as the only obstacle.
    tree.chmod(open, 0777);
  }
  tree.chmod("home/.config/Brumlet/locked", 0555);
  set_local_sign_out([] { return true; });
  // Permission bits do not hold root back, so a test run as root would delete the held file unless
  // it gave up its privileges here.
  auto answer =
      testing::run_unprivileged([&] { return to_json(run_uninstall_preparation(host)).dump(); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The startup entry and the sign-out are done all the same; only settingsRemoved reports the
  // failure.
  EXPECT_EQ(*answer, std::string(R"({"restoredStartupItems":["A"],"settingsRemoved":false,)") +
                         R"("signedOut":true,)" + kHintJson + "}");
  EXPECT_TRUE(tree.exists("home/.config/Brumlet/locked/held"));
  // The removal goes on past what it cannot delete, so the settings file is gone although its
  // folder remains.
  EXPECT_FALSE(tree.exists("home/.config/Brumlet/settings.json"));
}

}  // namespace
}  // namespace brumlet
