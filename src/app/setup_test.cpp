#include "src/app/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "src/app/app_state.h"
#include "src/settings.h"
#include "testing/fake_host.h"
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

// Saves killed part way leave siblings in the data folder; at start the old
// ones of the program's own files go, and nothing else, nowhere else.
TEST(SetupCore, RemovesOldSiblingsOfItsOwnFilesFromTheDataFolderOnly) {
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(2));
  const auto young = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::minutes(10));
  using testing::Content;
  using testing::TreeEntry;
  testing::TempTree tree{
      TreeEntry{"config/Brumlet/.settings.json.aB3dE9", Content{""}}.age(old),
      TreeEntry{"config/Brumlet/.lifetime.json.Qw12Er", Content{"{"}}.age(old),
      TreeEntry{"config/Brumlet/.session.json.x0x0x0", Content{""}}.age(old),
      TreeEntry{"config/Brumlet/.last-scan.ZZZZZZ", Content{"1"}}.age(old),
      TreeEntry{"config/Brumlet/.settings.json.Young1", Content{""}}.age(young),
      TreeEntry{"config/Brumlet/.notes.txt.aB3dE9", Content{""}}.age(old),
      TreeEntry{"config/Brumlet/lifetime.json", testing::Symlink{"../../elsewhere/lifetime.json"}},
      TreeEntry{"elsewhere/lifetime.json", Content{"{}"}},
      TreeEntry{"elsewhere/.lifetime.json.Qw12Er", Content{""}}.age(old),
      TreeEntry{"config/.settings.json.aB3dE9", Content{""}}.age(old),
  };
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tree.path("config"));
  testing::FakeHost host;
  ASSERT_TRUE(setup_core(host).ok());
  EXPECT_EQ(tree.list(), (std::vector<std::string>{
                             "config/",
                             "config/.settings.json.aB3dE9",
                             "config/Brumlet/",
                             "config/Brumlet/.notes.txt.aB3dE9",
                             "config/Brumlet/.settings.json.Young1",
                             "config/Brumlet/lifetime.json",
                             "elsewhere/",
                             "elsewhere/.lifetime.json.Qw12Er",
                             "elsewhere/lifetime.json",
                         }));
}

}  // namespace
}  // namespace brumlet
