#include "src/lifetime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "kit/files.h"
#include "src/runtime.h"
#include "testing/fake_host.h"
#include "testing/long_names.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeHost;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr const char* kStamp = "2025-01-02T03:04:05Z";

TEST(LifetimeRebuild, CountsOnlyWellFormedCleanLines) {
  struct Case {
    std::string rest;  // after "{stamp} "
    uint64_t binned, freed, cleans;
  };
  const Case cases[] = {
      {"INFO [clean] scope=junk mode=trash removed=3 skipped=0 failed=0  freed=1024B", 1024, 0, 1},
      {"INFO [clean] mode=permanent freed=10B", 0, 10, 1},
      {"INFO [clean] mode=trash removed=0 freed=0B", 0, 0, 0},
      {"INFO [clean] mode=trash removed=2 freed=0B", 0, 0, 1},
      {"INFO [clean] mode=trash freed=0B", 0, 0, 1},
      {"INFO [clean] mode=trash removed=x freed=0B", 0, 0, 1},  // invalid removed: freed alone
      {"INFO [clean] mode=Trash freed=5B", 0, 0, 0},
      {"INFO [clean] freed=5B", 0, 0, 0},
      {"INFO [clean] mode=trash freed=12", 0, 0, 0},
      {"INFO [clean] mode=trash freed=-1B", 0, 0, 0},
      {"INFO [clean] mode=trash freed=B", 0, 0, 0},
      {"INFO [clean] mode=trash freed=123456789012345678901B", 0, 0, 0},
      {"INFO [clean] mode=trash freed=18446744073709551615B", kMax, 0, 1},
      {"INFO [clean] mode=trash freed=+12B", 12, 0, 1},
      {"INFO [clean] mode=trash freed=007B", 7, 0, 1},
      {"INFO [clean] mode=trash freed=1B freed=9B", 9, 0, 1},
      {"INFO [clean] mode=trash freed=9B freed=xB", 0, 0, 0},  // a later invalid one wins
      {"INFO [clean] mode=permanent mode=trash freed=4B", 4, 0, 1},
      {"INFO\t[clean]\xE3\x80\x80mode=trash freed=4B\r", 4, 0, 1},  // any white space
      {"WARN [clean] mode=trash freed=5B", 0, 0, 0},
      {"ERROR [clean] mode=trash freed=5B", 0, 0, 0},
      {"INFO [auth] mode=trash freed=5B", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(kStamp) + " " + c.rest + "\n";
    const Lifetime l = rebuild_from_log_text(line);
    EXPECT_EQ(l.binned_bytes, c.binned) << c.rest;
    EXPECT_EQ(l.freed_bytes, c.freed) << c.rest;
    EXPECT_EQ(l.cleans, c.cleans) << c.rest;
    EXPECT_TRUE(l.from_log);
    EXPECT_EQ(l.since.has_value(), c.cleans > 0);
  }
  // The stamp is checked by its shape only, at 20 bytes exactly.
  for (const char* stamp : {"2025-01-02T03:04:5Z", "2025-01-02T03:04:055Z", "2025/01/02T03:04:05Z"})
    EXPECT_EQ(
        rebuild_from_log_text(std::string(stamp) + " INFO [clean] mode=trash freed=5B").cleans, 0u);
  EXPECT_EQ(rebuild_from_log_text("xxxx-xxxxxTxxxxxxxxZ INFO [clean] mode=trash freed=5B").cleans,
            1u);
}

TEST(LifetimeRebuild, OrdersSinceAndLastByFileOrder) {
  const Lifetime l = rebuild_from_log_text(
      "2024-05-05T00:00:00Z INFO [clean] mode=trash freed=1B\n"
      "garbage\n"
      "2023-01-01T00:00:00Z INFO [clean] mode=permanent freed=2B\n"
      "2022-01-01T00:00:00Z INFO [clean] mode=trash freed=3B");  // no final line feed
  EXPECT_EQ(l, (Lifetime{2, 4, 3, "2024-05-05T00:00:00Z", "2022-01-01T00:00:00Z", true}));
}

TEST(NoteCleanTime, SaturatesEveryTotal) {
  Lifetime l{kMax - 615, kMax, kMax, std::nullopt, std::nullopt, false};
  note_clean_time(l, kStamp, true, 1000);
  note_clean_time(l, kStamp, false, 1);
  EXPECT_EQ(l.freed_bytes, kMax);
  EXPECT_EQ(l.binned_bytes, kMax);
  EXPECT_EQ(l.cleans, kMax);
}

class LifetimeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
  }
  // A rebuild's flush runs on a task: it ends before this case's folder goes.
  void TearDown() override { Runtime::shared().wait_idle(); }
  std::string stored() const {
    return read_whole_file(tree.path("config/Brumlet/lifetime.json"), 16 << 20).value_or("<none>");
  }
  void put(const char* name, const std::string& text) {
    tree.add({std::string("config/Brumlet/") + name, testing::Content{text}});
  }

  testing::TempTree tree;
  testing::ScopedEnv env;
  FakeHost host;
};

