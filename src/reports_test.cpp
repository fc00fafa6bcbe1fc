/*
 * Drives the reports, and the host commands that send problem reports, flags and settings, against
 * fake identity and account services. The fixture points the environment at a temporary tree and
 * at the fakes, and a test signs in by writing session files into that tree. Direct reports are
 * awaited through their `done` callback, commands through their reply. Requests are read only
 * after the shared run time has gone idle, so background reports are counted as well. Expected
 * bodies are compared as whole strings, which also pins the sorted key order.
 */
#include "src/reports.h"

#include <unistd.h>

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/explain/matcher.h"
#include "kit/files.h"
#include "src/app/app_state.h"
#include "src/app/setup.h"
#include "src/auth/online.h"
#include "src/auth/secret_store.h"
#include "src/auth/session.h"
#include "src/log.h"
#include "src/runtime.h"
#include "src/scheduler.h"
#include "src/settings.h"
#include "testing/fake_host.h"
#include "testing/fake_services.h"
#include "testing/keyring.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::FakeServices;
using ::testing::HasSubstr;
using testing::Reply;
using testing::ScopedEnv;
using ::testing::StartsWith;

// A refresh token that form encoding must escape.
constexpr char kRefresh[] = "rt+0/a=";

// Holds one test's tree, fakes, environment and host. The run time is the process's shared one, so
// each test has to leave it idle for the next.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store setting "none" goes with the tests that keep the refresh token in the
    // session.token file; the keyring test overrides it.
    env_.set("XDG_CONFIG_HOME", tree_.root()).set("BRUMLET_TEST_SECRET_STORE", "none");
    fakes_.point_at(env_);
    // The flag is process-wide, and a test here saves settings with telemetry off, so it is set
    // again before each test.
    telemetry_enabled_flag().store(true);
  }
  void TearDown() override {
    // Waits first, so that no task still uses the fakes while they are checked and then destroyed.
    Runtime::shared().wait_idle();
    EXPECT_THAT(fakes_.violations(), ::testing::IsEmpty());
  }
  // Writes the session as files, with no sign-in exchange, so the identity fake has seen no
  // request when the test's first report starts.
  void sign_in() {
    tree_.add({"Brumlet/session.json",
               Content{R"({"email":"a@b.cd","uid":"u1","lastVerified":1,"deviceId":"dev1"})"}});
    tree_.add({"Brumlet/session.token", Content{kRefresh}});
  }
  std::string token_file() {
    // The fallback text makes a missing file compare unlike any token, and lets a test assert that
    // it is gone.
    return read_whole_file(tree_.path("Brumlet/session.token"), 4096).value_or("<missing>");
  }
  // Built at first use, so the tests that call the report functions directly never run the core
  // setup. A test may also change the environment before the first call.
  testing::FakeHost& host() {
    if (!host_) {
      host_.emplace();
      EXPECT_TRUE(setup_core(*host_).ok());
    }
    return *host_;
  }
  std::vector<testing::RecordedRequest> sent() {
    // A report started in the background may still be on its way when a command has replied;
    // reading before the idle wait could miss it.
    Runtime::shared().wait_idle();
    return fakes_.account.requests();
  }
  // Turns a callback report into a blocking call. `start` must pass on the callback it is given,
  // and that must run exactly once: without a call this waits for ever, and a second set_value
  // would throw.
  void wait_report(std::function<void(std::function<void()>)> start) {
    std::promise<void> ended;
    start([&] { ended.set_value(); });
    ended.get_future().get();
  }

  // Members are destroyed in reverse order: the host goes first, then the environment, the fakes
  // and last the tree, so the host never outlives what it was set up with.
  testing::TempTree tree_;
  FakeServices fakes_;
  ScopedEnv env_;
  std::optional<testing::FakeHost> host_;
};

