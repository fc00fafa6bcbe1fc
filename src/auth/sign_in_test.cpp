/*
 * Runs the device pairing and the e-mailed code against scripted account and identity services,
 * then checks what is left behind. A test usually scripts one answer with reply_once, drives
 * start, poll, request or submit through await, and compares the shown reply or error text. It
 * then looks at the places where a sign-in leaves its mark: the pending slot in AppState,
 * pending-signin.json, session.json, the secret store and the log. The slot and the file are
 * checked separately because they follow different rules: a poll also accepts a record found only
 * in the file, while an e-mail request does not.
 */
#include "src/auth/sign_in.h"

#include <sys/stat.h>

#include <limits>

#include "src/auth/pending_sign_in.h"
#include "src/auth/session.h"
#include "src/log.h"
#include "testing/auth_fixture.h"
#include "testing/mode_watch.h"

namespace brumlet {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kNow;
using ::testing::MatchesRegex;
using testing::Reply;
using ::testing::StartsWith;

// A file that cannot be read by stat gives 0, which no check for 0600 accepts, so a missing file
// fails the test instead of slipping through. The mask keeps the set-id and sticky bits as well as
// the permissions, so a stray one of those fails the comparison too.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Turns the callback functions into plain calls that hand back the reply, so a test reads top to
// bottom. The opener passed to start records its target and then fails, which means that a
// successful start(true) also proves that a browser failure does not fail the sign-in.
class SignIn : public testing::AuthTest {
 protected:
  Result<ordered_json> start(bool open_browser = false) {
    return await([&](ReplyCallback done) {
      start_sign_in(
          auth(), open_browser,
          [this](std::string_view target) -> Result<void> {
            opened_.emplace_back(target);
            return fail("no browser here");
          },
          done);
    });
  }
  Result<ordered_json> poll() {
    return await([&](ReplyCallback done) { poll_sign_in(auth(), done); });
  }
  // The script's custom token, made for this run ("@ct" in a body).
  std::string with_custom_token(std::string body) {
    // A body without the marker comes back unchanged and no token is issued for it, so rows with
    // and without a token can share this helper.
    if (const auto at = body.find("@ct"); at != std::string::npos) {
      body.replace(at, 3, fakes_.ledger->issue_custom_token());
    }
    return body;
  }
  // Builds a record without going through start. The secret has the length of a real one, 64
  // characters, and the default expiry of 0 stands for "no expiry known", which a poll accepts
  // from the file.
  PendingSignIn pending(std::string code, uint64_t expires_at = 0) {
    return {std::move(code), std::string(64, 'a'), expires_at};
  }

