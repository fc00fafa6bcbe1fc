/*
 * Tests the buckets and the JSON body as plain functions, then sends real requests to a fake
 * collector on this machine. The TelemetrySend fixture points the environment at temporary files
 * and fake services, and its collected() waits for the background work before it reads what
 * arrived. The last two tests start the app core against a fake host, to check that the start
 * event, the saved setting and later events share one client and one switch.
 */
#include "src/telemetry.h"

#include <gtest/gtest.h>

#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/runtime.h"
#include "src/settings.h"
#include "testing/fake_host.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeServices;
using testing::ScopedEnv;

constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";

// The sizes probe each limit from both sides, for example 5368709119 and 5368709120 around 5 *
// 2^30, so a "<" turned into "<=" fails here. UINT64_MAX shows that the top buckets have no upper
// end.
TEST(TelemetryBuckets, SizesInBinaryUnitsAndCounts) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "none"},
      {1, "under_100mb"},
      {104857599, "under_100mb"},
      {104857600, "100mb_to_1gb"},
      {1073741823, "100mb_to_1gb"},
      {1073741824, "1gb_to_5gb"},
      {5368709119, "1gb_to_5gb"},
      {5368709120, "5gb_to_20gb"},
      {21474836479, "5gb_to_20gb"},
      {21474836480, "over_20gb"},
      {UINT64_MAX, "over_20gb"},
  };
  for (const auto& [bytes, bucket] : sizes)
    EXPECT_EQ(size_bucket(bytes), bucket) << bytes;
  const std::pair<uint64_t, const char*> counts[] = {
      {0, "none"},         {1, "1_to_9"},       {9, "1_to_9"},
      {10, "10_to_99"},    {99, "10_to_99"},    {100, "100_to_999"},
      {999, "100_to_999"}, {1000, "1000_plus"}, {UINT64_MAX, "1000_plus"},
  };
  for (const auto& [count, bucket] : counts)
    EXPECT_EQ(count_bucket(count), bucket) << count;
}

TEST(TelemetryPayload, KeysSortedAndTheSendersParametersWin) {
  // Nothing is sent here, so a default HttpClient is enough.
  const TelemetryClient client{HttpClient(), kClientId};
  // The caller's "page" and "9" must give way to the sender's values. The keys come out sorted
  // because nlohmann::json keeps objects in a std::map. The expected text holds the version
  // literally, so it has to change along with BRUMLET_VERSION.
  EXPECT_EQ(
      analytics_payload(client, "clean_completed",
                        {{"scope", "largeFiles"},
                         {"mode", "trash"},
                         {"freed_bucket", "none"},
                         {"items_bucket", "none"},
                         {"had_failures", false},
                         {"source", "page"},
                         {"app_version", "9"}}),
      R"({"client_id":"0123456789abcdef0123456789abcdef","events":[{"name":"clean_completed",)"
      R"("params":{"app_version":"0.1.27","freed_bucket":"none","had_failures":false,)"
      R"("items_bucket":"none","mode":"trash","scope":"largeFiles","source":"desktop_app"}}],)"
      R"("non_personalized_ads":true})");
}

class TelemetrySend : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", tree_.root()).set("BRUMLET_TEST_SECRET_STORE", "none");
    fakes_.point_at(env_);
    // The flag is shared by the whole process, so it is set before each test and put back
    // afterwards; a test that ends with it off would otherwise silence the next one.
    telemetry_enabled_flag().store(true);
  }
  void TearDown() override { telemetry_enabled_flag().store(true); }
  std::vector<testing::RecordedRequest> collected() {
    // Sending is asynchronous. Without this wait a test that expects no request could pass merely
    // because the request had not arrived yet.
    Runtime::shared().wait_idle();
    return fakes_.analytics.requests();
  }

  testing::TempTree tree_;
  FakeServices fakes_;
  // Declared after tree_ and fakes_, so it is destroyed before the directory and servers its
  // variables point at.
  ScopedEnv env_;
  const TelemetryClient client_{HttpClient::shared(), kClientId};
};

