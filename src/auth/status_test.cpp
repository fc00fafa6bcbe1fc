/*
 * Drives auth_status and sign_out against fake identity and account services, comparing the JSON
 * reply, the local state (session file plus refresh token) and the requests the services saw. The
 * fixture's helpers put a session and a token in place, then wait for the callback's reply. A
 * check refreshes at the identity service first, asks the account service about the device second,
 * and with reminders on starts a status report on the shared Runtime. That report can outlast the
 * reply, so tests that count it call wait_idle first.
 */
#include "src/auth/status.h"

#include <chrono>

#include "src/auth/pending_sign_in.h"
#include "src/auth/session.h"
#include "src/log.h"
#include "src/settings.h"
#include "testing/auth_fixture.h"

namespace brumlet {
namespace {

using ::testing::IsEmpty;
using testing::kNow;
using testing::Reply;

constexpr char kSession[] = R"({"email":"a@b.cd","uid":"u1","lastVerified":LV,"deviceId":"dev1"})";

class Status : public testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Reminders start off, so no status report adds its own requests to the ones a test counts.
    save_settings_with_reminders(false);
  }
  void save_settings_with_reminders(bool on) {
    Settings s;
    s.reminders = on;
    s.schedule_enabled = true;
    (void)save_settings_file(s);
  }
  // Being signed in takes both a session and a stored token, so this writes the two together. An
  // empty `device` gives a session that has no device id yet.
  void signed_in(uint64_t last_verified = kNow - 100, std::string device = "dev1") {
    save_session({"a@b.cd", "u1", last_verified, std::move(device)});
    ASSERT_TRUE(store_.write("rt-seed").ok());
  }
  Result<ordered_json> status() {
    return await([&](ReplyCallback done) { auth_status(auth(), Runtime::shared(), done); });
  }
  Result<ordered_json> out() {
    return await([&](ReplyCallback done) { sign_out(auth(), done); });
  }
  // True needs both halves, so a false result proves only that at least one of them is gone.
  bool signed_in_locally() { return load_session().has_value() && store_.peek().has_value(); }
};

// `email` and `days` are pasted in as raw JSON: a string brings its own quotes, and an absent
// value is the word null. The comparison is textual, so member order counts too.
std::string reply(bool in, const char* email, const char* days, bool unconfigured = false) {
  return std::string(R"({"signedIn":)") + (in ? "true" : "false") + R"(,"email":)" + email +
         R"(,"offlineDaysLeft":)" + days + R"(,"unconfigured":)" +
         (unconfigured ? "true" : "false") + R"(,"storageWarning":null})";
}

TEST_F(Status, WithoutASessionOrATokenNothingIsAskedOrDeleted) {
  EXPECT_EQ(shown(status()), reply(false, "null", "null"));
  // A session without a token is signed out and its email is not shown, yet the file must stay.
  save_session({"a@b.cd", "u1", 1, "dev1"});
  EXPECT_EQ(shown(status()), reply(false, "null", "null"));
  EXPECT_TRUE(load_session());
  // An empty API key turns on `unconfigured`. The email appears once a token is stored as well,
  // but signedIn stays false and neither half is deleted.
  env_.set("BRUMLET_FIREBASE_API_KEY", "");
  EXPECT_EQ(shown(status()), reply(false, "null", "null", true));
  ASSERT_TRUE(store_.write("rt-seed").ok());
  EXPECT_EQ(shown(status()), reply(false, R"("a@b.cd")", "null", true));
  EXPECT_THAT(fakes_.identity.requests(), IsEmpty());
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
  EXPECT_TRUE(signed_in_locally());
}

TEST_F(Status, OfflineGraceCountsWholeDaysUpToThirty) {
  struct Case {
    uint64_t ago;  // seconds since lastVerified
    std::string shown;
  };
  // Remaining time is rounded up to whole days. After 864001 s, 1727999 s are left, a little under
  // 20 days, shown as 20; after 2591999 s the last second still shows 1. At exactly 2592000 s
  // nothing is left and the session no longer counts, though its email is still shown.
  const Case cases[] = {
      {10 * 86400 + 1, reply(true, R"("a@b.cd")", "20")},
      {2591999, reply(true, R"("a@b.cd")", "1")},
      {2592000, reply(false, R"("a@b.cd")", "0")},
      {2592001, reply(false, R"("a@b.cd")", "0")},
      {400 * 86400, reply(false, R"("a@b.cd")", "0")},
      {0, reply(true, R"("a@b.cd")", "30")},
  };
  env_.set("BRUMLET_TEST_IDENTITY_BASE", testing::refused_base());
  for (const auto& c : cases) {
    signed_in(kNow - c.ago);
    const std::string before = file("session.json");
    EXPECT_EQ(shown(status()), c.shown) << c.ago;
    // An offline answer must not touch lastVerified, or each offline start would extend the grace
    // by another 30 days.
    EXPECT_EQ(file("session.json"), before);
    EXPECT_EQ(store_.peek(), "rt-seed");
  }
  // The age would be negative here; the answer is capped at the full 30 days rather than wrapping
  // round in unsigned arithmetic.
  signed_in(kNow + 5000);  // the clock stands before lastVerified
  EXPECT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
}

