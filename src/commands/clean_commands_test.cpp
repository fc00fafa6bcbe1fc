/*
 * Runs the clean_files command against a temporary home, fake account and analytics services and a
 * fake ps, then checks the reply, the log, the lifetime totals, the usage events and the files
 * left behind. The fixture points the environment at the temporary tree before setup_core builds
 * the state. Tests clean through clean or clean_ok, or through invoke_on for a host of their own,
 * and read the effects back with the fixture's helpers, which wait for background tasks before
 * they look at received requests. The last two tests call apps_scope_roots directly.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/files.h"
#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/commands/bodies.h"
#include "src/commands/dispatcher.h"
#include "src/settings.h"
#include "testing/fake_host.h"
#include "testing/fake_program.h"
#include "testing/fake_services.h"
#include "testing/long_paths.h"
#include "testing/scoped_env.h"
#include "testing/stub_host.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using ::testing::ElementsAre;
using testing::FakeHost;
using testing::FakeProgram;
using testing::FakeServices;
using ::testing::IsEmpty;
using testing::Symlink;
using testing::TempTree;

std::string canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here. A path that
  // cannot be resolved becomes an empty string.
  char* p = ::realpath(path.c_str(), nullptr);
  std::string s = p ? p : "";
  ::free(p);
  return s;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as one; a missing path is simply not a
  // folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Mode and scope go in as given, so that invalid ones reach the command and its own checks are
// what refuses them.
std::string clean_args(const std::vector<std::string>& paths, const std::string& mode,
                       const std::string& scope) {
  return ordered_json{{"paths", paths}, {"mode", mode}, {"scope", scope}}.dump();
}

// Sets the cancellation flag at the first clean-progress event, as a page's
// cancel_scan between two targets would.
class CancellingHost final : public testing::StubHost {
 public:
  // The event's name is not looked at: whatever is emitted sets the flag. It has to be set from
  // within the running job, because clean_files clears the flag on entry and an earlier request
  // would be lost.
  bool emit(std::string_view, const ordered_json&) override {
    registered_state()->cancel->store(true);
    return true;
  }
};

Answer invoke_on(Host& host, const std::string& command, std::string args) {
  // The promise is shared because the responder's std::function needs a copyable callable. Waiting
  // on it ends even when a command drops its call, since a responder destroyed unanswered delivers
  // an error; and as it delivers at most once, set_value is not called twice.
  auto answer = std::make_shared<std::promise<Answer>>();
  PageCall call{command, std::move(args),
                Responder([answer](Answer a) { answer->set_value(std::move(a)); })};
  EXPECT_TRUE(invoke_dispatch(host, call)) << command;
  return answer->get_future().get();
}

class CleanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real /Applications would be an allowed root of the apps scope: the refusal for having no
    // roots would not happen, and a clean could reach folders outside the temporary tree.
    ASSERT_FALSE(is_folder("/Applications")) << "these cases need a system without /Applications";
    tree.add({"home/.cache/app/blob", 2048});
    tree.add({"tmp", Dir{}});
    // Settings, log and session files are kept under config/Brumlet. The cache and cargo variables
    // are unset so that the usual places below HOME, home/.cache and home/.cargo, are the ones in
    // force.
    env.set("HOME", tree.path("home"))
        .set("XDG_CONFIG_HOME", tree.path("config"))
        .set("XDG_DATA_HOME", tree.path("home/.local/share"))
        .set("TMPDIR", tree.path("tmp"))
        .unset("XDG_CACHE_HOME")
        .unset("CARGO_HOME")
        .set("BRUMLET_TEST_SECRET_STORE", "none");
    // The fakes must be in the environment before setup_core runs, because setup already sends a
    // usage event.
    fakes.point_at(env);
    ASSERT_TRUE(setup_core(host).ok());
    state = host.registered_state();
    Runtime::shared().wait_idle();  // app_started is not one of ours
    // Requests up to this count belong to the setup; clean_events starts reading after them.
    started_analytics = fakes.analytics.requests().size();
  }
  void TearDown() override {
    // Reports run as tasks nobody waits for, so the fakes have seen everything only once the
    // runtime is idle.
    Runtime::shared().wait_idle();
    EXPECT_THAT(fakes.violations(), IsEmpty());
  }

  Answer clean(const std::vector<std::string>& paths, const std::string& mode,
               const std::string& scope) {
    return host.invoke("clean_files", clean_args(paths, mode, scope));
  }
  ordered_json clean_ok(const std::vector<std::string>& paths, const std::string& mode,
                        const std::string& scope) {
    const Answer a = clean(paths, mode, scope);
    EXPECT_TRUE(a.ok) << a.body;
    // A failed clean gives a null value, as its body is an error text and not JSON; the failure
    // has been recorded by then.
    return a.ok ? parse_strict_json(a.body).value() : ordered_json();
  }
  void sign_in() {
    // The device id given here is the one expected back in the bodies sent to the account service.
    tree.add({"config/Brumlet/session.json",
              Content{R"({"email":"a@b.cd","uid":"u1","lastVerified":1,"deviceId":"dev1"})"}});
    tree.add({"config/Brumlet/session.token", Content{"rt"}});
  }
  void save(bool reminders, bool sync_activity) {
    Settings s;
    s.reminders = reminders;
    s.sync_activity = sync_activity;
    // Turned on so that the scheduleEnabled value in a status report can be seen to come from the
    // settings.
    s.schedule_enabled = true;
    ASSERT_TRUE(save_settings_file(s).ok());
  }
  // The log's lines without their time stamps.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    const auto text = read_whole_file(tree.path("config/Brumlet/brumlet.log"), 1 << 20);
    // A log that cannot be read, such as one not yet written, counts as having no lines.
    if (!text) return lines;
    size_t start = 0;
    while (start < text->size()) {
      const size_t end = text->find('\n', start);
      const std::string line = text->substr(start, end - start);
      // A stamp such as 2026-01-01T00:00:00Z takes 20 characters and the blank after it makes 21.
      // A shorter line is kept whole, so a malformed one still shows up in a comparison.
      lines.push_back(line.size() > 21 ? line.substr(21) : line);
      // A last line without a newline leaves end at npos, and substr has then taken all the rest.
      // Going on would wrap end + 1 round to 0 and read the text again from its start.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }
  void clear_log() { ::unlink(tree.path("config/Brumlet/brumlet.log").c_str()); }
  // The parameters of each "clean_completed" event, without the sender's own.
  std::vector<nlohmann::json> clean_events() {
    Runtime::shared().wait_idle();
    // Plain json keeps its keys sorted, so these compare equal to the expected objects in whatever
    // order either was written; ordered_json would compare the order too.
    std::vector<nlohmann::json> out;
    const auto got = fakes.analytics.requests();
    for (size_t i = started_analytics; i < got.size(); ++i) {
      auto event = nlohmann::json::parse(got[i].body)["events"][0];
      if (event["name"] != "clean_completed") continue;
      event["params"].erase("app_version");
      event["params"].erase("source");
      out.push_back(event["params"]);
    }
    return out;
  }
  std::vector<std::string> home_files() {
    std::vector<std::string> out;
    for (auto& p : tree.list()) {
      // Only the home part is listed, because the log under config changes with every refusal.
      if (p.rfind("home/", 0) == 0) out.push_back(p);
    }
    return out;
  }
  std::vector<testing::RecordedRequest> account_requests() {
    Runtime::shared().wait_idle();
    return fakes.account.requests();
  }
  ordered_json lifetime() { return parse_strict_json(host.invoke("lifetime_stats").body).value(); }

  // Members are destroyed in reverse order, so the state and the host go before the fakes, the
  // environment and the tree they were set up on.
  TempTree tree;
  testing::ScopedEnv env;
  FakeServices fakes;
  // With only a shell in the process list no developer tool seems to run, whatever the test
  // machine is doing.
  FakeProgram ps{"ps", "echo '/usr/bin/bash'"};
  FakeHost host;
  std::shared_ptr<AppState> state;
  size_t started_analytics = 0;
};

// The mode is checked before the scope, and a refused scope text cannot
// plant a clean line of its own in the log.
TEST_F(CleanFiles, RefusalsAnswerTheirTextAndOnlyWriteTheirLine) {
  // With a session and both reports switched on, the empty request list at the end is due to the
  // refusals and not to the settings.
  sign_in();
  save(/*reminders=*/true, /*sync_activity=*/true);
  // The text after the newline is a complete clean line of 999 bytes. The expected log line shows
  // the newline written as a backslash and an n, which keeps the whole scope on one line.
  const std::string forged =
      "junk\n2026-01-01T00:00:00Z INFO [clean] scope=junk mode=permanent removed=1 skipped=0 "
      "failed=0  freed=999B";
  // The first case has both values wrong and gets the mode's answer, which shows the order of the
  // checks. Names are matched exactly, case included. The two finder scopes have no roots because
  // nothing was scanned, and apps has none because the home holds neither Applications nor
  // Library.
  const struct {
    std::string mode, scope, reply, line;
  } cases[] = {
      {"Trash", "bogus", "invalid clean mode",
       "ERROR [clean] scope=bogus rejected: invalid clean mode"},
      {"", "junk", "invalid clean mode", "ERROR [clean] scope=junk rejected: invalid clean mode"},
      {"trash", "large-files", "invalid scope",
       "ERROR [clean] scope=large-files rejected: unknown scope"},
      {"permanent", "Junk", "invalid scope", "ERROR [clean] scope=Junk rejected: unknown scope"},
      {"permanent", "duplicates", "Nothing is allowed to be cleaned in this scope.",
       "ERROR [clean] scope=duplicates rejected: no allowed roots"},
      {"trash", "largeFiles", "Nothing is allowed to be cleaned in this scope.",
       "ERROR [clean] scope=largeFiles rejected: no allowed roots"},
      {"trash", "apps", "Nothing is allowed to be cleaned in this scope.",
       "ERROR [clean] scope=apps rejected: no allowed roots"},
      {"permanent", forged, "invalid scope",
       "ERROR [clean] scope=junk\\n2026-01-01T00:00:00Z INFO [clean] scope=junk mode=permanent "
       "removed=1 skipped=0 failed=0  freed=999B rejected: unknown scope"},
  };
  const std::vector<std::string> before = home_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.scope);
    clear_log();
    // Set before each call, so that finding it false afterwards proves that a refused call clears
    // it as well.
    state->cancel->store(true);
    const Answer a = clean({tree.path("home/.cache/app/blob")}, c.mode, c.scope);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.reply);
    EXPECT_THAT(log_lines(), ElementsAre(c.line));
    EXPECT_FALSE(state->cancel->load());
  }
  EXPECT_EQ(home_files(), before);
  EXPECT_THAT(host.records("emit"), IsEmpty());
  EXPECT_THAT(clean_events(), IsEmpty());
  EXPECT_THAT(account_requests(), IsEmpty());
  // The rebuild from the log finds no clean in the forged scope either.
  EXPECT_EQ(lifetime()["cleans"], 0);
}

