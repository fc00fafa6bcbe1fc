/*
 * Tests the settings file both directly and through the get_settings and save_settings commands of
 * a fake host. Every test gets a temporary tree, with the environment pointing the data directory
 * into it. Checks that depend on file permissions run under another identity, and ones that could
 * hang or must race run in child processes. Many tests end by listing the tree, which shows that a
 * save leaves nothing but its target behind.
 */
#include "src/settings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "kit/files.h"
#include "src/app/setup.h"
#include "testing/fake_host.h"
#include "testing/in_child.h"
#include "testing/long_names.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::FakeHost;

// The compact form in the key order of to_json. It is compared byte for byte, so a changed default
// or a moved key has to be changed here too.
constexpr const char* kDefaultsJson =
    R"({"scheduleEnabled":false,"intervalHours":168,"thresholdBytes":2147483648,)"
    R"("launchAtLogin":false,"minimiseToTray":true,"defaultCleanMode":"trash",)"
    R"("telemetryEnabled":true,"autoCheckUpdates":true,"syncActivity":false,"reminders":true})";

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
  }
  std::string file() const { return tree.path("config/Brumlet/settings.json"); }
  void write_file(const std::string& text) {
    tree.add({"config/Brumlet/settings.json", testing::Content{text}});
  }

  testing::TempTree tree;
  testing::ScopedEnv env;
  FakeHost host;
};

// Reading must not create the data folder; only a save does.
TEST_F(SettingsStore, NoFileGivesTheDefaultsAndCreatesNothing) {
  const Answer a = host.invoke("get_settings");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, kDefaultsJson);
  EXPECT_FALSE(tree.exists("config/Brumlet"));
}

// nested(2) is "[[]]": the count is the depth of the arrays.
std::string nested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(SettingsStore, TheFileIsReadAllOrNothing) {
  // Nine of the ten keys, without braces, so that each case can supply, spoil or leave out
  // `reminders` and add more members.
  const std::string good_head =
      R"("scheduleEnabled":true,"intervalHours":5,"thresholdBytes":7,"launchAtLogin":true,)"
      R"("minimiseToTray":false,"defaultCleanMode":"permanent","telemetryEnabled":false,)"
      R"("autoCheckUpdates":false,"syncActivity":true)";
  const std::string good = "{" + good_head + R"(,"reminders":false})";
  // All ten values differ from the defaults, so a record read only in part would equal neither
  // expected value.
  const Settings stored{true, 5, 7, true, false, "permanent", false, false, true, false};
  struct Case {
    std::string text;
    bool reads_stored;  // false: the defaults
  };
  // A single fault anywhere costs the whole file, not just the one key. The array form needs
  // exactly ten values: nine and eleven both fail. The case built with substr turns the first key
  // into "ScheduleEnabled", since names are matched with their case. An invalid byte counts even
  // inside a member that would be skipped. For depth, 1 + 511 levels pass and 1 + 512 do not.
  const Case cases[] = {
      {good, true},
      {"{" + good_head + R"(,"reminders":false,"eleventh":{"x":[1]}})", true},
      {good + " \n\t\n", true},
      {R"([true,5,7,true,false,"permanent",false,false,true,false])", true},
      {"{" + good_head + "}", false},                                           // reminders missing
      {"{" + good_head + R"(,"reminders":false,"syncActivity":true})", false},  // repeated
      {good + " x", false},
      {"", false},
      {" \n ", false},
      {R"([true,5,7,true,false,"permanent",false,false,true])", false},
      {R"([true,5,7,true,false,"permanent",false,false,true,false,1])", false},
      {"{" + good_head.substr(0, 1) + "S" + good_head.substr(2) + R"(,"reminders":false})", false},
      {"{" + good_head + R"(,"reminders":null})", false},
      {"{" + good_head + R"(,"reminders":1})", false},
      {"{" + good_head + R"(,"reminders":"true"})", false},
      {std::string("{\"x\":\"\xFF\",") + good_head + R"(,"reminders":false})", false},
      // nesting: the record is one level, an unknown member may add 511 more
      {"{" + good_head + R"(,"reminders":false,"x":)" + nested(511) + "}", true},
      {"{" + good_head + R"(,"reminders":false,"x":)" + nested(512) + "}", false},
  };
  // The interval must be written as a plain unsigned integer; even 1e3, a whole number by value,
  // is refused. The 17 below is the length of "intervalHours":5 with its quotes.
  for (const char* interval : {"-1", "1.5", "1e3", "\"168\""}) {
    std::string text = good;
    text.replace(text.find("\"intervalHours\":5"), 17,
                 std::string("\"intervalHours\":") + interval);
    write_file(text);
    EXPECT_EQ(load_settings(), Settings{}) << text;
  }
  for (const auto& c : cases) {
    write_file(c.text);
    EXPECT_EQ(load_settings(), c.reads_stored ? stored : Settings{}) << c.text;
  }
}