TEST_F(Status, ARefusedRefreshSignsOutLocally) {
  // An answered refusal differs from an unreachable service: even a 503 ends the session at once,
  // with no grace. A sign-in already under way in the browser keeps its pending file.
  for (const int code : {400, 503}) {
    signed_in();
    save_pending_sign_in({std::string(32, 'c'), std::string(64, 's'), 0});
    fakes_.identity.reply_once("/v1/token", {code, R"({"error":"x"})"});
    EXPECT_EQ(shown(status()), reply(false, "null", "null")) << code;
    EXPECT_FALSE(tree_.exists("Brumlet/session.json"));
    EXPECT_FALSE(store_.peek());
    EXPECT_TRUE(tree_.exists("Brumlet/pending-signin.json"));
  }
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
}

TEST_F(Status, TheDeviceCheckDecides) {
  struct Case {
    Reply reply;
    bool admitted;
    bool logged;
  };
  // Only a 401 or a readable 200 with `revoked` true turns the device away. Any other reply here
  // admits it, including a 500 whose body says revoked and a body that repeats the key, which
  // read_check_response rejects.
  const Case cases[] = {
      {{401, "{}"}, false, true},
      {{200, R"({"revoked":true})"}, false, false},
      {{200, R"({"revoked":false,"x":1})"}, true, false},
      {{200, "{}"}, true, false},
      {{200, "not json"}, true, false},
      {{200, R"({"revoked":true,"revoked":true})"}, true, false},
      {{500, R"({"revoked":true})"}, true, false},
      {{403, "{}"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    // The log is searched after each case, so a warning from an earlier one must not be found.
    clear_log_files();
    signed_in(kNow - 5 * 86400);
    // The clock moves on each round while signed_in counts from the fixed kNow, so the expected
    // lastVerified is a new value every time.
    clock_.advance(1);
    fakes_.account.reply_once("/checkDevice", c.reply);
    if (c.admitted) {
      EXPECT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
      EXPECT_EQ(load_session(), (Session{"a@b.cd", "u1", clock_.unix_now(), "dev1"}));
      // The seed is "rt-seed", so the prefix "rt+" shows that the token from the refresh has
      // replaced it.
      EXPECT_THAT(store_.peek().value_or(""), ::testing::StartsWith("rt+"));
    } else {
      EXPECT_EQ(shown(status()), reply(false, "null", "null"));
      EXPECT_FALSE(signed_in_locally());
    }
    const std::string warn =
        "WARN [auth] checkDevice returned 401; treating this device as signed out";
    EXPECT_EQ(read_log_text().find(warn) != std::string::npos, c.logged);
  }
  const auto checks = fakes_.account.requests("/checkDevice");
  ASSERT_EQ(checks.size(), std::size(cases));
  EXPECT_EQ(checks[0].body,
            R"({"appVersion":"0.1.27","deviceId":"dev1","deviceName":"pc","platform":"linux"})");
}

TEST_F(Status, AnUnreachableCheckOrAnOddRefreshReplyStillAdmits) {
  // Last verified at second 1, the session is far past the grace. A reply of 30 days therefore
  // shows that neither half of this test is handled as offline.
  signed_in(1);
  // Without a refresh_token in the reply the device check is skipped and the old token stays, yet
  // lastVerified is renewed.
  fakes_.identity.reply_once("/v1/token", {200, R"({"id_token":"i"})"});
  EXPECT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
  EXPECT_EQ(load_session()->last_verified, kNow);
  EXPECT_EQ(store_.peek(), "rt-seed");

  env_.set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  signed_in(1);
  EXPECT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  EXPECT_EQ(load_session()->last_verified, kNow);
}

// The check made a device id for a session without one, and the write-back
// used to drop it again, so every start registered a new device.
TEST_F(Status, TheDeviceIdStaysTheSameAcrossChecks) {
  // The first check has to make an id and save it; the second must send that same id.
  signed_in(1, "");
  ASSERT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  ASSERT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  const auto checks = fakes_.account.requests("/checkDevice");
  ASSERT_EQ(checks.size(), 2u);
  const std::string first = nlohmann::json::parse(checks[0].body)["deviceId"];
  EXPECT_THAT(first, ::testing::MatchesRegex("^[0-9a-f]{32}$"));
  EXPECT_EQ(nlohmann::json::parse(checks[1].body)["deviceId"], first);
  EXPECT_EQ(load_session()->device_id, first);
}

TEST_F(Status, ASignedInReplyStartsAStatusReportWhileRemindersAreOn) {
  save_settings_with_reminders(true);
  signed_in();
  // The report renews through the program's own store: give it the token too.
  write("session.token", "rt-file");
  ASSERT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  // The report runs after the reply has been given, so its request is counted only once the
  // runtime is idle.
  Runtime::shared().wait_idle();
  const auto reports = fakes_.account.requests("/reportStatus");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"deviceId":"dev1","scheduleEnabled":true,"scheduleError":null,"used":false})");

  save_settings_with_reminders(false);
  ASSERT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  Runtime::shared().wait_idle();
  // Still the one report from the first half: with reminders off the second check added none.
  EXPECT_EQ(fakes_.account.requests("/reportStatus").size(), 1u);
}