  std::vector<std::string> opened_;
};

// Fixed digests catch a wrong digit order or upper-case output, which a test comparing two calls
// of sha256_hex would miss. The empty input is a valid one and must give a digest, not an error.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The code and the secret are required, a missing expiry reads as 0, and unknown members are
// skipped. A negative expiry, a repeated member or text after the closing brace rejects the whole
// record instead of yielding part of it.
TEST(PendingFile, ReadsRequiredMembersAndDefaultsExpiry) {
  struct Case {
    const char* text;
    std::optional<PendingSignIn> want;
  };
  const Case cases[] = {
      {R"({"deviceCode":"c","deviceSecret":"s","expiresAt":5})", PendingSignIn{"c", "s", 5}},
      {R"({"deviceCode":"c","deviceSecret":"s","extra":[1]})", PendingSignIn{"c", "s", 0}},
      {R"({"deviceCode":"c"})", std::nullopt},
      {R"({"deviceCode":"c","deviceSecret":"s","expiresAt":-1})", std::nullopt},
      {R"({"deviceCode":"c","deviceCode":"d","deviceSecret":"s"})", std::nullopt},
      {R"({"deviceCode":"c","deviceSecret":"s"} x)", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_pending_sign_in_text(c.text), c.want) << c.text;
  // Other tests compare the file with this rendering byte for byte, so the member order and the
  // lack of spaces are fixed here.
  EXPECT_EQ(render_pending_sign_in({"c", "s", 7}),
            R"({"deviceCode":"c","deviceSecret":"s","expiresAt":7})");
}

// A 2xx answer starts the sign-in even when its body is empty or unreadable; defaults then fill
// the reply. A lifetime that is missing, null or 0 becomes 900, and an empty pairing URL becomes
// the site's own page. In the 201 row "AB" is a good user code, yet it is dropped as well, because
// "yes" is no boolean and the body is taken whole or not at all.
TEST_F(SignIn, StartReadsWhatTheServiceGivesAndFallsBackOnTheRest) {
  struct Case {
    int status;
    const char* body;
    const char* reply;  // with CODE for the device code
  };
  const std::string site_pairing = "https://site.test/auth/device";
  const Case cases[] = {
      {200, "", R"({"expiresInSeconds":900,"userCode":"","pairingUrl":"PAIR","emailCodes":false})"},
      {200, "{}",
       R"({"expiresInSeconds":900,"userCode":"","pairingUrl":"PAIR","emailCodes":false})"},
      {200, R"({"expiresInSeconds":null})",
       R"({"expiresInSeconds":900,"userCode":"","pairingUrl":"PAIR","emailCodes":false})"},
      {200, R"({"expiresInSeconds":0,"pairingUrl":""})",
       R"({"expiresInSeconds":900,"userCode":"","pairingUrl":"PAIR","emailCodes":false})"},
      // One member of the wrong type makes the whole reply unreadable.
      {201, R"({"userCode":"AB","emailCodes":"yes"})",
       R"({"expiresInSeconds":900,"userCode":"","pairingUrl":"PAIR","emailCodes":false})"},
      {200, "<html>",
       R"({"expiresInSeconds":900,"userCode":"","pairingUrl":"PAIR","emailCodes":false})"},
      {200,
       R"({"expiresInSeconds":120,"userCode":"AB-12","pairingUrl":"https://p.test/x","emailCodes":true,"other":1})",
       R"({"expiresInSeconds":120,"userCode":"AB-12","pairingUrl":"https://p.test/x","emailCodes":true})"},
  };
  // The rounds share one fixture, so each start also has to replace the record that the round
  // before left in the slot and in the file.
  for (const auto& c : cases) {
    fakes_.account.reply_once("/startDeviceAuth", {c.status, c.body});
    const auto got = start();
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    const auto stored = state_->pending_sign_in.get();
    ASSERT_TRUE(stored);
    // The code is 16 bytes and the secret 32, written as lower-case hex. An ASSERT is used for the
    // code because the address checked below is built from it.
    ASSERT_THAT(stored->device_code, MatchesRegex("^[0-9a-f]{32}$"));
    EXPECT_THAT(stored->device_secret, MatchesRegex("^[0-9a-f]{64}$"));
    EXPECT_EQ((*got)["verifyUrl"], "https://site.test/auth/device?code=" + stored->device_code);
    ordered_json rest = *got;
    // The address holds the device code, which differs from run to run, so it is compared on its
    // own above and taken out before the rest is compared as text. ordered_json keeps the order of
    // insertion, so the dump checks the member order too.
    rest.erase("verifyUrl");
    std::string want = c.reply;
    // Only rows that expect the fallback contain the marker. The row with its own pairing URL has
    // none and is compared as written.
    if (const auto at = want.find("PAIR"); at != std::string::npos)
      want.replace(at, 4, site_pairing);
    EXPECT_EQ(rest.dump(), want) << c.body;
    // The stored expiry is worked out from the lifetime in the reply, fallback included: 120 gives
    // kNow + 120, and a body without a lifetime gives kNow + 900.
    EXPECT_EQ(stored->expires_at, kNow + rest["expiresInSeconds"].get<uint64_t>());
    EXPECT_EQ(file("pending-signin.json"), render_pending_sign_in(*stored));
  }
}

// Starting sends only the hash of the secret; the secret itself first goes out in the body of a
// poll. The service can then match the two, so hashing anything but the exact text of the stored
// secret would break the pairing.
TEST_F(SignIn, StartSendsTheSecretsHashAndKeepsTheSecret) {
  ASSERT_TRUE(start());
  const auto sent = fakes_.account.requests("/startDeviceAuth");
  ASSERT_EQ(sent.size(), 1u);
  const auto stored = state_->pending_sign_in.get();
  ASSERT_TRUE(stored);
  // nlohmann::json sorts its members by name, unlike ordered_json, so this text matches only a
  // body whose members are in alphabetical order.
  const std::string want = nlohmann::json{
      {"appVersion", "0.1.27"},
      {"deviceCode", stored->device_code},
      {"deviceId", file("device-id")},
      {"deviceName", "pc"},
      {"deviceSecretHash", *sha256_hex(stored->device_secret)},
      {"platform", "linux"}}.dump();
  EXPECT_EQ(sent[0].body, want);
  // Looks for the secret anywhere in the body, so it still guards the rule if the expected text
  // above is changed later.
  EXPECT_EQ(sent[0].body.find(stored->device_secret), std::string::npos);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// A refused start must not store a record or open a browser, so both have to wait for a good
// answer. start(true) is used throughout to give the opener a chance to be called. The 404 row
// carries a readable lifetime to show that the status is judged before the body.
TEST_F(SignIn, StartFailuresLeaveNoTrace) {
  struct Case {
    Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {{429, "{}"}, "Too many sign-in attempts. Please wait a few minutes and try again."},
      {{503, "{}"}, "The sign-in service rejected the request (503). Please try again."},
      {{404, R"({"expiresInSeconds":5})"},
       "The sign-in service rejected the request (404). Please try again."},
  };
  for (const auto& c : cases) {
    fakes_.account.reply_once("/startDeviceAuth", c.reply);
    EXPECT_EQ(shown(start(true)), std::string("error: ") + c.error);
  }
  env_.set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  // Only the start of the text is compared, since what follows describes the connection failure
  // and is not fixed by this test.
  EXPECT_THAT(shown(start(true)), StartsWith("error: Could not reach the sign-in service: "));
  EXPECT_FALSE(state_->pending_sign_in.get());
  EXPECT_FALSE(tree_.exists("Brumlet/pending-signin.json"));
  EXPECT_THAT(opened_, IsEmpty());
}

// The key is checked before anything goes out, so the account service sees no request at all.
TEST_F(SignIn, StartWithoutAnApiKeySendsNothing) {
  env_.set("BRUMLET_FIREBASE_API_KEY", "");
  EXPECT_EQ(shown(start(true)),
            "error: This build has no Firebase configuration, so sign-in is unavailable.");
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
}

// The second start must open exactly one target, the same address that the reply carries. It
// succeeds although the fixture's opener reports an error.
TEST_F(SignIn, StartOpensTheBrowserUnlessToldNotToAndIgnoresItsFailure) {
  ASSERT_TRUE(start(false));
  EXPECT_THAT(opened_, IsEmpty());
  const auto got = start(true);
  ASSERT_TRUE(got);
  EXPECT_EQ(opened_, std::vector<std::string>{(*got)["verifyUrl"].get<std::string>()});
}

// The lifetime here is the largest 64-bit value. Added to kNow without a check it would wrap round
// to kNow - 1, and a record read from the file with that expiry counts as expired, so the sum
// stops at the maximum instead.
TEST_F(SignIn, ALifetimePastTheEndOfTimeSaturates) {
  fakes_.account.reply_once("/startDeviceAuth",
                            {200, R"({"expiresInSeconds":18446744073709551615})"});
  ASSERT_TRUE(start());
  EXPECT_EQ(state_->pending_sign_in.get()->expires_at, std::numeric_limits<uint64_t>::max());
}

// Checking only the finished file would miss one that is created with a wider mode and narrowed
// afterwards, so the directory is watched while the file is written. Two starts cover both
// creating the file and replacing it.
TEST_F(SignIn, PendingFileIsPrivateAtEveryMomentAndOneCompactLine) {
  ASSERT_TRUE(make_private_dirs(tree_.path("Brumlet")).ok());
  // With the mask at 0 nothing is taken away from the mode a file is created with, so 0600 has to
  // come from the code and not from the environment of the test run. The mask belongs to the whole
  // process, hence the restore below.
  const mode_t old_umask = ::umask(0);
  std::vector<std::pair<std::string, mode_t>> seen;
  {
    testing::ModeWatch watch(tree_.path("Brumlet"));
    ASSERT_TRUE(start());
    ASSERT_TRUE(start());
    seen = watch.seen();
  }
  ::umask(old_umask);
  // If the watch had seen nothing, the loop below would pass without having checked a single mode.
  ASSERT_FALSE(seen.empty());
  for (const auto& [name, mode] : seen)
    EXPECT_EQ(mode, 0600u) << name;
  EXPECT_EQ(file_mode(data("pending-signin.json")), 0600u);
  EXPECT_THAT(file("pending-signin.json"),
              MatchesRegex(R"(^\{"deviceCode":"[0-9a-f]{32}","deviceSecret":"[0-9a-f]{64}",)"
                           R"("expiresAt":[0-9]+\}$)"));
}

// Decides which answers end the pending sign-in. A status word other than "pending" or
// "authorised" ends it, and so do 400 and 404, even when a 400 carries "pending" in its body. The
// words are case-sensitive, so "Pending" counts as expired. 429 and 502 keep the record, as do
// unreadable bodies and an authorised answer whose token is missing or refused, so the user can
// poll again.
TEST_F(SignIn, PollOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string reply;  // a prefix for errors whose text the reader makes
    bool kept;
    std::string log;
  };
  const Case cases[] = {
      {200, R"({"status":"pending"})", R"({"status":"pending"})", true, ""},
      {200, R"({"status":"Pending"})", R"({"status":"expired"})", false, ""},
      {200, R"({"status":"expired"})", R"({"status":"expired"})", false, ""},
      {200, R"({"status":"gone"})", R"({"status":"expired"})", false, ""},
      {404, "", R"({"status":"expired"})", false, ""},
      {400, R"({"status":"pending"})", R"({"status":"expired"})", false, ""},
      {502, "", "error: The sign-in service returned 502.", true, "pollDeviceAuth returned 502"},
      {429, "", "error: The sign-in service returned 429.", true, "pollDeviceAuth returned 429"},
      {200, "not json", "error: ", true, ""},
      {200, R"({"status":7})", "error: ", true, ""},
      {200, R"({"status":"authorised"})", "error: Sign-in response was incomplete.", true, ""},
      {200, R"({"status":"authorised","customToken":null})",
       "error: Sign-in response was incomplete.", true, ""},
      {200, R"({"status":"authorised","customToken":"never-issued"})",
       "error: Could not complete sign-in.", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Log lines of an earlier row would satisfy or break the checks below, so each row begins with
    // empty logs.
    clear_log_files();
    ASSERT_TRUE(start());
    // Compared by value after the poll. The start just before has filled the slot, so an emptied
    // slot differs from this copy and an untouched one equals it.
    const auto before = state_->pending_sign_in.get();
    fakes_.account.reply_once("/pollDeviceAuth", {c.status, c.body});
    EXPECT_THAT(shown(poll()), StartsWith(c.reply));
    EXPECT_EQ(state_->pending_sign_in.get() == before, c.kept);
    EXPECT_EQ(tree_.exists("Brumlet/pending-signin.json"), c.kept);
    const std::string log = read_log_text();
    // Rows without an expected line check only that this request is not named in the log; other
    // log lines are allowed.
    if (c.log.empty()) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("pollDeviceAuth")));
    } else {
      EXPECT_THAT(log, HasSubstr("ERROR [auth] " + c.log));
    }
    // Holds for the authorised rows too: no session is written unless the custom token could be
    // exchanged.
    EXPECT_FALSE(tree_.exists("Brumlet/session.json"));
  }
  const auto polls = fakes_.account.requests("/pollDeviceAuth");
  ASSERT_FALSE(polls.empty());
  // A poll proves itself with the secret, not with its hash, and sends nothing besides the code
  // and the secret.
  EXPECT_THAT(polls.back().body,
              MatchesRegex(R"(^\{"deviceCode":"[0-9a-f]{32}","deviceSecret":"[0-9a-f]{64}"\}$)"));
}

// The e-mail is optional in an authorised answer: both null and a missing member are recorded as
// an empty string, not treated as an incomplete response. A new start is needed in each round
// because the success before it has ended the pending sign-in.
TEST_F(SignIn, AnAuthorisedPollSignsInAndEndsThePendingSignIn) {
  struct Case {
    std::string email_member;
    std::string email;
  };
  const Case cases[] = {{R"(,"email":"a@b.cd")", "a@b.cd"}, {R"(,"email":null)", ""}, {"", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(start());
    fakes_.account.reply_once(
        "/pollDeviceAuth", {200, with_custom_token(R"({"status":"authorised","customToken":"@ct")" +
                                                   c.email_member + "}")});
    EXPECT_EQ(shown(poll()), ordered_json({{"status", "authorised"}, {"email", c.email}}).dump());
    EXPECT_FALSE(state_->pending_sign_in.get());
    EXPECT_FALSE(tree_.exists("Brumlet/pending-signin.json"));
    const auto session = load_session();
    ASSERT_TRUE(session);
    // The time of signing in is stored as the last verification, so the offline grace runs from
    // here until a status check renews it. The device id is the one in the device-id file, the
    // same that start sends.
    EXPECT_EQ(*session, (Session{c.email, "uid-1", kNow, file("device-id")}));
    EXPECT_THAT(store_.peek().value_or(""), StartsWith("rt+"));
  }
  // Three rounds must give three exchanges, one for each sign-in. The API key travels in the query
  // and the custom token in the body.
  const auto exchanges = fakes_.identity.requests("/v1/accounts:signInWithCustomToken");
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].query, "key=test-api-key");
  EXPECT_THAT(exchanges[0].body,
              MatchesRegex(R"(^\{"returnSecureToken":true,"token":"ct-[0-9]+"\}$)"));
}

