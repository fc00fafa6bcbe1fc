/*
 * Runs the start-up, tray and close code against a FakeHost and compares what the host recorded
 * with the calls expected. A test that touches settings points XDG_CONFIG_HOME at a temporary tree
 * first, so the code under test finds its folder there. The menu and close tests are tables: each
 * row gives the input and the outcome, and calls() boils the records down to short strings that
 * can be compared in one step.
 */
#include "src/app/window_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/files.h"
#include "src/app/setup.h"
#include "testing/fake_host.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeHost;

// Keeps window actions, emits and exits in the order they were recorded and leaves out other
// records, such as make_tray, so a test may make its tray first. An emit of null becomes "emit
// tray-scan-requested null".
std::vector<std::string> calls(const FakeHost& host) {
  std::vector<std::string> out;
  for (const auto& r : host.records()) {
    if (r.what == "window") out.push_back("window " + r.detail.get<std::string>());
    if (r.what == "emit") out.push_back("emit " + r.name + " " + r.detail.dump());
    if (r.what == "exit_app") out.push_back("exit " + r.detail.dump());
  }
  return out;
}

TEST(SetupApp, RegistersTheStateThenMakesTheTrayThenStartsTheScheduler) {
  testing::TempTree tree;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  FakeHost host;
  int started = 0;
  std::vector<std::string> seen_at_start;
  ASSERT_TRUE(setup_app(host, [&](Host& h) {
                ++started;
                EXPECT_EQ(&h, &host);
                // The names are copied inside the callback, so the list holds only what happened
                // before the scheduler's start.
                for (const auto& r : host.records())
                  seen_at_start.push_back(r.what);
              }).ok());
  EXPECT_EQ(started, 1);
  // The tray was the last thing made before the scheduler started.
  ASSERT_FALSE(seen_at_start.empty());
  EXPECT_EQ(seen_at_start.back(), "make_tray");
  const auto trays = host.records("make_tray");
  ASSERT_EQ(trays.size(), 1u);
  // stateRegistered is part of the expected record: the state has to be with the host by the time
  // the tray is made.
  EXPECT_EQ(trays[0].detail, ordered_json::parse(R"({"id":"main","title":"Brumlet","menu":[
      {"id":"open","text":"Open Brumlet"},{"id":"scan","text":"Scan now"},
      {"id":"","text":""},{"id":"quit","text":"Quit Brumlet"}],"stateRegistered":true})"));
}

// The exception a failed thread start throws must come back as an error Result; it must not escape
// setup_app.
TEST(SetupApp, ASchedulerThatCannotStartIsFatal) {
  testing::TempTree tree;
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  FakeHost host;
  auto done = setup_app(host, [](Host&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "failed to spawn thread");
}

struct MenuCase {
  std::string entry;
  bool has_window;
  std::vector<std::string> calls;
};

class TrayMenu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(TrayMenu, DoesWhatTheEntrySays) {
  const auto& c = GetParam();
  FakeHost host;
  host.set_has_main_window(c.has_window);
  // The tray comes first because the click reaches on_tray_menu_event through the callback in its
  // spec.
  ASSERT_TRUE(host.make_tray(tray_spec(host)).ok());
  host.click_tray(c.entry);
  EXPECT_EQ(calls(host), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TrayMenu,
    ::testing::Values(MenuCase{"open", true, {"window show", "window unminimise", "window focus"}},
                      MenuCase{"scan",
                               true,
                               {"window show", "window unminimise", "window focus",
                                "emit tray-scan-requested null"}},
                      // Without the window the event still goes out.
                      MenuCase{"scan", false, {"emit tray-scan-requested null"}},
                      MenuCase{"open", false, {}}, MenuCase{"quit", true, {"exit 0"}},
                      MenuCase{"other", true, {}}, MenuCase{"", true, {}}));

TEST(ShowMainWindow, EveryStepRunsWhenTheOneBeforeFailed) {
  FakeHost host;
  host.fail_window_actions("the window system said no");
  show_main_window(host);
  EXPECT_EQ(calls(host),
            (std::vector<std::string>{"window show", "window unminimise", "window focus"}));
}

struct CloseCase {
  std::string name;
  std::optional<std::string> settings;  // none: no file
  bool tray_shown;
  CloseAnswer answer;
};

class Close : public ::testing::TestWithParam<CloseCase> {};

TEST_P(Close, ReadsTheSettingsAtTheRequest) {
  const auto& c = GetParam();
  testing::TempTree tree{{"config/Brumlet", testing::Dir{}}};
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  // With no text given, the folder exists but the file does not.
  if (c.settings) {
    ASSERT_TRUE(replace_file(tree.path("config/Brumlet/settings.json"), *c.settings, 0644).ok());
  }
  FakeHost host;
  ASSERT_TRUE(host.make_tray(tray_spec(host)).ok());
  host.set_tray_shown(c.tray_shown);
  EXPECT_EQ(on_close_requested(host), c.answer);
  // A kept window needs exactly one call, the hide; a closing one needs none, so a hide before an
  // answer of Close fails too.
  const auto hid = calls(host) == std::vector<std::string>{"window hide"};
  EXPECT_EQ(hid, c.answer == CloseAnswer::KeepOpen);
  EXPECT_EQ(calls(host).empty(), c.answer == CloseAnswer::Close);
}

// The two differ only in the fifth value, the minimise-to-tray switch.
constexpr const char* kTrayOn = R"([false,168,1,false,true,"trash",true,true,false,true])";
constexpr const char* kTrayOff = R"([false,168,1,false,false,"trash",true,true,false,true])";

// A missing file and one cut off inside "fal" both count as minimise to tray switched on, so with
// a tray shown the window is kept.
INSTANTIATE_TEST_SUITE_P(
    Requests, Close,
    ::testing::Values(CloseCase{"missing", std::nullopt, true, CloseAnswer::KeepOpen},
                      CloseCase{"broken", "{\"minimiseToTray\": fal", true, CloseAnswer::KeepOpen},
                      CloseCase{"on", kTrayOn, true, CloseAnswer::KeepOpen},
                      CloseCase{"off", kTrayOff, true, CloseAnswer::Close},
                      // Hidden with nothing to bring it back: the program ends.
                      CloseCase{"on_without_tray", kTrayOn, false, CloseAnswer::Close},
                      CloseCase{"missing_without_tray", std::nullopt, false, CloseAnswer::Close}),
    [](const auto& info) { return info.param.name; });

// On, off, on: on_close_requested must follow each save, which a value remembered from the first
// request would not do.
TEST(Close, ASaveBetweenTwoRequestsAppliesToTheSecond) {
  testing::TempTree tree{{"config/Brumlet", testing::Dir{}}};
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  const auto file = tree.path("config/Brumlet/settings.json");
  FakeHost host;
  ASSERT_TRUE(host.make_tray(tray_spec(host)).ok());
  ASSERT_TRUE(replace_file(file, kTrayOn, 0644).ok());
  EXPECT_EQ(on_close_requested(host), CloseAnswer::KeepOpen);
  ASSERT_TRUE(replace_file(file, kTrayOff, 0644).ok());
  EXPECT_EQ(on_close_requested(host), CloseAnswer::Close);
  ASSERT_TRUE(replace_file(file, kTrayOn, 0644).ok());
  EXPECT_EQ(on_close_requested(host), CloseAnswer::KeepOpen);
}

}  // namespace
}  // namespace brumlet