// The offline rows: still signed in, a status report is started as after a
// check, and its own refresh fails at the same unreachable service; past
// the grace nothing is started.
TEST_F(Status, OfflineAndSignedInTheStatusReportIsStillStarted) {
  struct Case {
    bool reminders;
    uint64_t ago;
    std::string shown;
    // Connections to the identity service: one for the check itself, and a second when the report
    // tries its own refresh.
    size_t refreshes;
  };
  const Case cases[] = {
      {true, 10 * 86400 + 1, reply(true, R"("a@b.cd")", "20"), 2},
      {false, 10 * 86400 + 1, reply(true, R"("a@b.cd")", "20"), 1},
      {true, 2592000, reply(false, R"("a@b.cd")", "0"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reminders) + " " + std::to_string(c.ago));
    // A new server for each case starts the connection count at zero.
    testing::DroppingServer identity;
    env_.set("BRUMLET_TEST_IDENTITY_BASE", identity.base());
    save_settings_with_reminders(c.reminders);
    signed_in(kNow - c.ago);
    write("session.token", "rt-file");  // the report's own store
    EXPECT_EQ(shown(status()), c.shown);
    Runtime::shared().wait_idle();
    EXPECT_EQ(identity.connections(), c.refreshes);
    EXPECT_EQ(file("session.token"), "rt-file");
  }
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
}

// A kept-alive connection that dies once the server has read the check:
// libcurl would send the check again on a new one.
TEST_F(Status, TheDeviceCheckReachesTheServiceOnce) {
  testing::DroppingServer server(R"({"refresh_token":"rt2","id_token":"idt"})");
  env_.set("BRUMLET_TEST_IDENTITY_BASE", server.base())
      .set("BRUMLET_FUNCTIONS_BASE", server.base());
  signed_in(1);
  EXPECT_EQ(shown(status()), reply(true, R"("a@b.cd")", "30"));
  // The exact list matters: a check sent again on a new connection would appear as a third entry.
  EXPECT_THAT(server.requests(), ::testing::ElementsAre("POST /v1/token", "POST /checkDevice"));
}

TEST_F(Status, SignOutTellsTheServiceWhenItCan) {
  signed_in();
  write("session.token", "old-file");
  save_pending_sign_in({std::string(32, 'c'), std::string(64, 's'), 0});
  EXPECT_EQ(shown(out()), "null");
  const auto revokes = fakes_.account.requests("/revokeDevice");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, R"({"data":{"deviceId":"dev1"}})");
  EXPECT_FALSE(tree_.exists("Brumlet/session.json"));
  // The token file goes along with the store's token, while the pending sign-in stays.
  EXPECT_FALSE(tree_.exists("Brumlet/session.token"));
  EXPECT_FALSE(store_.peek());
  EXPECT_TRUE(tree_.exists("Brumlet/pending-signin.json"));
}

TEST_F(Status, SignOutOfflineOrRefusedStillSignsOutLocally) {
  // With the identity service unreachable no revoke is sent, which is why the count at the end is
  // one and not two.
  env_.set("BRUMLET_TEST_IDENTITY_BASE", testing::refused_base());
  signed_in();
  EXPECT_EQ(shown(out()), "null");
  EXPECT_FALSE(signed_in_locally());
  env_.set("BRUMLET_TEST_IDENTITY_BASE", fakes_.identity.base());
  signed_in();
  fakes_.account.reply_once("/revokeDevice", {500, "{}"});
  EXPECT_EQ(shown(out()), "null");
  EXPECT_FALSE(signed_in_locally());
  EXPECT_EQ(fakes_.account.requests("/revokeDevice").size(), 1u);
}

TEST_F(Status, SignOutIsCutAfterSixSecondsOfAHangingService) {
  signed_in();
  fakes_.account.reply("/revokeDevice", Reply::hang());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(out()), "null");
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound sits just under the 6 s cut to allow for timer slack; the upper one only rules
  // out waiting for the hung reply.
  EXPECT_GE(took, std::chrono::milliseconds(5900));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(signed_in_locally());
  fakes_.account.release_hangs();
}

// An absent `revoked` reads as false. Trailing text after the object, a value that is not a
// boolean or a top level that is not an object gives none, which the device check treats as
// admitted.
TEST(CheckResponse, Reads) {
  EXPECT_EQ(read_check_response(R"({"revoked":true})")->revoked, true);
  EXPECT_EQ(read_check_response(R"({"other":[]})")->revoked, false);
  EXPECT_FALSE(read_check_response(R"({"revoked":true} {})"));
  EXPECT_FALSE(read_check_response(R"({"revoked":"yes"})"));
  EXPECT_FALSE(read_check_response(R"([true])"));
}

}  // namespace
}  // namespace brumlet