TEST_F(LifetimeFile, WithNothingStoredTheZeroTotalsAreWrittenOnce) {
  EXPECT_EQ(
      host.invoke("lifetime_stats").body,
      R"({"freedBytes":0,"binnedBytes":0,"cleans":0,"since":null,"last":null,"fromLog":true})");
  EXPECT_EQ(stored(),
            "{\n  \"freedBytes\": 0,\n  \"binnedBytes\": 0,\n  \"cleans\": 0,\n  \"since\": null,\n"
            "  \"last\": null,\n  \"fromLog\": true\n}");
  EXPECT_EQ(tree.list(), (std::vector<std::string>{"config/", "config/Brumlet/",
                                                   "config/Brumlet/lifetime.json"}));
}

TEST_F(LifetimeFile, TheStoredRecordIsReadOrReplacedByTheRebuild) {
  put("brumlet.log", std::string(kStamp) + " INFO [clean] mode=trash freed=8B\n");
  const std::string rebuilt =
      R"({"freedBytes":0,"binnedBytes":8,"cleans":1,"since":"2025-01-02T03:04:05Z",)"
      R"("last":"2025-01-02T03:04:05Z","fromLog":true})";
  struct Case {
    std::string file;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"cleans":5})",
       R"({"freedBytes":0,"binnedBytes":0,"cleans":5,"since":null,"last":null,"fromLog":false})"},
      {R"({"cleans":5,"other":[1,{"a":2}]})",
       R"({"freedBytes":0,"binnedBytes":0,"cleans":5,"since":null,"last":null,"fromLog":false})"},
      {R"([1,2,3,"a"])",
       R"({"freedBytes":1,"binnedBytes":2,"cleans":3,"since":"a","last":null,"fromLog":false})"},
      {R"([1,2,3,null,"b",true])",
       R"({"freedBytes":1,"binnedBytes":2,"cleans":3,"since":null,"last":"b","fromLog":true})"},
      {R"([1,2,3,null,"b",true,7])", rebuilt},
      {R"({"cleans":5,"cleans":6})", rebuilt},
      {R"({"cleans":-1})", rebuilt},
      {R"({"cleans":5,})", rebuilt},
      {R"({"cleans":null})", rebuilt},
      {R"({"since":3})", rebuilt},
      {"{\"since\":\"\xFF\"}", rebuilt},
      {R"({"cleans":5} x)", rebuilt},
  };
  for (const auto& c : cases) {
    put("lifetime.json", c.file);
    EXPECT_EQ(host.invoke("lifetime_stats").body, c.answer) << c.file;
    if (c.answer == rebuilt) {
      EXPECT_EQ(parse_strict_json(stored()).value(), parse_strict_json(rebuilt).value());
    }
  }
}

TEST_F(LifetimeFile, ACleanAfterALossIsCountedOnce) {
  put("brumlet.log", std::string(kStamp) + " INFO [clean] mode=trash freed=8B\n");
  record_clean_in_lifetime(/*permanent=*/true, 100);
  auto l = read_lifetime(parse_strict_json(stored()).value()).value();
  EXPECT_EQ(l.cleans, 2u);
  EXPECT_EQ(l.binned_bytes, 8u);
  EXPECT_EQ(l.freed_bytes, 100u);
  EXPECT_EQ(l.since, kStamp);
  EXPECT_TRUE(l.from_log);
  // The file exists now: the log's line is not counted again.
  record_clean_in_lifetime(false, 1);
  l = read_lifetime(parse_strict_json(stored()).value()).value();
  EXPECT_EQ(l.cleans, 3u);
  EXPECT_EQ(l.binned_bytes, 9u);
}

// A lifetime.json kept elsewhere and linked in used to become a plain copy.
TEST_F(LifetimeFile, ASaveThroughALinkUpdatesTheLinkedFile) {
  tree.add({"dots/lifetime.json", testing::Content{R"({"cleans":5})"}});
  tree.add({"config/Brumlet/lifetime.json", testing::Symlink{"../../dots/lifetime.json"}});
  tree.chmod("dots/lifetime.json", 0600);
  record_clean_in_lifetime(/*permanent=*/true, 100);
  EXPECT_EQ(std::filesystem::read_symlink(tree.path("config/Brumlet/lifetime.json")),
            "../../dots/lifetime.json");
  const auto l = read_lifetime(parse_strict_json(stored()).value()).value();
  EXPECT_EQ(l.cleans, 6u);
  EXPECT_EQ(l.freed_bytes, 100u);
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("dots/lifetime.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tree.list(),
            (std::vector<std::string>{"config/", "config/Brumlet/", "config/Brumlet/lifetime.json",
                                      "dots/", "dots/lifetime.json"}));
}