TEST_F(Reports, StatusAndActivityGoWithABearerAndSortedBodies) {
  sign_in();
  const HttpClient client = HttpClient::shared();
  // Each report is awaited before the next starts, which fixes the order of the recorded requests
  // that the indexes below rely on.
  wait_report([&](auto done) { report_status(client, true, false, "overdue", done); });
  wait_report([&](auto done) { report_status(client, false, true, std::nullopt, done); });
  wait_report([&](auto done) {
    record_activity(client, clean_tool_word("largeFiles"), 3, 4096, "permanent", done);
  });
  const auto got = sent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/reportStatus");
  EXPECT_EQ(got[0].body,
            R"({"deviceId":"dev1","scheduleEnabled":true,"scheduleError":"overdue","used":false})");
  EXPECT_EQ(got[1].body,
            R"({"deviceId":"dev1","scheduleEnabled":false,"scheduleError":null,"used":true})");
  EXPECT_EQ(got[2].path, "/recordActivity");
  EXPECT_EQ(
      got[2].body,
      R"({"bytesFreed":4096,"deviceId":"dev1","filesAffected":3,"mode":"permanent","tool":"large-files"})");
  for (const auto& r : got) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_THAT(r.header("Authorization").value_or(""), StartsWith("Bearer idt-"));
  }
  // Each report refreshed the token; the first sent the stored one, form-encoded.
  const auto refreshes = fakes_.identity.requests("/v1/token");
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[0].query, "key=test-api-key");
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The stored "rt+0/a=" arrives with + as %2B, / as %2F and = as %3D. Unescaped, a plus sign
  // would be read as a space in a form body.
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=rt%2B0%2Fa%3D");
  EXPECT_EQ(refreshes[0].header("Authorization"), std::nullopt);
  EXPECT_THAT(token_file(), StartsWith("rt+"));
  // Together with the prefix check above, this shows that the file now holds a renewed token and
  // not the one the test wrote.
  EXPECT_NE(token_file(), kRefresh);
}

// Setup hands the scheduler its report and the uninstall preparation its
// sign-out.
TEST_F(Reports, SetupWiresTheScheduleReportAndTheUninstallSignOut) {
  sign_in();
  // The first host() call runs the setup that installs the sender; without a sender this function
  // would return with nothing sent. The report goes out as a task, so sent() has to wait for it.
  report_schedule_problem(host(), "overdue");
  const auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/reportStatus");
  EXPECT_EQ(got[0].body,
            R"({"deviceId":"dev1","scheduleEnabled":true,"scheduleError":"overdue","used":false})");

  const auto answer = host().invoke("prepare_uninstall");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_THAT(answer.body, HasSubstr(R"("signedOut":true)"));
  // The token is gone from disk as well, so the reply's signedOut is backed by the files.
  EXPECT_EQ(token_file(), "<missing>");
}

TEST_F(Reports, NothingGoesOutWithoutASessionOrAFreshToken) {
  const HttpClient client = HttpClient::shared();
  wait_report([&](auto done) { report_status(client, true, false, std::nullopt, done); });
  EXPECT_TRUE(fakes_.identity.requests().empty());  // no session: not even a refresh
  sign_in();
  // One answer for each way a refresh can fail: an error status, no id token, an id token that is
  // not a string, a body that is not JSON, and a dropped connection. Two of them carry a new
  // refresh token with a 200, and even that must not replace the stored one, because the refresh
  // as a whole has failed.
  const Reply refusals[] = {
      {401, R"({"error":{"message":"TOKEN_EXPIRED"}})"},
      {200, R"({"refresh_token":"new"})"},
      {200, R"({"refresh_token":"new","id_token":7})"},
      {200, "not json"},
      Reply::drop(),
  };
  for (const Reply& r : refusals) {
    fakes_.identity.reply_once("/v1/token", r);
    wait_report([&](auto done) { record_activity(client, "junk", 1, 1, "trash", done); });
    EXPECT_EQ(token_file(), kRefresh);  // the stored token stays
  }
  // The last case has no server to answer at all, so the refresh fails at the connection.
  env_.set("BRUMLET_TEST_IDENTITY_BASE", testing::refused_base());
  wait_report([&](auto done) { report_status(client, true, false, std::nullopt, done); });
  // Covers all seven attempts at once: one signed out, five refused and one unreachable. Each
  // still ran its callback, or wait_report would not have returned.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Reports, ProblemReportsNeedAKnownPairAndAnalyticsOn) {
  // The first row pairs a kind with the wrong area, the second differs only in case, and the third
  // has an unknown kind. `sent` tells whether the request count must grow by one.
  const struct {
    const char* area;
    const char* kind;
    const char* reply;
    bool sent;
  } cases[] = {
      {"update", "poll-failed", "unknown problem kind", false},
      {"Update", "check-failed", "unknown problem kind", false},
      {"sign-in", "bogus", "unknown problem kind", false},
      {"sign-in", "poll-failed", "null", true},
      {"update", "install-failed", "null", true},
  };
  for (const auto& c : cases) {
    // Counted afresh for each row, so a request sent for a refused pair shows up at that row.
    const size_t before = sent().size();
    const auto answer =
        host().invoke("report_problem", nlohmann::json{{"area", c.area}, {"kind", c.kind}}.dump());
    EXPECT_EQ(answer.body, c.reply) << c.area << " " << c.kind;
    EXPECT_EQ(sent().size(), before + (c.sent ? 1 : 0)) << c.area << " " << c.kind;
  }
  const auto got = fakes_.account.requests("/reportProblem");
  ASSERT_FALSE(got.empty());
  // The first request belongs to the fourth row, since the three before it sent nothing. It
  // carries no bearer token, as problem reports need no session.
  EXPECT_EQ(got[0].body,
            R"({"appVersion":"0.1.27","area":"sign-in","kind":"poll-failed","os":"linux"})");
  EXPECT_EQ(got[0].header("Authorization"), std::nullopt);

  Settings off;
  off.telemetry_enabled = false;
  ASSERT_TRUE(save_settings_file(off).ok());
  // The reply is the same null as for a report that was sent, so only the unchanged request count
  // below shows that the setting was obeyed.
  EXPECT_EQ(host().invoke("report_problem", R"({"area":"update","kind":"check-failed"})").body,
            "null");
  EXPECT_EQ(fakes_.account.requests("/reportProblem").size(), got.size());
}