// The exchange is scripted with status 400 and still signs in, because the body holds a refresh
// token: the tokens decide here, not the status. A missing localId costs only the uid, which stays
// empty.
TEST_F(SignIn, AnExchangeWithoutLocalIdSignsInWithAnEmptyUid) {
  ASSERT_TRUE(start());
  fakes_.account.reply_once("/pollDeviceAuth",
                            {200, R"({"status":"authorised","customToken":"x"})"});
  fakes_.identity.reply_once("/v1/accounts:signInWithCustomToken",
                             {400, R"({"refreshToken":"rt-1","idToken":"i"})"});
  EXPECT_EQ(shown(poll()), R"({"status":"authorised","email":""})");
  EXPECT_EQ(load_session()->uid, "");
}

// The user has already confirmed, but the custom token cannot be exchanged. The record stays, so a
// later poll can try again without a new pairing, and no half-made session is written.
TEST_F(SignIn, IdentityServiceUnreachableKeepsThePendingSignIn) {
  ASSERT_TRUE(start());
  env_.set("BRUMLET_TEST_IDENTITY_BASE", testing::refused_base());
  fakes_.account.reply_once(
      "/pollDeviceAuth",
      {200, with_custom_token(R"({"status":"authorised","customToken":"@ct"})")});
  EXPECT_THAT(shown(poll()), StartsWith("error: Could not reach the sign-in service: "));
  EXPECT_TRUE(state_->pending_sign_in.get());
  EXPECT_FALSE(tree_.exists("Brumlet/session.json"));
}