TEST_F(SettingsStore, ASaveReadsBackAndAppliesItsSwitches) {
  // The switch belongs to the process, so an earlier test may have left it off; it has to be on
  // for the save to show an effect.
  telemetry_enabled_flag().store(true);
  // Written in the order and spacing of to_json so the answer can be compared as text. Interval 0,
  // the largest threshold and an unknown clean mode are all stored as given; the scheduler treats
  // 0 hours as one, but the file keeps 0.
  const std::string saved =
      R"({"scheduleEnabled":true,"intervalHours":0,"thresholdBytes":18446744073709551615,)"
      R"("launchAtLogin":true,"minimiseToTray":false,"defaultCleanMode":"odd \"mode\" é",)"
      R"("telemetryEnabled":false,"autoCheckUpdates":false,"syncActivity":true,"reminders":false})";
  const Answer a = host.invoke("save_settings", R"({"newSettings":)" + saved + "}");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(host.invoke("get_settings").body, saved);
  EXPECT_FALSE(telemetry_enabled_flag().load());
  const auto launches = host.records("set_launch_at_login");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].detail, true);

  EXPECT_EQ(read_whole_file(file(), 16 << 20).value_or(""),
            "{\n  \"scheduleEnabled\": true,\n  \"intervalHours\": 0,\n"
            "  \"thresholdBytes\": 18446744073709551615,\n  \"launchAtLogin\": true,\n"
            "  \"minimiseToTray\": false,\n  \"defaultCleanMode\": \"odd \\\"mode\\\" é\",\n"
            "  \"telemetryEnabled\": false,\n  \"autoCheckUpdates\": false,\n"
            "  \"syncActivity\": true,\n  \"reminders\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("config/Brumlet").c_str(), &st), 0);
  // The save created the folder itself, open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tree.list(), (std::vector<std::string>{"config/", "config/Brumlet/",
                                                   "config/Brumlet/settings.json"}));
}

TEST_F(SettingsStore, ARefusedRecordHasNoEffect) {
  write_file(kDefaultsJson);
  telemetry_enabled_flag().store(true);
  // Asks for launch at login and for analytics off, so acting on any part of a refused record
  // would show in the checks at the end. The cases that add `reminders` cut off the closing brace
  // first, then close both the record and the arguments with two.
  const std::string without_reminders =
      R"({"scheduleEnabled":true,"intervalHours":1,"thresholdBytes":1,"launchAtLogin":true,)"
      R"("minimiseToTray":true,"defaultCleanMode":"trash","telemetryEnabled":false,)"
      R"("autoCheckUpdates":true,"syncActivity":false})";
  struct Case {
    std::string args;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"newSettings":)" + without_reminders + "}", "missing field `reminders`"},
      {R"({"newSettings":)" + without_reminders.substr(0, without_reminders.size() - 1) +
           R"(,"reminders":true,"reminders":false}})",
       "duplicate field `reminders`"},
      {R"({"newSettings":)" + without_reminders.substr(0, without_reminders.size() - 1) +
           R"(,"reminders":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {"{}", "command save_settings missing required key newSettings"},
  };
  for (const auto& c : cases) {
    const Answer a = host.invoke("save_settings", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "invalid args `newSettings` for command `save_settings`: " + c.reason);
  }
  // Refusal comes before any effect: no call to the host, the switch still on, the file unchanged.
  // A failed write is different, as the next test shows.
  EXPECT_TRUE(host.records("set_launch_at_login").empty());
  EXPECT_TRUE(telemetry_enabled_flag().load());
  EXPECT_EQ(read_whole_file(file(), 16 << 20).value_or(""), kDefaultsJson);
}