// A clean's record for a linked target whose name is over 231 bytes long was
// once dropped: its marked sibling's name was too long to create.
TEST(LifetimeFileLinks, ACleanThroughALinkToALongNameIsRecorded) {
  for (const auto& t : testing::long_targets()) {
    testing::TempTree tree;
    testing::ScopedEnv env;
    env.set("HOME", tree.root());
    env.set("XDG_CONFIG_HOME", tree.path("config"));
    tree.add({"dots/" + t.name, testing::Content{R"({"cleans":5})"}});
    if (!t.hop.empty()) tree.add({"dots/" + t.hop, testing::Symlink{t.name}});
    const std::string link = "../../dots/" + (t.hop.empty() ? t.name : t.hop);
    tree.add({"config/Brumlet/lifetime.json", testing::Symlink{link}});
    const auto before = tree.list();
    record_clean_in_lifetime(/*permanent=*/true, 100);
    EXPECT_EQ(std::filesystem::read_symlink(tree.path("config/Brumlet/lifetime.json")), link)
        << t.label;
    if (!t.hop.empty()) {
      EXPECT_EQ(std::filesystem::read_symlink(tree.path("dots/" + t.hop)), t.name) << t.label;
    }
    const auto text = read_whole_file(tree.path("dots/" + t.name), 4096).value_or("");
    const auto l =
        read_lifetime(parse_strict_json(text).value_or(ordered_json())).value_or(Lifetime{});
    EXPECT_EQ(l.cleans, 6u) << t.label;
    EXPECT_EQ(l.freed_bytes, 100u) << t.label;
    EXPECT_EQ(tree.list(), before) << t.label;
  }
}

// Holds each flush of lifetime.json made off the test's thread until opened,
// as a busy disk does, and counts the flushes made on the test's thread,
// where the main route runs; those go through at once, so a flush there
// fails the case instead of hanging it.
class FlushGate {
 public:
  FlushGate() : main_(std::this_thread::get_id()) {
    // An earlier case's flush may still be running on a task.
    Runtime::shared().wait_idle();
    set_flush_test_hook([this](const std::string& path) { flushing(path); });
  }
  ~FlushGate() {
    open();
    Runtime::shared().wait_idle();
    set_flush_test_hook(nullptr);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until a flush off the test's thread is held.
  void wait_for_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ > 0; });
  }
  size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  size_t on_main_route() {
    std::lock_guard lock(mutex_);
    return on_main_;
  }

 private:
  void flushing(const std::string& path) {
    if (path.find("lifetime.json") == std::string::npos) return;
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == main_) {
      ++on_main_;
      return;
    }
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  const std::thread::id main_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  size_t held_ = 0;
  size_t on_main_ = 0;
};

// The first lifetime_stats of a fresh data folder flushed the rebuilt file
// on the main route: on a busy disk the window stood still for seconds.
TEST_F(LifetimeFile, TheRebuildIsSavedWithoutTheWindowWaitingForTheFlush) {
  put("brumlet.log", std::string(kStamp) + " INFO [clean] mode=trash freed=8B\n");
  FlushGate gate;
  const std::string answer = host.invoke("lifetime_stats").body;
  EXPECT_EQ(answer, R"({"freedBytes":0,"binnedBytes":8,"cleans":1,"since":"2025-01-02T03:04:05Z",)"
                    R"("last":"2025-01-02T03:04:05Z","fromLog":true})");
  EXPECT_EQ(gate.on_main_route(), 0u);
  // Answered while the flush is held; the file is in place already.
  if (gate.on_main_route() == 0) gate.wait_for_held();
  EXPECT_EQ(to_json(read_lifetime(parse_strict_json(stored()).value()).value()).dump(), answer);
  gate.open();
  Runtime::shared().wait_idle();
  EXPECT_EQ(gate.held(), 1u);
  // Read as stored from now on: no second rebuild, no second flush.
  EXPECT_EQ(host.invoke("lifetime_stats").body, answer);
  EXPECT_EQ(gate.on_main_route() + gate.held(), 1u);
}

// A clean held the lifetime lock across its own flush, and the home
// screen's lifetime_stats waited on the lock.
TEST_F(LifetimeFile, TheLockIsFreeWhileACleansRecordIsFlushed) {
  put("lifetime.json", R"({"cleans":5})");
  FlushGate gate;
  std::thread clean([] { record_clean_in_lifetime(/*permanent=*/true, 100); });
  gate.wait_for_held();
  const bool free = lifetime_lock().try_lock();
  EXPECT_TRUE(free);
  if (free) {
    lifetime_lock().unlock();
    // The record replaces the file once it is on the disk: until then the
    // window answers, with the totals before this clean.
    const auto l = read_lifetime(parse_strict_json(host.invoke("lifetime_stats").body).value());
    EXPECT_EQ(l.value().cleans, 5u);
    EXPECT_EQ(l.value().freed_bytes, 0u);
  }
  gate.open();
  clean.join();
  EXPECT_EQ(read_lifetime(parse_strict_json(stored()).value()).value().cleans, 6u);
  EXPECT_EQ(gate.on_main_route(), 0u);
}

TEST_F(LifetimeFile, CleansFinishingTogetherAreAllCounted) {
  std::vector<std::thread> cleans;
  for (int i = 0; i < 8; ++i)
    cleans.emplace_back([] { record_clean_in_lifetime(false, 10); });
  for (auto& t : cleans)
    t.join();
  const auto l = read_lifetime(parse_strict_json(stored()).value()).value();
  EXPECT_EQ(l.cleans, 8u);
  EXPECT_EQ(l.binned_bytes, 80u);
}

}  // namespace
}  // namespace brumlet