TEST_F(SignIn, WithoutSecureStorageTheTokenGoesToTheFileAndOneLineToStandardError) {
  FailingSecretStore none("kernel keyring: no keyring");
  AuthContext context = auth();
  context.store = &none;
  ASSERT_TRUE(start());
  // Copied before the poll, because a successful sign-in empties the slot.
  const std::string secret = state_->pending_sign_in.get()->device_secret;
  fakes_.account.reply_once(
      "/pollDeviceAuth",
      {200, with_custom_token(R"({"status":"authorised","customToken":"@ct"})")});
  ::testing::internal::CaptureStderr();
  // Calls poll_sign_in directly, since the fixture's poll would pass the working store instead of
  // the failing one.
  const auto got = await([&](ReplyCallback done) { poll_sign_in(context, done); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown(got), R"({"status":"authorised","email":""})");
  EXPECT_EQ(err,
            "brumlet: No system keychain is available (kernel keyring: no keyring), so your "
            "sign-in is stored in a protected file instead.\n");
  EXPECT_THAT(file("session.token"), StartsWith("rt+"));
  EXPECT_EQ(file_mode(data("session.token")), 0600u);
  for (const std::string& s : {secret, file("session.token")}) {
    EXPECT_EQ(err.find(s), std::string::npos);
    EXPECT_EQ(read_log_text().find(s), std::string::npos);
  }
}

// Records are written to the file only, as they would be found after a restart. An expiry of 0
// means none is known and is polled. The limit itself still counts as valid: kNow is polled, while
// kNow - 1 is refused without a request and its file is deleted.
TEST_F(SignIn, APollFindsTheFileRecordUntilItExpires) {
  struct Case {
    uint64_t expires_at;
    bool asks;
  };
  const Case cases[] = {{0, true}, {kNow, true}, {kNow + 1, true}, {kNow - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    const PendingSignIn record = pending(std::string(32, 'c'), c.expires_at);
    save_pending_sign_in(record);
    const size_t before = fakes_.account.requests("/pollDeviceAuth").size();
    fakes_.account.reply_once("/pollDeviceAuth", {200, R"({"status":"pending"})"});
    const auto got = poll();
    const auto polls = fakes_.account.requests("/pollDeviceAuth");
    if (c.asks) {
      EXPECT_EQ(shown(got), R"({"status":"pending"})");
      // The fake keeps the requests of earlier rounds, so the check is on the growth of the list:
      // one more when the record is polled, none when it has expired.
      ASSERT_EQ(polls.size(), before + 1);
      EXPECT_EQ(polls.back().body, R"({"deviceCode":")" + record.device_code +
                                       R"(","deviceSecret":")" + record.device_secret + R"("})");
      EXPECT_TRUE(tree_.exists("Brumlet/pending-signin.json"));
    } else {
      EXPECT_EQ(shown(got), "error: No sign-in is in progress.");
      EXPECT_EQ(polls.size(), before);
      EXPECT_FALSE(tree_.exists("Brumlet/pending-signin.json"));
      fakes_.account.reply("/pollDeviceAuth", {200, "{}"});  // the unused script goes
    }
    EXPECT_FALSE(state_->pending_sign_in.get());  // a file record is not taken into memory
  }
}