// Runs as nobody: root could write anywhere.
TEST_F(SettingsStore, AFailedWriteIsAnsweredButTheSwitchesStay) {
  write_file(kDefaultsJson);
  // The folder refuses new entries, so the sibling that a save writes first cannot be made. Its
  // parent is opened up so that it is not the obstacle.
  tree.chmod("config/Brumlet", 0555);
  tree.chmod("config", 0777);
  auto outcome = testing::run_unprivileged([&] {
    FakeHost h;
    telemetry_enabled_flag().store(true);
    std::string args = kDefaultsJson;
    // 23 is the length of "telemetryEnabled":true with its quotes.
    args.replace(args.find("\"telemetryEnabled\":true"), 23, "\"telemetryEnabled\":false");
    const Answer a = h.invoke("save_settings", R"({"newSettings":)" + args + "}");
    return a.body + "|" + std::to_string(h.records("set_launch_at_login").size()) + "|" +
           (telemetry_enabled_flag().load() ? "on" : "off") + "|" + h.invoke("get_settings").body;
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // In order: the error, one call for launch at login, the switch turned off, and the settings
  // still read from the old file. Both switches follow the new record even though it was not
  // stored.
  EXPECT_EQ(*outcome,
            std::string("io error: Permission denied (os error 13)|1|off|") + kDefaultsJson);
}

TEST_F(SettingsStore, WithoutADataDirectoryASaveAnswersNull) {
  // With both variables gone and no password entry to take a home folder from, there is no data
  // directory. The save then counts as done, and a read gives the defaults.
  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  auto outcome = testing::run_unprivileged(
      [&] {
        FakeHost h;
        const Answer a =
            h.invoke("save_settings", std::string(R"({"newSettings":)") + kDefaultsJson + "}");
        return a.body + "|" + h.invoke("get_settings").body;
      },
      testing::Identity::NoPasswordEntry);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, std::string("null|") + kDefaultsJson);
}

TEST_F(SettingsStore, AnUnreadableFileGivesTheDefaults) {
  // A valid record with no default value in it: had the file been readable, the result would
  // differ from the expected text.
  write_file(R"([true,5,7,true,false,"permanent",false,false,true,false])");
  tree.chmod("config/Brumlet/settings.json", 0600);
  auto outcome = testing::run_unprivileged([] { return to_json(load_settings()).dump(); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, kDefaultsJson);
}

// A FIFO in place of the file used to block the first read, so setup never
// returned and no command was answered; a link to /dev/zero ran out of
// memory. Each, and a folder, now reads like a broken file.
TEST_F(SettingsStore, ASpecialFileInItsPlaceReadsLikeABrokenOne) {
  tree.add({"fifo/Brumlet/settings.json", testing::Fifo{}});
  tree.add({"zero/Brumlet/settings.json", testing::Symlink{"/dev/zero"}});
  tree.add({"folder/Brumlet/settings.json", testing::Dir{}});
  for (const char* config : {"fifo", "zero", "folder"}) {
    env.set("XDG_CONFIG_HOME", tree.path(config));
    // Each case has a child of its own, so one that fails is recorded against its folder name and
    // the loop goes on to the next.
    auto answer = testing::run_in_child([] {
      FakeHost h;
      // Setup reads the settings too, so it has to get past the odd file before any command can be
      // answered.
      auto setup = setup_core(h);
      return (setup ? std::string("set up|") : setup.error() + "|") + h.invoke("get_settings").body;
    });
    if (!answer.ok()) {
      ADD_FAILURE() << config << ": " << answer.error();
      continue;
    }
    EXPECT_EQ(*answer, std::string("set up|") + kDefaultsJson) << config;
  }
}

// Concurrent saves used to share one settings.json.tmp: about half of them
// failed, and a reader in between could see the defaults.
TEST_F(SettingsStore, EightProcessesSavingAtOnceAllSucceed) {
  constexpr int kWriters = 8;
  constexpr int kSaves = 40;
  // Gives every save its own number, from 1000 to 1319. The default interval is 168, so a value
  // under 1000 can only mean that a reader fell back to the defaults.
  auto value_of = [](int writer, int save) { return uint64_t(1000 + writer * kSaves + save); };
  // The starting gate. Nothing is ever written to it: children block in read until the last write
  // end is closed, which gives them end of file together. Each child therefore has to close its
  // own copy of the write end first, or it would wait for itself.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // all start together
      for (int i = 0; i < kSaves; ++i) {
        Settings s;
        s.interval_hours = value_of(w, i);
        // _exit skips the exit handlers and the buffered output inherited from the test process.
        // The code says which side failed, save or read.
        if (!save_settings_file(s).ok()) ::_exit(1);
        if (load_settings().interval_hours < 1000) ::_exit(2);  // saw the defaults
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Every child is waited for before the file is examined, so no writer is still at work.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "writer ended with " << status << " (1: a save failed, 2: a read gave the defaults)";
  }
  std::set<uint64_t> written;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kSaves; ++i)
      written.insert(value_of(w, i));
  }
  // Which save comes last is left open, but the file must hold one of them whole.
  EXPECT_EQ(written.count(load_settings().interval_hours), 1u);
  EXPECT_EQ(tree.list(), (std::vector<std::string>{"config/", "config/Brumlet/",
                                                   "config/Brumlet/settings.json"}));
}

