#include "src/app/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "kit/files.h"
#include "src/app/app_state.h"
#include "src/settings.h"
#include "testing/fake_host.h"
#include "testing/long_names.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

TEST(ClientId, IsThirtyTwoLowerHexDigitsDrawnAnew) {
  const auto a = draw_client_id();
  const auto b = draw_client_id();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(SetupCore, RegistersOneStateAndTakesTheAnalyticsSwitchFromTheFile) {
  testing::TempTree tree{
      {"config/Brumlet/settings.json",
       testing::Content{R"([false,1,1,false,true,"trash",false,true,false,true])"}}};
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  telemetry_enabled_flag().store(true);
  testing::FakeHost host;
  ASSERT_TRUE(setup_core(host).ok());
  EXPECT_FALSE(telemetry_enabled_flag().load());
  const auto first = host.registered_state();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->cancel->load());
  ASSERT_TRUE(first->telemetry.get().has_value());
  EXPECT_EQ(first->telemetry.get()->client_id.size(), 32u);
  EXPECT_EQ(first->duplicates_root.get(), std::nullopt);

  ASSERT_TRUE(setup_core(host).ok());
  EXPECT_EQ(host.registered_state(), first);  // the first one stays
}

// The data folder's tidying table, with lifetime.json linked to `life`
// and settings.json linked through a second link.
void expect_only_old_marked_siblings_removed(const std::string& life) {
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(2));
  const auto young = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::minutes(10));
  using testing::Content;
  using testing::TreeEntry;
  const std::string data = "config/Brumlet/";
  const auto marked = [](std::string_view name) { return sibling_prefix(name); };
  // Long, and not the start of `life`: its cut siblings are another file's.
  const std::string other = std::string(240, 'o');
  std::string twin = life;
  twin.back() = twin.back() == 'Z' ? 'Y' : 'Z';
  struct Case {
    TreeEntry entry;
    bool removed;
  };
  const Case cases[] = {
      {TreeEntry{data + ".settings.json.backup", Content{""}}.age(old), false},
      {TreeEntry{data + ".lifetime.json.before", Content{""}}.age(old), false},
      {TreeEntry{data + ".session.json.broken", Content{""}}.age(old), false},
      {TreeEntry{data + ".device-id.orig12", Content{""}}.age(old), false},
      {TreeEntry{data + marked("settings.json") + "aB3dE9", Content{""}}.age(old), true},
      {TreeEntry{data + marked("session.json") + "x0x0x0", Content{""}}.age(old), true},
      {TreeEntry{data + marked("last-scan") + "ZZZZZZ", Content{"1"}}.age(old), true},
      {TreeEntry{data + marked("settings.json") + "Young1", Content{""}}.age(young), false},
      {TreeEntry{data + marked("notes.txt") + "aB3dE9", Content{""}}.age(old), false},
      {TreeEntry{data + marked("session.json") + "Link01", testing::Symlink{"../../a-file"}}.age(
           old),
       false},
      {TreeEntry{data + marked("last-scan") + "Dir001", testing::Dir{}}.age(old), false},
      {TreeEntry{data + marked("device-id") + "Fifo01", testing::Fifo{}}.age(old), false},
      {TreeEntry{"config/" + marked("settings.json") + "aB3dE9", Content{""}}.age(old), false},
      // lifetime.json links to elsewhere/LIFE; settings.json, through a
      // second link, to final/settings.json.
      {TreeEntry{data + "lifetime.json", testing::Symlink{"../../elsewhere/" + life}}, false},
      {TreeEntry{"elsewhere/" + life, Content{"{}"}}, false},
      {TreeEntry{"elsewhere/" + marked(life) + "Qw12Er", Content{""}}.age(old), true},
      {TreeEntry{"elsewhere/" + marked(life) + "Young1", Content{""}}.age(young), false},
      {TreeEntry{"elsewhere/" + marked("lifetime.json") + "Qw12Er", Content{""}}.age(old), false},
      {TreeEntry{"elsewhere/" + marked(other) + "Qw12Er", Content{""}}.age(old), false},
      // A long name that differs from LIFE only where both are cut: its
      // save in progress stays.
      {TreeEntry{"elsewhere/" + twin, Content{"{}"}}, false},
      {TreeEntry{"elsewhere/" + marked(twin) + "Twin01", Content{""}}.age(young), false},
      {TreeEntry{data + "settings.json", testing::Symlink{"../../hop"}}, false},
      {TreeEntry{"hop", testing::Symlink{"final/settings.json"}}, false},
      {TreeEntry{"final/settings.json", Content{"[]"}}, false},
      {TreeEntry{"final/" + marked("settings.json") + "Ab3xY9", Content{""}}.age(old), true},
      {TreeEntry{"final/" + marked("hop") + "Ab3xY9", Content{""}}.age(old), false},
      {TreeEntry{"a-file", Content{""}}.age(old), false},
  };
  testing::TempTree tree;
  for (const Case& c : cases)
    tree.add(c.entry);
  std::vector<std::string> expected = tree.list();
  for (const Case& c : cases) {
    if (c.removed) std::erase(expected, c.entry.path);
  }
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  testing::FakeHost host;
  ASSERT_TRUE(setup_core(host).ok());
  EXPECT_EQ(tree.list(), expected);
}

// Saves killed part way leave marked siblings in the data folder, or beside
// the final target of a linked settings.json or lifetime.json; at start the
// old ones go, and nothing else. Names a person gives, such as
// ".settings.json.backup", were once taken too. A target's name over 231
// bytes is cut in its siblings' names; the tidying takes those too.
TEST(SetupCore, RemovesOnlyOldMarkedSiblingsOfItsOwnFiles) {
  std::vector<std::string> lives = {"my-life.json"};
  for (const auto& t : testing::long_targets()) {
    if (t.hop.empty()) lives.push_back(t.name);
  }
  for (const std::string& life : lives)
    expect_only_old_marked_siblings_removed(life);
}

}  // namespace
}  // namespace brumlet