// A file that does not parse counts as no record at all, so the user gets the ordinary message
// rather than a parse error.
TEST_F(SignIn, APollWithNothingPendingSendsNothing) {
  write("pending-signin.json", "{broken");
  EXPECT_EQ(shown(poll()), "error: No sign-in is in progress.");
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
}

// An expiry of 1 lies long before kNow and would rule the record out if it came from the file. For
// a record in memory the local clock is not consulted; the answer of the service decides.
TEST_F(SignIn, ARecordInMemoryIsPolledWhateverItsExpiry) {
  state_->pending_sign_in.set(pending(std::string(32, 'd'), 1));
  fakes_.account.reply_once("/pollDeviceAuth", {200, R"({"status":"pending"})"});
  EXPECT_EQ(shown(poll()), R"({"status":"pending"})");
}

// A late answer for an older sign-in used to clear the newer one too.
TEST_F(SignIn, ClearingLeavesANewerSignInAlone) {
  // Only the newer record exists in both places. Clearing with the code of the older one, all 'a',
  // must therefore match nothing.
  const PendingSignIn newer = pending(std::string(32, 'b'));
  state_->pending_sign_in.set(newer);
  save_pending_sign_in(newer);
  clear_pending_sign_in(*state_, std::string(32, 'a'));
  EXPECT_EQ(state_->pending_sign_in.get(), newer);
  EXPECT_EQ(load_pending_sign_in(), newer);

  state_->pending_sign_in.set(std::nullopt);  // after a restart: only the file
  // With an empty slot the file has to be compared by its own device code; an empty slot alone is
  // no reason to delete it.
  clear_pending_sign_in(*state_, std::string(32, 'a'));
  EXPECT_EQ(load_pending_sign_in(), newer);
  clear_pending_sign_in(*state_, newer.device_code);
  EXPECT_FALSE(tree_.exists("Brumlet/pending-signin.json"));

  state_->pending_sign_in.set(newer);
  save_pending_sign_in(newer);
  // Without a code there is nothing to compare, so whatever is pending goes from both places.
  clear_pending_sign_in(*state_, std::nullopt);
  EXPECT_FALSE(state_->pending_sign_in.get());
  EXPECT_FALSE(tree_.exists("Brumlet/pending-signin.json"));
}