// A settings.json linked into a dotfiles folder used to be replaced by a
// plain copy, leaving the dotfiles one stale.
TEST_F(SettingsStore, ASaveThroughALinkKeepsTheLink) {
  tree.add({"dots/brumlet.json", testing::Content{kDefaultsJson}});
  // The link is relative and resolves from config/Brumlet, so two steps up lead to the tree's
  // root.
  tree.add({"config/Brumlet/settings.json", testing::Symlink{"../../dots/brumlet.json"}});
  // An unusual mode, to show that the target keeps its own permissions when its content is
  // replaced.
  tree.chmod("dots/brumlet.json", 0640);
  Settings s;
  s.interval_hours = 5;
  ASSERT_TRUE(save_settings_file(s).ok());
  EXPECT_EQ(std::filesystem::read_symlink(file()), "../../dots/brumlet.json");
  EXPECT_EQ(read_whole_file(tree.path("dots/brumlet.json"), 4096).value_or(""),
            render_settings_file(s));
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("dots/brumlet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(tree.list(),
            (std::vector<std::string>{"config/", "config/Brumlet/", "config/Brumlet/settings.json",
                                      "dots/", "dots/brumlet.json"}));
}

// The marked sibling of a linked target whose name is over 231 bytes long
// cannot carry the whole name; such a save once failed with "File name too
// long" after launch at login had been switched.
TEST(SettingsStoreLinks, ASaveThroughALinkToALongNameReplacesTheTarget) {
  std::string saved = kDefaultsJson;
  // 19 and 16 are the lengths of the pieces replaced, quotes included. The edited text and
  // `expected` must describe the same record.
  saved.replace(saved.find("\"intervalHours\":168"), 19, "\"intervalHours\":5");
  saved.replace(saved.find("\"reminders\":true"), 16, "\"reminders\":false");
  Settings expected;
  expected.interval_hours = 5;
  expected.reminders = false;
  // Where a target has a hop, settings.json links to the hop and the hop to the long name. The
  // save has to land on the final file and leave both links as they were.
  for (const auto& t : testing::long_targets()) {
    testing::TempTree tree;
    testing::ScopedEnv env;
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
    tree.add({"dots/" + t.name, testing::Content{kDefaultsJson}});
    if (!t.hop.empty()) tree.add({"dots/" + t.hop, testing::Symlink{t.name}});
    const std::string link = "../../dots/" + (t.hop.empty() ? t.name : t.hop);
    tree.add({"config/Brumlet/settings.json", testing::Symlink{link}});
    // Taken once the links are in place. An equal list afterwards shows that no sibling remains
    // and that the long name was not shortened.
    const auto before = tree.list();
    FakeHost host;
    const Answer a = host.invoke("save_settings", R"({"newSettings":)" + saved + "}");
    EXPECT_EQ(a.body, "null") << t.label;
    // The count shows the switch was asked for once; the "null" answer above shows the write
    // succeeded as well.
    EXPECT_EQ(host.records("set_launch_at_login").size(), 1u) << t.label;
    EXPECT_EQ(std::filesystem::read_symlink(tree.path("config/Brumlet/settings.json")), link)
        << t.label;
    if (!t.hop.empty()) {
      EXPECT_EQ(std::filesystem::read_symlink(tree.path("dots/" + t.hop)), t.name) << t.label;
    }
    EXPECT_EQ(read_whole_file(tree.path("dots/" + t.name), 4096).value_or(""),
              render_settings_file(expected))
        << t.label;
    EXPECT_EQ(tree.list(), before) << t.label;
  }
}