// Reply keys in record order; the failure summary sits between the failed
// count and "freed=", and leaves two blanks there when nothing failed.
TEST_F(CleanFiles, AJunkCleanRepliesItsOutcomeAndLogsOneLine) {
  tree.add({"home/.cache/app/more", 100});
  tree.add({"outside/x", 10});
  // One target for each result: the blob of 2048 bytes is removed, the file outside the junk roots
  // fails at the fence, and the path that does not exist is skipped.
  const ordered_json first = clean_ok(
      {tree.path("home/.cache/app/blob"), tree.path("outside/x"), tree.path("home/.cache/gone")},
      "permanent", "junk");
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items())
    keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("freedBytes", "deletedCount", "failedCount", "skippedCount",
                                "failures", "failedPaths", "heldBack", "freeBefore", "freeAfter"));
  EXPECT_EQ(first["freedBytes"], 2048);
  EXPECT_EQ(first["deletedCount"], 1);
  EXPECT_EQ(first["failedCount"], 1);
  EXPECT_EQ(first["skippedCount"], 1);
  EXPECT_EQ(first["failures"]["outsideFence"], 1);
  EXPECT_EQ(first["failedPaths"], ordered_json::array({tree.path("outside/x")}));
  EXPECT_EQ(first["heldBack"], 0);
  // The amounts depend on the machine's disk, so only their type is checked; a missing value would
  // not be a number.
  EXPECT_TRUE(first["freeBefore"].is_number_unsigned());
  EXPECT_TRUE(first["freeAfter"].is_number_unsigned());
  // The job's final event reaches the page before the reply.
  const auto records = host.records();
  // The checks below index the last two records, so the test must stop here if there are fewer.
  // The final event counts 3 of 3: failed and skipped targets are done as well.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.back().what, "answer");
  EXPECT_EQ(records[records.size() - 2].name, "clean-progress");
  EXPECT_EQ(records[records.size() - 2].detail, (ordered_json{{"done", 3}, {"total", 3}}));

  // A trash clean reports its 100 bytes as freed in the reply and the log, but the lifetime adds
  // them to binnedBytes, leaving freedBytes at the 2048 of the permanent clean.
  const ordered_json second = clean_ok({tree.path("home/.cache/app/more")}, "trash", "junk");
  EXPECT_EQ(second["deletedCount"], 1);
  EXPECT_FALSE(tree.exists("home/.cache/app/more"));
  EXPECT_TRUE(tree.exists("outside/x"));
  EXPECT_THAT(log_lines(),
              ElementsAre("INFO [clean] scope=junk mode=permanent removed=1 skipped=1 failed=1 "
                          "outsideFence=1 freed=2048B",
                          "INFO [clean] scope=junk mode=trash removed=1 skipped=0 failed=0  "
                          "freed=100B"));
  const auto l = lifetime();
  EXPECT_EQ(l["freedBytes"], 2048);
  EXPECT_EQ(l["binnedBytes"], 100);
  EXPECT_EQ(l["cleans"], 2);
  EXPECT_THAT(clean_events(), ElementsAre(nlohmann::json{{"had_failures", true},
                                                         {"items_bucket", "1_to_9"},
                                                         {"freed_bucket", "under_100mb"},
                                                         {"mode", "permanent"},
                                                         {"scope", "junk"}},
                                          nlohmann::json{{"had_failures", false},
                                                         {"items_bucket", "1_to_9"},
                                                         {"freed_bucket", "under_100mb"},
                                                         {"mode", "trash"},
                                                         {"scope", "junk"}}));
}