// One poll is held open while a second start replaces the record. The late answer must leave the
// newer sign-in in place, and the poll after it must find that one and end it.
TEST_F(SignIn, APollThatOverlapsANewStartClearsOnlyItsOwnRecord) {
  ASSERT_TRUE(start());
  fakes_.account.reply_once("/pollDeviceAuth", Reply::hang());
  // The helper waits for the reply, so the held poll needs a thread of its own while this one goes
  // on with the second start.
  auto late = std::async(std::launch::async, [&] { return poll(); });
  // Waits until the request has arrived. By then the poll has picked up the first record; a start
  // made earlier could hand it the newer one, and the two would not overlap.
  while (fakes_.account.requests("/pollDeviceAuth").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(start());
  const auto newer = state_->pending_sign_in.get();
  fakes_.account.release_hangs();  // the hang ends as 503: kept either way
  EXPECT_EQ(shown(late.get()), "error: The sign-in service returned 503.");
  fakes_.account.reply_once("/pollDeviceAuth", {200, R"({"status":"expired"})"});
  EXPECT_EQ(shown(poll()), R"({"status":"expired"})");
  EXPECT_FALSE(state_->pending_sign_in.get());
  EXPECT_TRUE(newer);
}

// The default arguments carry blanks and a tab round the address and the code. The bodies checked
// below show that the address is trimmed and the code is sent just as it was typed.
class EmailCode : public SignIn {
 protected:
  // The two marketing flags are given different values so that swapping them would change the
  // body.
  Result<ordered_json> request(std::string email = " a@b.cd\t") {
    return await([&](ReplyCallback done) { request_email_code(auth(), email, true, false, done); });
  }
  Result<ordered_json> submit(std::string email = "  a@b.cd ", std::string code = " 123456 ") {
    return await([&](ReplyCallback done) { submit_email_code(auth(), email, code, done); });
  }
};

// The record is only in the file here. A poll would accept it, but an e-mail request looks at the
// slot in memory alone and sends nothing.
TEST_F(EmailCode, RequestNeedsTheSignInStartedInThisRun) {
  save_pending_sign_in(pending(std::string(32, 'c')));
  EXPECT_EQ(shown(request()), "error: No sign-in is in progress.");
  EXPECT_THAT(fakes_.account.requests(), IsEmpty());
}

// No outcome touches the record, not even the 404 that tells the user to start again. A missing
// "delivered" reads as false, whereas null makes the reply unreadable. A missing or zero lifetime
// becomes 10 minutes, and 15 is passed on as given.
TEST_F(EmailCode, RequestOutcomesKeepThePendingSignIn) {
  struct Case {
    Reply reply;
    std::string shown;
  };
  const Case cases[] = {
      {{200, R"({"delivered":true})"}, R"({"delivered":true,"expiresInMinutes":10})"},
      {{200, R"({"delivered":true,"expiresInMinutes":15})"},
       R"({"delivered":true,"expiresInMinutes":15})"},
      {{202, R"({"expiresInMinutes":0,"x":1})"}, R"({"delivered":false,"expiresInMinutes":10})"},
      {{404, R"({"delivered":true})"}, "error: This sign-in request has expired. Start again."},
      {{429, ""}, "error: Too many sign-in emails have been requested. Please wait a few minutes."},
      {{500, ""}, "error: We could not send that email. Please check the address and try again."},
      {{400, ""}, "error: We could not send that email. Please check the address and try again."},
      {{200, "nope"}, "error: "},
      {{200, R"({"delivered":null})"}, "error: "},
  };
  const PendingSignIn record = pending(std::string(32, 'e'));
  state_->pending_sign_in.set(record);
  for (const auto& c : cases) {
    fakes_.account.reply_once("/requestSignInEmail", c.reply);
    EXPECT_THAT(shown(request()), StartsWith(c.shown)) << c.reply.body;
    EXPECT_EQ(state_->pending_sign_in.get(), record);
  }
  const auto sent = fakes_.account.requests("/requestSignInEmail");
  ASSERT_EQ(sent.size(), std::size(cases));
  // The device code ties the mail to the pending sign-in; the device secret is not sent. The
  // address has lost its blanks.
  EXPECT_EQ(sent[0].body, R"({"deviceCode":")" + record.device_code +
                              R"(","email":"a@b.cd","flow":"app","marketingBroader":false,)"
                              R"("marketingSimilar":true})");
  env_.set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  EXPECT_THAT(shown(request()), StartsWith("error: Could not reach the sign-in service: "));
  // The base address still refuses connections, so getting this error instead of the one above
  // shows that the key is checked first.
  env_.set("BRUMLET_FIREBASE_API_KEY", "");
  EXPECT_EQ(shown(request()),
            "error: This build has no Firebase configuration, so sign-in is unavailable.");
}

