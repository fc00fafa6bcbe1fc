#include "src/app/setup.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brumlet