// Neither a 500 nor a refused connection reaches the caller: the command answers null as it does
// on success.
TEST_F(Reports, ProblemReportFailuresStillReplyNull) {
  fakes_.account.reply("/reportProblem", {500, "{}"});
  EXPECT_EQ(host().invoke("report_problem", R"({"area":"update","kind":"check-failed"})").body,
            "null");
  env_.set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  EXPECT_EQ(host().invoke("report_problem", R"({"area":"update","kind":"check-failed"})").body,
            "null");
}

TEST_F(Reports, ProblemReportIsCutAfterFiveSeconds) {
  fakes_.account.reply("/reportProblem", Reply::hang());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host().invoke("report_problem", R"({"area":"update","kind":"check-failed"})").body,
            "null");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the call did wait, with 100 ms of slack for the timer; the upper
  // one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

std::string flag_args(const std::string& id, const std::string& reason, const std::string& note) {
  // Going through dump() escapes the newline and tab in a note, which would be invalid raw inside
  // a JSON string.
  return nlohmann::json{{"id", id}, {"reason", reason}, {"note", note}}.dump();
}

TEST_F(Reports, FlagsAreCheckedThenSentWithTheEntrysReviewMonth) {
  const Explanation* entry = explanation_by_id("linux-thumbnails");
  ASSERT_NE(entry, nullptr);
  // The first row is wrong in both fields and is answered for its id, so the id is checked before
  // the reason. The other two show that both comparisons heed case.
  const struct {
    std::string id, reason;
    const char* reply;
  } refusals[] = {
      {"no-such-entry", "nonsense", "Unknown explanation."},
      {"Linux-Thumbnails", "other", "Unknown explanation."},
      {"linux-thumbnails", "Other", "unknown reason"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(host().invoke("flag_explanation", flag_args(c.id, c.reason, "")).body, c.reply);
  }
  EXPECT_TRUE(sent().empty());

  // Signed out: no Authorization header, and a 2xx is success.
  EXPECT_EQ(
      host()
          .invoke("flag_explanation", flag_args("linux-thumbnails", "what-wrong", " \n hi \t"))
          .body,
      "null");
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/flagExplanation");
  EXPECT_EQ(got[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(got[0].body,
            R"({"appVersion":"0.1.27","id":"linux-thumbnails","note":"hi","os":"linux",)"
            R"("reason":"what-wrong","reviewed":")" +
                entry->reviewed + R"("})");

  // Signing in halfway shows that the session is looked up for each flag: the same host now sends
  // a bearer token.
  sign_in();
  EXPECT_EQ(host().invoke("flag_explanation", flag_args("linux-thumbnails", "other", "")).body,
            "null");
  got = sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1].header("Authorization").value_or(""), StartsWith("Bearer idt-"));

  // Unlike a problem report, a flag tells the user of its failure, with the status when the server
  // answered and with a connection message when it did not.
  fakes_.account.reply("/flagExplanation", {404, R"({"error":"x"})"});
  EXPECT_EQ(host().invoke("flag_explanation", flag_args("linux-thumbnails", "other", "")).body,
            "We could not send that (404).");
  env_.set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  EXPECT_THAT(host().invoke("flag_explanation", flag_args("linux-thumbnails", "other", "")).body,
              StartsWith("Could not reach the sign-in service: "));
}

