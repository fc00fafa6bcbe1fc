/*
 * Exercises update checks and installs against a local HTTPS server, with a throwaway certificate
 * authority, signing key and folder tree. The fixture builds an Updater pointed at that server and
 * turns its callbacks into blocking calls, so a test reads as serve, call, compare. Failure cases
 * compare the program file's bytes, its mode and the folder listing, which also reveals a
 * temporary file left behind. The last test needs no server: it sets APPIMAGE and looks at which
 * paths are accepted as the file to replace.
 */
#include "src/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kit/files.h"
#include "kit/json.h"
#include "testing/fake_services.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"
#include "testing/update_server.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using testing::ScopedEnv;
using testing::Symlink;
using testing::TempTree;
using testing::TestCa;
using testing::TestSigner;
using testing::UpdateServer;

constexpr const char* kPlatform = "linux-test";

std::string read_all(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so a comparison with expected content still fails.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string manifest(const std::string& version, const ordered_json& platforms,
                     const std::string& notes = "Faster scans.\nFewer surprises.") {
  return ordered_json{
      {"version", version}, {"notes", notes}, {"pub_date", "2024-05-01"}, {"platforms", platforms}}
      .dump();
}

// Builds 300 KiB that are the same on every run. As 131 is odd, the low byte takes all 256 values
// in each 256 bytes, and i >> 9 changes the pattern every 512: byte 0 is 0, byte 512 is 1.
// Neighbouring blocks therefore differ, and zero bytes and bytes above 127 both occur.
std::string package_bytes() {
  std::string bytes(300 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

// What the install reported, in order.
struct Recorded {
  // The events may arrive on another thread than the test's.
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<uint64_t> length;
  uint64_t received = 0;

  // The callbacks hold a pointer to this object, so it must outlive the install that reports to
  // it.
  InstallEvents sink() {
    return {[this](std::optional<uint64_t> n) {
              std::lock_guard lock(mutex);
              events.push_back("Started");
              length = n;
            },
            [this](size_t n) {
              std::lock_guard lock(mutex);
              // How many chunks a body arrives in is up to the transport, so a run of them is kept
              // as one entry: Started and three chunks give "Started", "Progress". The byte count
              // still adds up each chunk.
              if (events.empty() || events.back() != "Progress") events.push_back("Progress");
              received += n;
            },
            [this] {
              std::lock_guard lock(mutex);
              events.push_back("Finished");
            }};
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // The proxy exception sends loopback requests straight to the test server, and the CA file makes
  // its certificate acceptable. Mode 0751 differs from the 0600 of a fresh temporary file, so a
  // mode that was not carried over shows.
  UpdaterTest() : server_(ca_), tree_{{"apps/Brumlet.AppImage", Content{"#!/bin/sh\nold\n"}}} {
    env_.set("NO_PROXY", "127.0.0.1,localhost").set("BRUMLET_TEST_CA_FILE", ca_.ca_file());
    tree_.chmod("apps/Brumlet.AppImage", 0751);
    target_ = tree_.path("apps/Brumlet.AppImage");
  }

  // An empty endpoint stands for the server's own /updater.json. The running version is fixed at
  // 0.1.27, which the versions in the test manifests are measured against.
  Updater updater(std::string endpoint = "") {
    UpdaterConfig config;
    config.endpoint = endpoint.empty() ? server_.url("/updater.json") : endpoint;
    auto key = decode_minisign_public_key(signer_.public_key_base64());
    EXPECT_TRUE(key) << key.error();
    if (key) config.key = *key;
    config.running_version = "0.1.27";
    config.platform = kPlatform;
    return Updater(HttpClient::shared(), config);
  }

  // Makes the callback interface blocking by waiting on a future. If the callback never ran, the
  // test would hang here rather than fail.
  Result<std::optional<UpdateOffer>> check(const Updater& u) {
    std::promise<Result<std::optional<UpdateOffer>>> done;
    u.check([&](Result<std::optional<UpdateOffer>> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

  Result<void> install(Updater& u, const UpdateOffer& offer, Recorded* recorded = nullptr) {
    // Gives the event callbacks a live object to write to when the caller wants no record; it
    // lasts until the wait below is over.
    Recorded ignored;
    std::promise<Result<void>> done;
    u.install(offer, target_, (recorded ? recorded : &ignored)->sink(),
              [&](Result<void> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

  UpdateOffer offer(const std::string& path, const std::string& signature) {
    return {"0.1.28", "", server_.url(path), signature};
  }

  // The program file as it was, and nothing else in its folder.
  void expect_untouched() {
    EXPECT_EQ(read_all(target_), "#!/bin/sh\nold\n");
    EXPECT_EQ(mode_of(target_), 0751u);
    EXPECT_EQ(tree_.list(), (std::vector<std::string>{"apps/", "apps/Brumlet.AppImage"}));
  }

  // Members are built in this order, and server_ takes ca_ in the constructor, so ca_ must stay
  // declared before it.
  ScopedEnv env_;
  TestCa ca_;
  UpdateServer server_;
  TestSigner signer_;
  TempTree tree_;
  std::string target_;
};

// Each case swaps the body behind one address and checks again with the same Updater. The
// signature "s" is no real one and still yields an offer: a check passes the signature on, and
// only an install parses it.
TEST_F(UpdaterTest, CheckReadsTheManifest) {
  const ordered_json ours = {{kPlatform, {{"url", "https://example.test/p"}, {"signature", "s"}}}};
  struct Case {
    const char* name;
    std::string body;
    bool fails;
    bool offers;
  };
  // The "older" case tells number order from text order: 9 is below 27, though "0.1.9" sorts after
  // "0.1.27" as text. A missing platform entry counts as no offer, while a malformed entry for
  // this platform is an error.
  const std::vector<Case> cases = {
      {"up to date", manifest("0.1.27", ours), false, false},
      {"older", manifest("0.1.9", ours), false, false},
      {"newer", manifest("0.1.28", ours), false, true},
      {"no entry for this platform",
       manifest("0.2.0",
                {{"linux-other", {{"url", "https://example.test/p"}, {"signature", "s"}}}}),
       false, false},
      {"bad JSON", "{\"version\": \"0.1.28\",", true, false},
      {"repeated key", R"({"version":"0.1.28","version":"0.1.29","platforms":{}})", true, false},
      {"version not semantic", manifest("0.1.28.1", ours), true, false},
      {"http package address",
       manifest("0.1.28", {{kPlatform, {{"url", "http://127.0.0.1/p"}, {"signature", "s"}}}}), true,
       false},
      {"entry without a signature", manifest("0.1.28", {{kPlatform, {{"url", "https://x/p"}}}}),
       true, false},
  };
  Updater u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/updater.json", c.body);
    auto found = check(u);
    // !found is true on an error, so this compares failure with the expected failure. A successful
    // check may still hold no offer, which is tested separately below.
    ASSERT_EQ(!found, c.fails) << (found ? "" : found.error());
    if (c.fails) {
      EXPECT_EQ(found.error().rfind("The update manifest is not valid: ", 0), 0u) << found.error();
      continue;
    }
    EXPECT_EQ(found->has_value(), c.offers);
    if (c.offers) {
      EXPECT_EQ((*found)->version, "0.1.28");
      EXPECT_EQ((*found)->notes, "Faster scans.\nFewer surprises.");
      EXPECT_EQ((*found)->url, "https://example.test/p");
      EXPECT_EQ((*found)->signature, "s");
    }
  }
}

// Covers a missing manifest, an https address that redirects to http, and a plain http address,
// which is refused before a request is made.
TEST_F(UpdaterTest, CheckFailsWithoutAGoodHttpsManifest) {
  server_.redirect("/to-http", "http://127.0.0.1:9/updater.json");
  for (const auto& endpoint : {server_.url("/missing.json"), server_.url("/to-http"),
                               std::string("http://127.0.0.1:9/u")}) {
    SCOPED_TRACE(endpoint);
    Updater u = updater(endpoint);
    EXPECT_FALSE(check(u));
  }
  // Without the test anchor the server's certificate is not trusted.
  env_.unset("BRUMLET_TEST_CA_FILE");
  // The manifest now exists, so a missing page cannot be what makes the last check fail.
  server_.serve("/updater.json", manifest("0.1.27", ordered_json::object()));
  Updater u = updater();
  EXPECT_FALSE(check(u));
}

// Goes the whole way from manifest to replaced file, once for each of the two signature kinds the
// signer can make.
TEST_F(UpdaterTest, InstallsAVerifiedPackageOverTheProgramFile) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    // The second round installs over the result of the first. Different bytes are needed, or the
    // content check would pass even if the second install had changed nothing.
    const std::string bytes = package_bytes() + (legacy ? "legacy" : "");
    server_.serve("/pkg", bytes);
    // The site may send the download elsewhere over https.
    server_.redirect("/latest", server_.url("/pkg"));
    server_.serve("/updater.json",
                  manifest("0.1.28", {{kPlatform,
                                       {{"url", server_.url("/latest")},
                                        {"signature", signer_.sign(bytes, legacy)}}}}));
    Updater u = updater();
    auto found = check(u);
    ASSERT_TRUE(found && *found);
    Recorded recorded;
    auto installed = install(u, **found, &recorded);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_all(target_), bytes);
    EXPECT_EQ(mode_of(target_), 0751u);
    EXPECT_EQ(tree_.list(), (std::vector<std::string>{"apps/", "apps/Brumlet.AppImage"}));
    // The order and the totals are compared separately, because the number of chunks is not fixed.
    // The length must survive the redirect and match the package, not the redirect's own response.
    EXPECT_EQ(recorded.events, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(recorded.length, bytes.size());
    EXPECT_EQ(recorded.received, bytes.size());
  }
}

// Runs failures from before, during and after the download through one Updater. Each case also
// shows that the one before it freed the busy flag; otherwise the error would be that an update is
// already being installed.
TEST_F(UpdaterTest, AFailedInstallLeavesTheProgramFileAlone) {
  const std::string bytes = package_bytes();
  const std::string good = signer_.sign(bytes);
  TestSigner other;
  std::string flipped = bytes;
  // Changes one bit and keeps the length, so only the signature check can notice.
  flipped[1000] ^= 1;
  std::string altered = good;
  // The search text is 18 characters long with its newline, so the "x" lands at the start of the
  // comment's text. The newline keeps the search from matching inside "untrusted comment: ".
  altered.insert(altered.find("\ntrusted comment: ") + 18, "x");
  server_.serve("/pkg", bytes);
  server_.serve("/flipped", flipped);
  server_.redirect("/to-http", "http://127.0.0.1:9/pkg");
  server_.cut_short("/cut", bytes, bytes.size() / 2);
  struct Case {
    const char* name;
    UpdateOffer offer;
    const char* says;
    // False for offers that must be refused before any request goes out; the hit counts are
    // compared only for those.
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"a flipped byte", offer("/flipped", good), "signature does not match", true},
      {"another key", offer("/pkg", other.sign(bytes)), "another key", true},
      {"an altered trusted comment", offer("/pkg", altered), "trusted comment", true},
      {"a redirect to http", offer("/to-http", good), "could not be downloaded", true},
      {"a body cut short", offer("/cut", good), "could not be downloaded", true},
      {"no such package", offer("/gone", good), "HTTP status 404", true},
      {"an http package address",
       {"0.1.28", "", "http://127.0.0.1:9/pkg", good},
       "not https",
       false},
      {"a malformed signature", offer("/pkg", good.substr(0, good.size() / 2)),
       "signature is not valid", false},
  };
  Updater u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests add up over the cases, so only the difference across this one install means
    // anything.
    const int before = server_.hits("/pkg") + server_.hits("/gone");
    auto installed = install(u, c.offer);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.says), std::string::npos) << installed.error();
    if (!c.downloads) {
      EXPECT_EQ(server_.hits("/pkg") + server_.hits("/gone"), before);
    }
    expect_untouched();
  }
}

// A download killed part way leaves its hidden sibling; the next download
// first removes those an hour old (a younger one may be another copy's).
// The pattern once took a name a person gives, such as ".update-backup".
TEST_F(UpdaterTest, ADownloadFirstRemovesOldLeftoversOfEarlierOnes) {
  // Two hours and ten minutes lie on either side of the one-hour limit for leftovers.
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(2));
  const auto young = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::minutes(10));
  const std::string ours = "apps/" + sibling_prefix("Brumlet.AppImage");
  const std::string other = "apps/" + sibling_prefix("Other.AppImage");
  // Of these four files only the first may go. The second is too young, the third belongs to
  // another program name, and the fourth is old enough but does not have the name of a download.
  tree_.add(testing::TreeEntry{ours + "k1lL3d", Content{"part"}}.age(old));
  tree_.add(testing::TreeEntry{ours + "Young1", Content{"part"}}.age(young));
  tree_.add(testing::TreeEntry{other + "k1lL3d", Content{"part"}}.age(old));
  tree_.add(testing::TreeEntry{"apps/.Brumlet.AppImage.update-backup", Content{"mine"}}.age(old));
  Updater u = updater();
  // The signature must be well formed, as a malformed one ends the install before the clean-up.
  // The package is missing, so the download itself fails, which shows that old files go first and
  // do not depend on success.
  ASSERT_FALSE(install(u, offer("/gone", signer_.sign("x"))));
  EXPECT_EQ(tree_.list(), (std::vector<std::string>{"apps/", ours + "Young1",
                                                    "apps/.Brumlet.AppImage.update-backup",
                                                    other + "k1lL3d", "apps/Brumlet.AppImage"}));
}

// Holds one install at the server, tries a second, then lets the first end and installs again.
TEST_F(UpdaterTest, OneInstallAtATime) {
  server_.hold("/slow");
  const std::string sig = signer_.sign("x");
  Updater u = updater();
  std::promise<Result<void>> first;
  Recorded recorded;
  u.install(offer("/slow", sig), target_, recorded.sink(),
            [&](Result<void> r) { first.set_value(std::move(r)); });
  // Waits until the first request has arrived, so that the count of 1 below is settled before the
  // second install. The deadline turns a request that never comes into a failure after 20 seconds
  // instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_.hits("/slow") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server_.hits("/slow"), 1);
  auto second = install(u, offer("/slow", sig));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An update is already being installed.");
  // Still one request: the refusal came before any contact with the server.
  EXPECT_EQ(server_.hits("/slow"), 1);
  server_.release();
  // Waiting here also makes the last install dependable, since the busy flag is cleared before the
  // callback delivers this result.
  EXPECT_FALSE(first.get_future().get());
  expect_untouched();
  // Free again once the first has ended.
  server_.serve("/pkg", "x");
  EXPECT_TRUE(install(u, offer("/pkg", sig)));
}

// The link case points at a perfectly good AppImage and is still refused, because the path itself
// must be the regular file. A folder and a missing file get the same message.
TEST(SelfUpdateTarget, NeedsAnAbsoluteRegularFileInAWritableFolder) {
  TempTree tree{{"apps/Brumlet.AppImage", Content{"x"}},
                {"apps/link.AppImage", Symlink{"Brumlet.AppImage"}},
                {"apps/folder.AppImage", Dir{}},
                {"locked/Brumlet.AppImage", Content{"x"}}};
  ScopedEnv env;
  struct Case {
    // No value stands for a variable that is not set, as opposed to one set to an empty string;
    // both must give the same answer.
    std::optional<std::string> appimage;
    const char* says;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, "not running as an AppImage"},
      {"", "not running as an AppImage"},
      {"apps/Brumlet.AppImage", "not an absolute path"},
      {tree.path("apps/link.AppImage"), "not a regular file"},
      {tree.path("apps/folder.AppImage"), "not a regular file"},
      {tree.path("apps/none.AppImage"), "not a regular file"},
      {tree.path("apps/Brumlet.AppImage"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("(unset)"));
    env.set("APPIMAGE", c.appimage);
    auto target = self_update_target();
    if (*c.says == '\0') {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(*target, *c.appimage);
    } else {
      ASSERT_FALSE(target);
      EXPECT_NE(target.error().find(c.says), std::string::npos) << target.error();
    }
  }
  // Root may write anywhere: the folder check runs unprivileged.
  tree.chmod("locked", 0555);
  env.set("APPIMAGE", tree.path("locked/Brumlet.AppImage"));
  // The verdict comes back as text, so "accepted" fails the search below. An error in the outer
  // result means that the unprivileged run itself did not work.
  auto verdict = testing::run_unprivileged([] {
    auto target = self_update_target();
    return target ? std::string("accepted") : target.error();
  });
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_NE(verdict->find("is not writable"), std::string::npos) << *verdict;
}

}  // namespace
}  // namespace brumlet
