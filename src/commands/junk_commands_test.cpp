/*
 * Runs scan_junk through the dispatcher on a small home folder and checks the order of events and
 * reply, the totals and the usage event. The fixture redirects the environment to its own tree and
 * to fake services, whose recorded requests found_buckets reads back. CancellingHost covers the
 * cancelled scan by setting the flag from within the job's own event.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/commands/dispatcher.h"
#include "testing/fake_host.h"
#include "testing/fake_program.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/stub_host.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::Dir;
using ::testing::ElementsAre;
using testing::FakeHost;
using ::testing::IsEmpty;
using testing::TempTree;

constexpr std::chrono::hours kOld{2};  // older than the scan's "in use" window

// Sets the cancellation flag at the first scan-progress event, as a page's
// cancel_scan during the walk would, and keeps the events.
class CancellingHost final : public testing::StubHost {
 public:
  bool emit(std::string_view, const ordered_json& payload) override {
    registered_state()->cancel->store(true);
    std::lock_guard lock(mutex);
    events.push_back(payload);
    return true;
  }

  std::mutex mutex;
  std::vector<ordered_json> events;
};

class ScanJunk : public ::testing::Test {
 protected:
  // Every variable is set or removed before a test calls setup_core, so the user's own cache
  // folders and services stay out of the result.
  void SetUp() override {
    tree.add({"home", Dir{}});
    tree.add({"tmp", Dir{}});
    env.set("HOME", tree.path("home"))
        .set("XDG_CONFIG_HOME", tree.path("config"))
        .set("TMPDIR", tree.path("tmp"))
        .unset("XDG_CACHE_HOME")
        .unset("CARGO_HOME")
        .set("BRUMLET_TEST_SECRET_STORE", "none");
    fakes.point_at(env);
  }
  void TearDown() override { Runtime::shared().wait_idle(); }

  // The "found_bucket" of every "scan_completed" event sent.
  std::vector<std::string> found_buckets() {
    // Usage events may still be on their way when the reply arrives, so the requests are read only
    // once the runtime is idle.
    Runtime::shared().wait_idle();
    std::vector<std::string> out;
    for (const auto& r : fakes.analytics.requests()) {
      const auto event = nlohmann::json::parse(r.body)["events"][0];
      if (event["name"] != "scan_completed") continue;
      EXPECT_EQ(event["params"]["tool"], "disk_cleaner");
      out.push_back(event["params"]["found_bucket"]);
    }
    return out;
  }

  TempTree tree;
  testing::ScopedEnv env;
  testing::FakeServices fakes;
  testing::FakeProgram ps{"ps", "echo '/usr/bin/bash'"};
};

// The final event comes before the reply, and a category without a note
// has no note member at all.
TEST_F(ScanJunk, RepliesTheCategoriesAfterTheFinalEventAndSendsTheBucket) {
  const struct {
    uint64_t bytes;
    const char* bucket;
  } cases[] = {{0, "none"}, {2048, "under_100mb"}};
  // The fake service keeps its requests across rounds, so the expectation grows too: "none" after
  // the first, then "none" and "under_100mb".
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    if (c.bytes > 0) tree.add(testing::TreeEntry{"home/.cache/app/blob", c.bytes}.age(kOld));
    FakeHost host;
    ASSERT_TRUE(setup_core(host).ok());
    host.registered_state()->cancel->store(true);  // a cancel before the scan is forgotten
    const Answer a = host.invoke("scan_junk");
    ASSERT_TRUE(a.ok) << a.body;
    const auto reply = parse_strict_json(a.body).value();
    EXPECT_EQ(reply["totalBytes"], c.bytes);
    for (const auto& category : reply["categories"]) {
      EXPECT_FALSE(category.contains("note")) << category["id"];
    }
    const auto records = host.records();
    // Guards the index of the last record but one below.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back().what, "answer");
    EXPECT_EQ(records[records.size() - 2].name, "scan-progress");
    EXPECT_EQ(records[records.size() - 2].detail,
              (ordered_json{{"percent", 100}, {"currentPath", ""}}));
    expected.push_back(c.bucket);
    EXPECT_EQ(found_buckets(), expected);
  }
}

TEST_F(ScanJunk, ACancelledScanAnswersTheErrorAndSendsNothingMore) {
  // Many folders leave the walk something to do after the first event has set the flag.
  for (int i = 0; i < 50; ++i) {
    tree.add(testing::TreeEntry{"home/.cache/app" + std::to_string(i) + "/f", 10}.age(kOld));
  }
  CancellingHost host;
  ASSERT_TRUE(setup_core(host).ok());
  auto answer = std::make_shared<std::promise<Answer>>();
  PageCall call{"scan_junk", "",
                Responder([answer](Answer a) { answer->set_value(std::move(a)); })};
  ASSERT_TRUE(invoke_dispatch(host, call));
  const Answer a = answer->get_future().get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "operation cancelled");
  std::lock_guard lock(host.mutex);
  // Without an event the flag would never have been set, and the check of the last one needs an
  // element to look at.
  ASSERT_FALSE(host.events.empty());
  // Percent 100 with an empty path is the final event of a finished scan; a cancelled one must
  // stop without it.
  EXPECT_NE(host.events.back(), (ordered_json{{"percent", 100}, {"currentPath", ""}}));
  EXPECT_THAT(found_buckets(), IsEmpty());
}

}  // namespace
}  // namespace brumlet
