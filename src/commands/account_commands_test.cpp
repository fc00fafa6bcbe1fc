/*
 * Runs the account, site-page and contribute commands through a fake host and checks the text of
 * each answer, the requests the fake services received, the addresses handed to the opener and the
 * sign-in files left on disk. The fixture gives every test its own temporary configuration folder,
 * with the environment set before the core is wired. A typical test plants a sign-in, queues a
 * reply on the fake account service, invokes a command and compares the answer as one string.
 * Commands that sign out empty the planted state, so tests that loop over them sign in again each
 * round.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/app/setup.h"
#include "src/auth/session.h"
#include "src/commands/app_commands.h"
#include "src/runtime.h"
#include "testing/fake_host.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::FakeHost;
using ::testing::IsEmpty;
using testing::Reply;
using ::testing::StartsWith;

constexpr char kRetry[] = "That did not work. Please try again.";

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration home is the tree's root, so the data folder is Brumlet directly below it.
    // HOSTNAME and COMPUTERNAME are pinned so that the machine running the tests supplies neither.
    env.set("XDG_CONFIG_HOME", tree.root())
        .set("HOME", tree.path("home"))
        .set("BRUMLET_TEST_SECRET_STORE", "none")
        .set("BRUMLET_SITE_URL", "https://site.test")
        .unset("HOSTNAME")
        .set("COMPUTERNAME", "pc");
    fakes.point_at(env);
    // Comes last because setup has to find the environment and the fakes in place. A failed ASSERT
    // here also keeps the test body from running.
    ASSERT_TRUE(setup_core(host).ok());
  }
  void TearDown() override {
    // The sign-out slot is shared by the whole process and outlives this fixture, so it is emptied
    // before the next test.
    set_local_sign_out(nullptr);
    // Jobs still running on the shared runtime could use the fakes and the tree, which go away
    // with the fixture, or add a violation after the check below.
    Runtime::shared().wait_idle();
    EXPECT_THAT(fakes.violations(), IsEmpty());
  }

  // A stored session and refresh token (the file, as secure storage is off).
  void sign_in(std::string email = "a@b.cd") {
    save_session({std::move(email), "u1", 1'700'000'000, "dev1"});
    tree.add({"Brumlet/session.token", testing::Content{"rt-seed"}});
    // The same id that the revoke_device case sends, which makes that case revoke this very
    // installation.
    tree.add({"Brumlet/device-id", testing::Content{"0123456789abcdef0123456789abcdef"}});
  }
  // Needs both the session record and the refresh token, so losing either one reads as signed out.
  // Tests that must know both are gone check the two files as well.
  bool signed_in_locally() const {
    return load_session().has_value() && read_refresh_token().has_value();
  }
  bool exists(const char* name) const {
    return ::access(tree.path(std::string("Brumlet/") + name).c_str(), F_OK) == 0;
  }
  // Folds success and body into one string, so one comparison covers both: a refused page gives
  // "error: Unknown page.", a plain success gives "null".
  static std::string shown(const Answer& a) { return a.ok ? a.body : "error: " + a.body; }
  // Addresses handed to the opener so far, in the order recorded. The list only grows within a
  // test, hence the before and after counts.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& r : host.records("open_target"))
      out.push_back(r.detail.get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so the host goes first and the tree last, after
  // everything that may still point into it.
  testing::TempTree tree{{"home", testing::Dir{}}};
  testing::FakeServices fakes;
  testing::ScopedEnv env;
  FakeHost host;
};

// Each action: its path, its body on the wire, its reply and what it does
// to the local sign-in, on a 2xx reply carrying a result.
TEST_F(AccountCommands, ActionsPostTheirNameAndSortedPayloadAndHandleTheResult) {
  struct Case {
    const char* command;
    const char* args;
    const char* path;
    const char* body;
    const char* reply;
    bool signs_out;
  };
  // The arguments list marketingSimilar first and the expected bodies list marketingBroader first,
  // which shows that members are sorted on the way out. Only export_account_data passes the
  // service's result on; the others answer null although the same result came back.
  const Case cases[] = {
      {"set_marketing_prefs",
       R"({"marketingSimilar":false,"marketingBroader":false,"securityAlerts":false})",
       "/updateMarketingPrefs",
       R"({"data":{"marketingBroader":false,"marketingSimilar":false,"securityAlerts":false}})",
       "null", false},
      {"set_marketing_prefs",
       R"({"marketingSimilar":true,"marketingBroader":false,"securityAlerts":true})",
       "/updateMarketingPrefs",
       R"({"data":{"marketingBroader":false,"marketingSimilar":true,"securityAlerts":true}})",
       "null", false},
      // this installation's own id: sent, and the session stays
      {"revoke_device", R"({"deviceId":"0123456789abcdef0123456789abcdef"})", "/revokeDevice",
       R"({"data":{"deviceId":"0123456789abcdef0123456789abcdef"}})", "null", false},
      {"export_account_data", "", "/exportData", R"({"data":{}})",
       R"({"a":[1,{"x":2,"y":1}],"z":"s"})", false},
      {"revoke_all_devices", "", "/revokeAllDevices", R"({"data":{}})", "null", true},
      {"delete_account", "", "/deleteAccount", R"({"data":{}})", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Repeated each round because revoke_all_devices and delete_account remove what the round
    // before planted.
    sign_in();
    // The members arrive as z, a and y, x, while the export case expects a, z and x, y. The array
    // keeps its order, since only object members are sorted.
    fakes.account.reply_once(c.path, {200, R"({"result":{"z":"s","a":[1,{"y":1,"x":2}]}})"});
    // set_marketing_prefs uses its path twice: the second round starts from one earlier request
    // and must end with two.
    const size_t before = fakes.account.requests(c.path).size();
    EXPECT_EQ(shown(host.invoke(c.command, c.args)), c.reply);
    const auto sent = fakes.account.requests(c.path);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "POST");
    EXPECT_EQ(sent.back().body, c.body);
    EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
    EXPECT_EQ(signed_in_locally(), !c.signs_out);
    // The installation's id survives even the two actions that sign out.
    EXPECT_TRUE(exists("device-id"));
  }
}

// The service's own message is shown only when error is an object whose message is a string. Any
// other failure gets the general retry text, and a 2xx reply without a usable result still counts
// as success and answers null.
TEST_F(AccountCommands, ActionRepliesOutsideSuccessAndBodiesThatAreNotJson) {
  struct Case {
    int status;
    const char* body;
    const char* shown;  // export_account_data's answer
  };
  // An empty message is still a string and is shown as such, while the number 7 is not. The array
  // holding a result answers null because the result must sit in the top-level object.
  const Case cases[] = {
      {403, R"({"error":{"message":"You cannot do that from here."}})",
       "error: You cannot do that from here."},
      {400, R"({"error":{"message":""}})", "error: "},
      {500, "<html>oops</html>", "error: That did not work. Please try again."},
      {500, R"({"error":"flat"})", "error: That did not work. Please try again."},
      {404, R"({"error":{"message":7}})", "error: That did not work. Please try again."},
      {401, "", "error: That did not work. Please try again."},
      {200, "not json", "null"},
      {200, R"({"ok":true})", "null"},
      {200, R"([{"result":1}])", "null"},
      {204, "", "null"},
  };
  // One sign-in serves every round: the 401 does not end it, or the later rounds would answer that
  // no sign-in is in progress.
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fakes.account.reply_once("/exportData", {c.status, c.body});
    EXPECT_EQ(shown(host.invoke("export_account_data")), c.shown);
  }
}

TEST_F(AccountCommands, OnlyASuccessfulRevokeAllOrDeleteSignsOut) {
  struct Case {
    int status;
    const char* body;
    bool signs_out;
  };
  // The status alone decides: a 302 is no success and keeps the sign-in, while a 200 signs out
  // even when its body cannot be parsed.
  const Case cases[] = {
      {403, R"({"error":{"message":"No."}})", false},
      {500, "not json", false},
      {302, "", false},
      {200, "not json", true},
  };
  for (const char* command : {"revoke_all_devices", "delete_account"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + std::to_string(c.status));
      sign_in();
      // Wrapping the literal in a std::string compares the text; two const char pointers would
      // compare addresses.
      fakes.account.reply_once(
          command == std::string("delete_account") ? "/deleteAccount" : "/revokeAllDevices",
          {c.status, c.body});
      EXPECT_EQ(host.invoke(command).ok, c.signs_out);
      EXPECT_EQ(signed_in_locally(), !c.signs_out);
      // Checked file by file, because signed_in_locally already turns false when one of the two is
      // gone.
      EXPECT_EQ(exists("session.json"), !c.signs_out);
      EXPECT_EQ(exists("session.token"), !c.signs_out);
    }
  }
}

TEST_F(AccountCommands, WithoutAUsableSignInNothingReachesTheAccountService) {
  const char* commands[] = {"account_summary", "export_account_data", "revoke_all_devices",
                            "delete_account"};
  // Nothing has been planted yet, so there is neither a session nor a token to work with.
  for (const char* command : commands) {
    EXPECT_EQ(shown(host.invoke(command)), "error: No sign-in is in progress.") << command;
  }
  EXPECT_EQ(shown(host.invoke("revoke_device", R"({"deviceId":"d"})")),
            "error: No sign-in is in progress.");
  // A stored token that the identity service refuses is no sign-in either,
  // and nothing is deleted for it.
  sign_in();
  fakes.identity.reply("/v1/token", {400, R"({"error":{"message":"TOKEN_EXPIRED"}})"});
  EXPECT_EQ(shown(host.invoke("delete_account")), "error: No sign-in is in progress.");
  EXPECT_TRUE(signed_in_locally());
  // Counts requests on every path, so it covers the signed-out calls as well as the refused token.
  EXPECT_THAT(fakes.account.requests(), IsEmpty());
}

TEST_F(AccountCommands, UnreachableServiceNamesTheFailure) {
  sign_in();
  // Set after setup has run and still effective, so the address is read when a command runs and
  // not kept from setup.
  env.set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  for (const char* command : {"account_summary", "delete_account"}) {
    const Answer a = host.invoke(command);
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.body, StartsWith("Could not reach the sign-in service: ")) << command;
    // Something must follow the fixed prefix, namely the reason for the failure.
    EXPECT_GT(a.body.size(), std::string("Could not reach the sign-in service: ").size());
  }
  // delete_account was among the failed commands, so a request that got no reply must not sign
  // out.
  EXPECT_TRUE(signed_in_locally());
}

// The service reads the request, then its kept-alive connection dies:
// the action fails as any unreachable one, and was sent once.
TEST_F(AccountCommands, AnActionReachesTheServiceOnce) {
  testing::DroppingServer server(R"({"refresh_token":"rt2","id_token":"idt"})");
  // Both services share the one server, so its list shows the token exchange and the action in
  // order.
  env.set("BRUMLET_TEST_IDENTITY_BASE", server.base()).set("BRUMLET_FUNCTIONS_BASE", server.base());
  sign_in();
  EXPECT_THAT(shown(host.invoke("delete_account")),
              StartsWith("error: Could not reach the sign-in service: "));
  // Sending the request again after the connection died would add a third entry, and a deletion
  // must not be repeated unasked.
  EXPECT_THAT(server.requests(), ::testing::ElementsAre("POST /v1/token", "POST /deleteAccount"));
  EXPECT_TRUE(signed_in_locally());
}

TEST_F(AccountCommands, SummaryPassesTheServiceValueThroughWithSortedMembers) {
  sign_in();
  fakes.account.reply_once("/accountSummary",
                           {200, R"({"plan":"free","devices":[{"name":"pc","id":"d1"}],)"
                                 R"("createdAt":1700000000123,"ratio":0.5})"});
  // Sorting reaches nested objects, with id before name inside the device. The 13-digit number
  // comes back digit for digit, not rounded or in exponent form.
  EXPECT_EQ(shown(host.invoke("account_summary")),
            R"({"createdAt":1700000000123,"devices":[{"id":"d1","name":"pc"}],"plan":"free",)"
            R"("ratio":0.5})");
  const auto sent = fakes.account.requests("/accountSummary");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].body, "");

  fakes.account.reply_once("/accountSummary", {200, "[1,null]"});
  EXPECT_EQ(shown(host.invoke("account_summary")), "[1,null]");
  fakes.account.reply_once("/accountSummary", {503, R"({"error":{"message":"down"}})"});
  // Unlike the actions, the summary ignores the service's message and reports only the status.
  EXPECT_EQ(shown(host.invoke("account_summary")), "error: We could not load your account (503).");
  fakes.account.reply_once("/accountSummary", {403, ""});
  EXPECT_EQ(shown(host.invoke("account_summary")), "error: We could not load your account (403).");
  fakes.account.reply_once("/accountSummary", {200, "{\"plan\":"});
  // A cut-off body is an error here, whereas the actions answer null to a 200 that is not JSON.
  EXPECT_THAT(shown(host.invoke("account_summary")),
              StartsWith("error: error decoding response body: "));
  EXPECT_TRUE(signed_in_locally());
}

TEST_F(AccountCommands, OnlyTheFiveSitePagesOpenByteForByte) {
  struct Case {
    const char* path;
    bool opens;
  };
  // The match is exact, so case, a trailing slash, a query or a space is enough to refuse.
  // /contribute is refused too, as it has a command of its own.
  const Case cases[] = {
      {"/account", true},  {"/help", true},      {"/privacy", true},   {"/terms", true},
      {"/download", true}, {"/help/", false},    {"/Help", false},     {"help", false},
      {"", false},         {"/account/", false}, {"/help?x=1", false}, {"/contribute", false},
      {"//help", false},   {"/help ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = opened().size();
    const Answer a = host.invoke("open_site_page", ordered_json{{"path", c.path}}.dump());
    if (c.opens) {
      EXPECT_EQ(shown(a), "null");
      ASSERT_EQ(opened().size(), before + 1);
      EXPECT_EQ(opened().back(), std::string("https://site.test") + c.path);
    } else {
      EXPECT_EQ(shown(a), "error: Unknown page.");
      EXPECT_EQ(opened().size(), before);
    }
  }
  EXPECT_EQ(shown(host.invoke("open_account_page")), "null");
  EXPECT_EQ(opened().back(), "https://site.test/account");

  // The site address is used as set, a trailing slash included.
  env.set("BRUMLET_SITE_URL", "https://site.test/");
  EXPECT_EQ(shown(host.invoke("open_site_page", R"({"path":"/help"})")), "null");
  // The base ends in a slash and the path begins with one; neither is trimmed, hence two in a row.
  EXPECT_EQ(opened().back(), "https://site.test//help");
}

TEST_F(AccountCommands, ContributeAddressCarriesTheEncodedEmailOfTheSession) {
  struct Case {
    const char* email;  // null: signed out
    const char* address;
  };
  // Letters, digits and - . _ ~ stay as they are and every other byte becomes %XX: + gives %2B, a
  // space %20, and the two UTF-8 bytes of ü give %C3%BC. An empty email adds no query at all.
  const Case cases[] = {
      {nullptr, "https://site.test/contribute"},
      {"", "https://site.test/contribute"},
      {"Jo.Smith+tag9@mail.example",
       "https://site.test/contribute?prefilled_email=Jo.Smith%2Btag9%40mail.example"},
      {"a-b_c~d@x.y", "https://site.test/contribute?prefilled_email=a-b_c~d%40x.y"},
      {"j\xc3\xbc r/@x.y", "https://site.test/contribute?prefilled_email=j%C3%BC%20r%2F%40x.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Clears the session of the round before, so that a null email really means signed out.
    sign_out_locally();
    // Only the session record is written, without a token: the email is all that this page needs.
    if (c.email != nullptr) save_session({c.email, "u1", 1, "dev1"});
    EXPECT_EQ(shown(host.invoke("open_contribute_page")), "null");
    EXPECT_EQ(opened().back(), c.address);
  }
  EXPECT_THAT(fakes.account.requests(), IsEmpty());
}

TEST_F(AccountCommands, OpenerFailureIsTheReply) {
  host.fail_open_target("no handler for https");
  EXPECT_EQ(shown(host.invoke("open_account_page")), "error: no handler for https");
  EXPECT_EQ(shown(host.invoke("open_site_page", R"({"path":"/terms"})")),
            "error: no handler for https");
  EXPECT_EQ(shown(host.invoke("open_contribute_page")), "error: no handler for https");
  // An unknown page never reaches the opener.
  EXPECT_EQ(shown(host.invoke("open_site_page", R"({"path":"/x"})")), "error: Unknown page.");
  // Failed attempts are recorded too: account, terms and contribute make three, and the unknown
  // page adds none.
  EXPECT_EQ(opened().size(), 3u);
}

}  // namespace
}  // namespace brumlet