// A trash clean of a chain deeper than the open-file limit moved all of it,
// but its size was measured by a walk that ran out of descriptors on the way
// down, and the lifetime total took that size.
TEST_F(CleanFiles, ADeepTrashCleanCountsAllItsBytesInTheLifetime) {
  tree.add_chain("home/.cache/app/deep", 1000, "d", "leaf", std::string(500, 'x'));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A limit of 256 is well below the 1000 levels, so a walk holding one descriptor for each level
  // would run out. Only the soft limit is lowered: an unprivileged process could not raise a
  // lowered hard limit again.
  const rlimit lowered{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const ordered_json o = clean_ok({tree.path("home/.cache/app/deep")}, "trash", "junk");
  // Restored before the results are checked, so that the checks and later tests run with the usual
  // limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(o["deletedCount"], 1);
  EXPECT_EQ(o["freedBytes"], 500);
  EXPECT_FALSE(tree.exists("home/.cache/app/deep"));
  EXPECT_EQ(lifetime()["binnedBytes"], 500);
}

// A file at the bottom of a chain under ~/.cache went to the trash with a
// restore entry naming a path too long to restore to, and counted as
// binned. In every scope the trash now refuses a path of PATH_MAX bytes or
// more and takes one a byte shorter.
TEST_F(CleanFiles, EveryScopeRefusesToTrashAPathOfPathMaxBytes) {
  // The apps scope needs an existing folder, or the clean would be refused for having no roots.
  tree.add({"home/Applications", Dir{}});
  // Both finder roots are set directly, without a scan, and to the same folder.
  state->duplicates_root.set(tree.path("home/scanned"));
  state->large_files_root.set(tree.path("home/scanned"));
  const std::pair<const char*, const char*> scopes[] = {{"junk", "home/.cache/app"},
                                                        {"apps", "home/Applications"},
                                                        {"duplicates", "home/scanned"},
                                                        {"largeFiles", "home/scanned"}};
  int n = 0;
  for (const auto& [scope, root] : scopes) {
    SCOPED_TRACE(scope);
    // The number gives each scope a folder of its own. Without it duplicates and largeFiles, which
    // share home/scanned, would build the same paths; here they use home/scanned/3 and
    // home/scanned/4.
    const std::string folder = std::string(root) + "/" + std::to_string(++n);
    // PATH_MAX counts the terminating null byte, so a path of PATH_MAX - 1 bytes is the longest
    // that fits and one of PATH_MAX bytes is just too long.
    const std::string refused = testing::add_entry_of_path_length(tree, folder + "/a", PATH_MAX);
    const std::string moved = testing::add_entry_of_path_length(tree, folder + "/b", PATH_MAX - 1);
    const ordered_json o = clean_ok({refused, moved}, "trash", scope);
    EXPECT_EQ(o["deletedCount"], 1);
    EXPECT_EQ(o["freedBytes"], 5);
    // The refused path lies within the allowed root, so it counts under other and not under
    // outsideFence.
    EXPECT_EQ(
        o["failures"],
        parse_strict_json(R"({"denied":0,"outsideFence":0,"other":1,"osErrors":[]})").value());
    EXPECT_EQ(o["failedPaths"], ordered_json::array({refused}));
  }
  const auto l = lifetime();
  // Four scopes moved one entry of 5 bytes each, which makes 20; the refused paths add nothing.
  EXPECT_EQ(l["binnedBytes"], 20);
  EXPECT_EQ(l["cleans"], 4);
}

// The update starts a rebuild from the log; this clean's line is not there
// yet, so the clean is counted once.
TEST_F(CleanFiles, ALostLifetimeFileIsRebuiltAndTheCleanCountedOnce) {
  // The log holds one earlier trash clean of 100 bytes, and there is no lifetime file beside it.
  tree.add({"config/Brumlet/brumlet.log",
            Content{"2026-01-01T00:00:00Z INFO [clean] scope=junk mode=trash removed=1 skipped=0 "
                    "failed=0  freed=100B\n"}});
  clean_ok({tree.path("home/.cache/app/blob")}, "permanent", "junk");
  const auto l = lifetime();
  // The rebuild brings in 100 binned bytes and one clean, and the update adds 2048 freed bytes and
  // a second clean. Had the log line been written first, the rebuild would have taken it in too,
  // giving 4096 bytes and 3 cleans.
  EXPECT_EQ(l["freedBytes"], 2048);
  EXPECT_EQ(l["binnedBytes"], 100);
  EXPECT_EQ(l["cleans"], 2);
  EXPECT_EQ(l["since"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(l["fromLog"], true);
}

// Paths of a running tool are taken out of a junk clean only; its cache
// folders are allowed exactly although they lie outside every junk root.
TEST_F(CleanFiles, RunningToolPathsAreHeldBackOnlyInTheJunkScope) {
  const std::string cache = tree.path("home/.cargo/registry/cache");
  // The whole home is the duplicates root, so both paths are inside that scope's fence and only
  // the rule for running tools can make a difference.
  state->duplicates_root.set(canonical(tree.path("home")));
  const struct {
    const char* ps;
    const char* scope;
    int held_back;
    int deleted;
  } cases[] = {
      {"echo 'cargo build --release'", "junk", 1, 1},
      {"echo 'cargo build --release'", "duplicates", 0, 2},
      {"echo '/usr/bin/bash'", "junk", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ps) + " " + c.scope);
    FakeProgram running("ps", c.ps);
    // Both entries are added anew each round, because the round before may have deleted them.
    tree.add({"home/.cargo/registry/cache/crate-1.0/a", 5});
    tree.add({"home/.cache/app/blob", 2048});
    const auto out = clean_ok({cache, tree.path("home/.cache/app/blob")}, "permanent", c.scope);
    // With cargo running, the junk clean gets two paths, holds back the cache and deletes the
    // blob. A held-back path never reaches the job, so it counts neither as failed nor as skipped.
    EXPECT_EQ(out["heldBack"], c.held_back);
    EXPECT_EQ(out["deletedCount"], c.deleted);
    EXPECT_EQ(out["failedCount"], 0);
    EXPECT_EQ(out["skippedCount"], 0);
    EXPECT_EQ(tree.exists("home/.cargo/registry/cache"), c.held_back == 1);
  }
}

// Nothing to do is still a clean: it is logged, sent and reported, but it
// adds nothing to the totals.
TEST_F(CleanFiles, AnEmptyListRunsTheJobWithNoTargets) {
  sign_in();
  save(/*reminders=*/true, /*sync_activity=*/true);
  const auto out = clean_ok({}, "trash", "junk");
  EXPECT_EQ(out["freedBytes"], 0);
  EXPECT_EQ(out["deletedCount"], 0);
  EXPECT_EQ(out["failedCount"], 0);
  EXPECT_EQ(out["skippedCount"], 0);
  EXPECT_THAT(
      log_lines(),
      ElementsAre("INFO [clean] scope=junk mode=trash removed=0 skipped=0 failed=0  freed=0B"));
  // The totals are updated only when bytes were freed or something was deleted, so an empty clean
  // does not even create the file.
  EXPECT_FALSE(tree.exists("config/Brumlet/lifetime.json"));
  EXPECT_THAT(clean_events(), ElementsAre(nlohmann::json{{"had_failures", false},
                                                         {"items_bucket", "none"},
                                                         {"freed_bucket", "none"},
                                                         {"mode", "trash"},
                                                         {"scope", "junk"}}));
  const auto sent = account_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The two go out as separate tasks, in either order.
  std::vector<std::string> bodies{sent[0].path + " " + sent[0].body,
                                  sent[1].path + " " + sent[1].body};
  // Sorting fixes the order: /recordActivity comes before /reportStatus, as c sorts before p.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_THAT(
      bodies,
      ElementsAre(
          R"(/recordActivity {"bytesFreed":0,"deviceId":"dev1","filesAffected":0,"mode":"trash","tool":"junk"})",
          R"(/reportStatus {"deviceId":"dev1","scheduleEnabled":true,"scheduleError":null,"used":true})"));
}

// Each setting is read after the job: a record goes out only for the one
// that is on.
TEST_F(CleanFiles, ActivityRecordsNameTheScopesToolAndFollowTheSettings) {
  sign_in();
  save(/*reminders=*/false, /*sync_activity=*/true);
  // Even an empty list is refused in a scope without roots, so each of the four scopes is given
  // one before the cleans.
  tree.add({"home/Applications", Dir{}});
  tree.add({"scanned", Dir{}});
  state->duplicates_root.set(tree.path("scanned"));
  state->large_files_root.set(tree.path("scanned"));
  for (const char* scope : {"junk", "apps", "duplicates", "largeFiles"}) {
    clean_ok({}, "trash", scope);
    Runtime::shared().wait_idle();  // one record at a time, so their order is the cleans'
  }
  // The settings are swapped between cleans without a new setup, so the last clean has to pick
  // them up from the saved file.
  save(/*reminders=*/true, /*sync_activity=*/false);
  clean_ok({}, "permanent", "apps");
  std::vector<std::string> got;
  for (const auto& r : account_requests()) {
    const auto body = parse_strict_json(r.body).value();
    // A status report has no tool, so its entry ends in a blank. Of the scope names only
    // largeFiles changes on the way, to large-files.
    got.push_back(r.path + " " + (body.contains("tool") ? body["tool"].get<std::string>() : ""));
  }
  EXPECT_THAT(
      got, ElementsAre("/recordActivity junk", "/recordActivity apps", "/recordActivity duplicates",
                       "/recordActivity large-files", "/reportStatus "));
}

// What the job removed before it stopped stays removed, but is counted
// nowhere: only the ERROR line tells of it.
TEST_F(CleanFiles, ACancelledCleanLeavesOnlyItsErrorLine) {
  sign_in();
  save(/*reminders=*/true, /*sync_activity=*/true);
  tree.add({"home/.cache/app/second", 10});
  // This host gets its own setup, since the flag it raises is the one in the state registered with
  // it.
  CancellingHost cancelling;
  ASSERT_TRUE(setup_core(cancelling).ok());
  const Answer a =
      invoke_on(cancelling, "clean_files",
                clean_args({tree.path("home/.cache/app/blob"), tree.path("home/.cache/app/second")},
                           "permanent", "junk"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "operation cancelled");
  // The blob is removed first and its progress event raises the flag, so the job stops before the
  // second file. The 2048 bytes are gone, yet no lifetime file appears.
  EXPECT_FALSE(tree.exists("home/.cache/app/blob"));
  EXPECT_TRUE(tree.exists("home/.cache/app/second"));
  EXPECT_THAT(log_lines(),
              ElementsAre("ERROR [clean] scope=junk mode=permanent: operation cancelled"));
  EXPECT_FALSE(tree.exists("config/Brumlet/lifetime.json"));
  EXPECT_THAT(clean_events(), IsEmpty());
  EXPECT_THAT(account_requests(), IsEmpty());
}

// A refused scan leaves the previous root; a clean reaches only below the
// root of the last accepted scan of its kind.
TEST_F(CleanFiles, FinderScopesAreFencedToTheLastAcceptedScanRoot) {
  tree.add({"a/x", 10});
  tree.add({"a/file", 10});
  tree.add({"b/y", 20});
  // This accepted scan makes a the duplicates root. The next one names a plain file and is
  // refused, so a must still be the root when the clean runs.
  ASSERT_TRUE(host.invoke("scan_duplicates", ordered_json{{"root", tree.path("a")}}.dump()).ok);
  EXPECT_FALSE(
      host.invoke("scan_duplicates", ordered_json{{"root", tree.path("a/file")}}.dump()).ok);
  auto out = clean_ok({tree.path("a/x"), tree.path("b/y")}, "permanent", "duplicates");
  EXPECT_EQ(out["deletedCount"], 1);
  EXPECT_EQ(out["failedPaths"], ordered_json::array({tree.path("b/y")}));
  ASSERT_TRUE(host.invoke("scan_large_files", ordered_json{{"root", tree.path("b")}}.dump()).ok);
  // The large-file scan set its own root, b. The file under a now fails, although a is still the
  // root for duplicates: the two kinds do not share a fence.
  out = clean_ok({tree.path("a/file"), tree.path("b/y")}, "permanent", "largeFiles");
  EXPECT_EQ(out["deletedCount"], 1);
  EXPECT_EQ(out["failedPaths"], ordered_json::array({tree.path("a/file")}));
  EXPECT_FALSE(tree.exists("a/x"));
  EXPECT_FALSE(tree.exists("b/y"));
  EXPECT_TRUE(tree.exists("a/file"));
}

TEST(AppsScopeRoots, AreTheApplicationFoldersThatExist) {
  ASSERT_FALSE(is_folder("/Applications")) << "these cases need a system without /Applications";
  TempTree tree;
  tree.add({"real", Dir{}});
  // In the last case Applications is a plain file and is dropped, while Library is a link to a
  // folder and counts. The result keeps the link's own path, not that of its target.
  const struct {
    std::vector<testing::TreeEntry> home;
    std::vector<std::string> roots;  // relative to the home folder
  } cases[] = {
      {{}, {}},
      {{{"Applications", Dir{}}, {"Library", Dir{}}}, {"Applications", "Library"}},
      {{{"Library", Dir{}}}, {"Library"}},
      {{{"Applications", 10}, {"Library", Symlink{"../real"}}}, {"Library"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own home, home0 to home3, so that entries of one case do not show up in
    // the next.
    const std::string home = "home" + std::to_string(n++);
    tree.add({home, Dir{}});
    for (const auto& e : c.home) {
      // The table's paths are relative to a home, so a copy of the entry is placed under this
      // case's home.
      auto entry = e;
      entry.path = home + "/" + e.path;
      tree.add(entry);
    }
    testing::ScopedEnv env;
    env.set("HOME", tree.path(home));
    std::vector<std::string> expected;
    for (const auto& r : c.roots)
      expected.push_back(tree.path(home + "/" + r));
    EXPECT_EQ(apps_scope_roots(), expected) << home;
  }
}

// Without a home folder the two home-based names are not taken relative to
// the working directory.
TEST(AppsScopeRoots, WithoutAHomeFolderOnlyTheSystemFolderCounts) {
  ASSERT_FALSE(is_folder("/Applications")) << "this case needs a system without /Applications";
  TempTree tree{{"Applications", Dir{}}, {"Library", Dir{}}};
  testing::ScopedEnv env;
  env.unset("HOME");
  const std::string cwd = tree.root();
  // Unsetting HOME is not enough where the password database can name a home folder, so the call
  // runs under an identity that has no entry there.
  auto got = testing::run_unprivileged(
      [&] {
        // The working directory holds folders with both names, so taking them as relative paths
        // would give 2 and not 0. A failed chdir returns its own text, which cannot be mistaken
        // for a count.
        if (::chdir(cwd.c_str()) != 0) return std::string("chdir failed");
        return std::to_string(apps_scope_roots().size());
      },
      testing::Identity::NoPasswordEntry);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "0");
}

}  // namespace
}  // namespace brumlet