// Runs as nobody: root could write into the read-only dotfiles folder.
TEST_F(SettingsStore, ALinkedFileInAFolderThatCannotBeWrittenStaysAsItWas) {
  tree.add({"dots/brumlet.json", testing::Content{kDefaultsJson}});
  tree.add({"config/Brumlet/settings.json", testing::Symlink{"../../dots/brumlet.json"}});
  // The file and the folder holding the link can both be written; only the target's folder
  // refuses. The save must fail there, which shows that it makes its sibling next to the target
  // and does not fall back to writing in place.
  tree.chmod("dots/brumlet.json", 0666);
  tree.chmod("config/Brumlet", 0777);
  tree.chmod("dots", 0555);
  std::string args = kDefaultsJson;
  args.replace(args.find("\"intervalHours\":168"), 19, "\"intervalHours\":5");
  auto outcome = testing::run_unprivileged([&] {
    FakeHost h;
    return h.invoke("save_settings", R"({"newSettings":)" + args + "}").body;
  });
  // Restored before the first ASSERT, which could otherwise leave the test with the folder still
  // read-only.
  tree.chmod("dots", 0755);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "io error: Permission denied (os error 13)");
  EXPECT_EQ(std::filesystem::read_symlink(file()), "../../dots/brumlet.json");
  EXPECT_EQ(read_whole_file(tree.path("dots/brumlet.json"), 4096).value_or(""), kDefaultsJson);
  EXPECT_EQ(tree.list(),
            (std::vector<std::string>{"config/", "config/Brumlet/", "config/Brumlet/settings.json",
                                      "dots/", "dots/brumlet.json"}));
}

// A failed save used to leave settings.json.tmp behind.
TEST_F(SettingsStore, AFailedSaveLeavesNoSibling) {
  // A folder with something in it stands where the file should go. A file cannot be renamed over a
  // folder, not even by root, so this save fails whoever runs the tests.
  tree.add({"config/Brumlet/settings.json/keep", testing::Content{"k"}});
  const auto before = tree.list();
  EXPECT_FALSE(save_settings_file(Settings{}).ok());
  EXPECT_EQ(tree.list(), before);
}

}  // namespace
}  // namespace brumlet