// A known status word in the body decides, whatever the HTTP status: "expired" gives the same text
// with 200 and 400. Without a usable word or token the status decides: 400 and 403 blame the code,
// 200 says that it could not be checked. The count 4294967296 is 2 to the power of 32, one more
// than 32 bits can hold, and makes the whole reply unreadable, "invalid" included. No sign-in is
// started first, so a code can be submitted with nothing pending.
TEST_F(EmailCode, SubmitRefusals) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {200, R"({"status":"expired"})", "That code has expired. Ask for a new one."},
      {400, R"({"status":"expired"})", "That code has expired. Ask for a new one."},
      {200, R"({"status":"invalid","attemptsLeft":2})", "That code is not right. 2 attempts left."},
      {401, R"({"status":"invalid","attemptsLeft":1})",
       "That code is not right. One attempt left."},
      {200, R"({"status":"invalid","attemptsLeft":0})", "That code is not right. 0 attempts left."},
      {200, R"({"status":"invalid"})", "That code is not right. Check the newest email."},
      {200, R"({"status":"invalid","attemptsLeft":null})",
       "That code is not right. Check the newest email."},
      {429, R"({"status":"rate-limited"})", "Too many attempts. Please wait a few minutes."},
      {200, R"({"status":"too-many-attempts"})", "Too many wrong attempts. Ask for a new code."},
      {400, "", "That code is not right. Check the newest email."},
      {200, "", "We could not check that code."},
      {200, R"({"status":"ok"})", "We could not check that code."},
      {403, R"({"status":"ok","customToken":null})",
       "That code is not right. Check the newest email."},
      {200, R"({"status":"failed"})", "We could not check that code."},
      {200, R"({"status":"invalid","attemptsLeft":4294967296})", "We could not check that code."},
      {200, R"({"status":"ok","customToken":"never-issued"})", "Could not complete sign-in."},
  };
  for (const auto& c : cases) {
    fakes_.account.reply_once("/verifySignInCode", {c.status, c.body});
    EXPECT_EQ(shown(submit()), std::string("error: ") + c.error) << c.status << " " << c.body;
  }
  // Covers the last row as well, where the code was accepted but the identity service refused the
  // token: neither a session nor a refresh token may remain.
  EXPECT_FALSE(tree_.exists("Brumlet/session.json"));
  EXPECT_FALSE(store_.peek());
  const auto sent = fakes_.account.requests("/verifySignInCode");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"appVersion":"0.1.27","code":" 123456 ","deviceId":")" +
                              file("device-id") +
                              R"(","deviceName":"pc","email":"a@b.cd","platform":"linux",)"
                              R"("surface":"app"})");
}