TEST_F(Reports, FlagNotesAreTrimmedAndCutByCharacters) {
  const std::string e_acute = "\xc3\xa9";
  // 500 characters but 1000 bytes, so a limit that counted bytes would cut this note in half.
  std::string five_hundred_wide;
  for (int i = 0; i < 500; ++i)
    five_hundred_wide += e_acute;
  // White space alone gives an empty note, and 600 letters are cut to 500. The last two rows sit
  // on the limit: 500 wide characters stay whole, and the 501st is dropped with both its bytes.
  const struct {
    std::string note, expected;
  } cases[] = {
      {" \n\r\t ", ""},
      {"\xe2\x80\x83 note \xc2\x85", "note"},  // em space and NEL are White_Space
      {std::string(600, 'a'), std::string(500, 'a')},
      {five_hundred_wide, five_hundred_wide},
      {five_hundred_wide + e_acute, five_hundred_wide},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepare_flag_note(c.note), c.expected) << c.note.size();
}

// The same hang as in the problem report test, but with a limit of fifteen seconds and an error
// text as the answer.
TEST_F(Reports, FlagIsCutAfterFifteenSeconds) {
  fakes_.account.reply("/flagExplanation", Reply::hang());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(host().invoke("flag_explanation", flag_args("linux-thumbnails", "other", "")).body,
              StartsWith("Could not reach the sign-in service: "));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(14900));
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST_F(Reports, SavingSettingsReportsStatusWhileRemindersAreOn) {
  sign_in();
  Settings s;
  s.schedule_enabled = true;
  // With reminders off the save succeeds and nothing is sent, even though the schedule is on.
  s.reminders = false;
  const auto save = [&](const Settings& v) {
    return host().invoke("save_settings", nlohmann::json{{"newSettings", to_json(v)}}.dump()).body;
  };
  EXPECT_EQ(save(s), "null");
  EXPECT_TRUE(sent().empty());
  s.reminders = true;
  EXPECT_EQ(save(s), "null");
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            R"({"deviceId":"dev1","scheduleEnabled":true,"scheduleError":null,"used":false})");
  // A failed write is answered, and the report still goes.
  ASSERT_EQ(::unlink(tree_.path("Brumlet/settings.json").c_str()), 0);
  tree_.add({"Brumlet/settings.json", testing::Dir{}});
  s.schedule_enabled = false;
  EXPECT_THAT(save(s), HasSubstr("io error"));
  got = sent();
  ASSERT_EQ(got.size(), 2u);
  // The body carries false, the value that could not be saved, so the report is built from the
  // call's settings and not from the disk.
  EXPECT_EQ(got[1].body,
            R"({"deviceId":"dev1","scheduleEnabled":false,"scheduleError":null,"used":false})");
}

TEST_F(Reports, NoTokenReachesTheLogOrStandardError) {
  sign_in();
  ::testing::internal::CaptureStderr();
  wait_report(
      [&](auto done) { report_status(HttpClient::shared(), true, false, std::nullopt, done); });
  EXPECT_EQ(host().invoke("flag_explanation", flag_args("linux-thumbnails", "other", "")).body,
            "null");
  fakes_.account.reply("/flagExplanation", Reply::drop());
  (void)host().invoke("flag_explanation", flag_args("linux-thumbnails", "other", ""));
  // Tasks still running could write to standard error after the capture ends, so they finish
  // first.
  Runtime::shared().wait_idle();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string log = read_log_text();
  std::vector<std::string> secrets = fakes_.ledger->issued_id_tokens();
  secrets.push_back(kRefresh);
  secrets.push_back(token_file());
  // Two of the entries are refresh tokens, so four means that at least two id tokens were issued.
  // Without this the loop could pass having looked for none.
  ASSERT_GE(secrets.size(), 4u);
  for (const auto& s : secrets) {
    EXPECT_EQ(err.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
}

// With the real kernel keyring (a session keyring of this process's own).
TEST_F(Reports, TheKeyringHoldsTheRenewedToken) {
  // A session keyring of the test's own keeps its token out of the user's real one.
  const auto& joined = testing::own_session_keyring();
  ASSERT_TRUE(joined.ok()) << "the kernel refused a session keyring: " << joined.error();
  env_.set("BRUMLET_TEST_SECRET_STORE", "session");
  // Email and uid are empty and there is no device id, yet the report below must still go out.
  tree_.add({"Brumlet/session.json", Content{R"({"email":"","uid":"","lastVerified":1})"}});
  ASSERT_EQ(store_refresh_token(kRefresh), std::nullopt);
  wait_report(
      [&](auto done) { report_status(HttpClient::shared(), true, false, std::nullopt, done); });
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(fakes_.identity.requests()[0].body,
            "grant_type=refresh_token&refresh_token=rt%2B0%2Fa%3D");
  const auto renewed = read_refresh_token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, kRefresh);
  // With the keyring in use, the renewed token must not be written to a file as well.
  EXPECT_FALSE(tree_.exists("Brumlet/session.token"));
  (void)process_secret_store().remove();  // the process's keyring serves later cases too
}

}  // namespace
}  // namespace brumlet