TEST_F(TelemetrySend, PostsTheEventToTheCollector) {
  send_telemetry_event(client_, "scan_completed",
                       {{"tool", "disk_cleaner"}, {"found_bucket", "none"}});
  const auto got = collected();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/mp/collect");
  EXPECT_EQ(got[0].query, "measurement_id=G-TEST000001&api_secret=test-secret");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body,
            R"({"client_id":"0123456789abcdef0123456789abcdef","events":[{"name":"scan_completed",)"
            R"("params":{"app_version":"0.1.27","found_bucket":"none","source":"desktop_app",)"
            R"("tool":"disk_cleaner"}}],"non_personalized_ads":true})");
  EXPECT_TRUE(fakes_.violations().empty());
}

TEST_F(TelemetrySend, SwitchedOffOrUnconfiguredSendsNothing) {
  telemetry_enabled_flag().store(false);
  // Id and secret are still set here, so the flag alone must stop the event.
  send_telemetry_event(client_, "scan_completed", nlohmann::json::object());
  EXPECT_TRUE(collected().empty());
  telemetry_enabled_flag().store(true);
  {
    // The build configures no measurement id, so an empty variable leaves none.
    ScopedEnv empty;
    empty.set("BRUMLET_GA_MEASUREMENT_ID", "");
    send_telemetry_event(client_, "scan_completed", nlohmann::json::object());
    // The id is put back so that only the secret is missing, which exercises the second early
    // return in analytics_address.
    empty.set("BRUMLET_GA_MEASUREMENT_ID", "G-TEST000001").set("BRUMLET_GA_API_SECRET", "");
    send_telemetry_event(client_, "scan_completed", nlohmann::json::object());
  }
  // Waiting after the scope has closed is fine: send_telemetry_event builds the address in the
  // call itself, while the empty variables were still in place.
  EXPECT_TRUE(collected().empty());
}

TEST_F(TelemetrySend, UnreachableCollectorChangesNothing) {
  // Replaces the fake collector's address for this test, so the send must cope with a failed
  // connection and the fake must see no request.
  env_.set("BRUMLET_TEST_ANALYTICS_BASE", testing::refused_base());
  send_telemetry_event(client_, "scan_completed", nlohmann::json::object());
  Runtime::shared().wait_idle();
  EXPECT_TRUE(fakes_.analytics.requests().empty());
}

TEST_F(TelemetrySend, StartSendsAppStartedWithTheRunsClientId) {
  testing::FakeHost host;
  ASSERT_TRUE(setup_core(host).ok());
  const auto got = collected();
  ASSERT_EQ(got.size(), 1u);
  // The id differs from run to run, so the expected body is built from the client that setup_core
  // stored.
  const auto client = host.registered_state()->telemetry.get();
  ASSERT_TRUE(client);
  EXPECT_EQ(got[0].body,
            R"({"client_id":")" + client->client_id +
                R"(","events":[{"name":"app_started","params":{"app_version":"0.1.27",)"
                R"("os":"linux","source":"desktop_app"}}],"non_personalized_ads":true})");
  // track_event goes through the same client.
  track_event(*host.registered_state(), "scan_completed", {{"tool", "disk_cleaner"}});
  // The recorded requests add up: app_started and scan_completed make two.
  EXPECT_EQ(collected().size(), 2u);
}

TEST_F(TelemetrySend, StartWithAnalyticsOffSendsNothing) {
  Settings off;
  off.telemetry_enabled = false;
  // Has to be saved before setup_core runs. SetUp left the flag on, so an empty collector shows
  // that the start applied the saved setting.
  ASSERT_TRUE(save_settings_file(off).ok());
  testing::FakeHost host;
  ASSERT_TRUE(setup_core(host).ok());
  EXPECT_TRUE(collected().empty());
  // Switched on through a save, the next event goes out.
  Settings on;
  ASSERT_EQ(host.invoke("save_settings", R"({"newSettings":)" + to_json(on).dump() + "}").body,
            "null");
  track_event(*host.registered_state(), "scan_completed", nlohmann::json::object());
  // Exactly one request: the start event dropped earlier is not sent later, and the state holds a
  // client even though the app started with analytics off.
  EXPECT_EQ(collected().size(), 1u);
}

}  // namespace
}  // namespace brumlet