TEST_F(EmailCode, ARightCodeSignsInAndEndsThePendingSignIn) {
  struct Case {
    std::string email_member;
    std::string recorded;
  };
  const Case cases[] = {
      {R"(,"email":"Real@b.cd")", "Real@b.cd"}, {"", "a@b.cd"}, {R"(,"email":null)", "a@b.cd"}};
  for (const auto& c : cases) {
    // Gives the submit something to clear. Its body carries no device code, so the pairing ends as
    // a result of the sign-in and not because the service named it.
    ASSERT_TRUE(start());
    fakes_.account.reply_once(
        "/verifySignInCode",
        {200, with_custom_token(R"({"status":"ok","customToken":"@ct")" + c.email_member + "}")});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(shown(submit()), ordered_json(c.recorded).dump());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(load_session()->email, c.recorded);
    EXPECT_FALSE(state_->pending_sign_in.get());
    EXPECT_FALSE(tree_.exists("Brumlet/pending-signin.json"));
  }
  // Searches the log for the digits without their blanks, so a trimmed copy of the code would be
  // found too.
  EXPECT_EQ(read_log_text().find("123456"), std::string::npos);
}

// The two errors need different settings: an empty key stops the submit before the network, and
// with a key in place the unreachable service is reported.
TEST_F(EmailCode, SubmitChecksTheConfigurationFirst) {
  env_.set("BRUMLET_FIREBASE_API_KEY", "");
  EXPECT_EQ(shown(submit()),
            "error: This build has no Firebase configuration, so sign-in is unavailable.");
  env_.set("BRUMLET_FIREBASE_API_KEY", "k").set("BRUMLET_FUNCTIONS_BASE", testing::refused_base());
  EXPECT_THAT(shown(submit()), StartsWith("error: Could not reach the sign-in service: "));
}

}  // namespace
}  // namespace brumlet
