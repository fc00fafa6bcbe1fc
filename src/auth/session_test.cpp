#include "src/auth/session.h"

#include <keyutils.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/files.h"
#include "kit/places.h"
#include "src/auth/online.h"
#include "testing/keyring.h"
#include "testing/mode_watch.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::TempTree;

// random_hex(16) gives two digits a byte, hence 32; upper-case digits would not match.
constexpr char kTwoDevices[] = "^[0-9a-f]{32}$";

// The placeholder makes an unreadable file show up as a plain mismatch in the comparison.
std::string file_text(const std::string& path) {
  return read_whole_file(path, 1 << 20).value_or("<missing>");
}
// Gives 0 when stat fails, which matches no mode expected here. stat follows links, so a link
// reports the mode of its target.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A store that holds an old secret but refuses to set a new one.
class StuckStore final : public SecretStore {
 public:
  Result<std::string> read() override {
    if (!secret_) return fail("no entry");
    return *secret_;
  }
  // Writing fails while remove() works, so the old secret can only go away if the caller removes
  // it explicitly.
  Result<void> write(std::string_view) override { return fail("write refused"); }
  Result<void> remove() override {
    secret_.reset();
    return {};
  }
  std::optional<std::string> secret_ = "old-secret";
};

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set, so neither the configuration folder nor the home folder of whoever
    // runs the tests is used.
    env_.set("XDG_CONFIG_HOME", tree_.root()).set("HOME", tree_.path("home"));
    dir_ = tree_.path("Brumlet");
  }
  std::string in_dir(const char* name) const { return dir_ + "/" + name; }
  void write(const char* name, const std::string& text) {
    tree_.add({"Brumlet/" + std::string(name), Content{text}});
  }

  // tree_ is declared before env_ and so outlives it: members are destroyed in reverse order.
  TempTree tree_;
  ScopedEnv env_;
  std::string dir_;
};

TEST_F(Credentials, EnvironmentCountsOnlyWhenSetToValidNonEmptyText) {
  // The value column is the variable's content, with nullopt for unset. An empty string and the
  // invalid UTF-8 byte \xff must both fall back to the build default, and to the last argument
  // when there is no such default.
  const struct {
    std::optional<std::string> value;
    std::optional<std::string_view> build_default;
    const char* expected;
  } cases[] = {
      {"set", "built", "set"},
      {"", "built", "built"},
      {std::nullopt, "built", "built"},
      {"\xff", "built", "built"},
      {std::nullopt, std::nullopt, "fallback"},
      {"", std::nullopt, "fallback"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("BRUMLET_X_TEST", c.value);
    EXPECT_EQ(env_or_default("BRUMLET_X_TEST", c.build_default, "fallback"), c.expected);
  }
  // An empty base address must give the built-in one, while any non-empty key is enough for
  // sign-in to count as configured.
  env_.set("BRUMLET_FUNCTIONS_BASE", "").set("BRUMLET_FIREBASE_API_KEY", "k");
  EXPECT_EQ(functions_base(), "https://account.quorvane.com");
  EXPECT_TRUE(sign_in_configured());
}

TEST_F(Credentials, ServiceErrorTexts) {
  EXPECT_EQ(service_error_text({ServiceError::Unreachable{"timed out"}}),
            "Could not reach the sign-in service: timed out");
  EXPECT_EQ(service_error_text({ServiceError::Message{"As it is."}}), "As it is.");
  EXPECT_EQ(service_error_text({ServiceError::Unconfigured{}}),
            "This build has no Firebase configuration, so sign-in is unavailable.");
  EXPECT_EQ(service_error_text({ServiceError::NoSignIn{}}), "No sign-in is in progress.");
}

TEST_F(Credentials, SessionFileReadsStrictly) {
  // The accepted rows cover a full record, one without deviceId, and one with an unknown member
  // and 18446744073709551615, the largest uint64_t. The refused rows are a negative number, a
  // fraction, a repeated member, text after the object, a missing uid, a null deviceId and an
  // array in place of an object.
  const struct {
    const char* text;
    std::optional<Session> expected;
  } cases[] = {
      {R"({"email":"a@b.c","uid":"u","lastVerified":5,"deviceId":"d"})",
       Session{"a@b.c", "u", 5, "d"}},
      {R"({"email":"","uid":"","lastVerified":0})", Session{"", "", 0, ""}},
      {R"({"x":[1],"email":"e","uid":"u","lastVerified":18446744073709551615})",
       Session{"e", "u", 18446744073709551615ULL, ""}},
      {R"({"email":"e","uid":"u","lastVerified":-1})", std::nullopt},
      {R"({"email":"e","uid":"u","lastVerified":1.5})", std::nullopt},
      {R"({"email":"e","email":"f","uid":"u","lastVerified":1})", std::nullopt},
      {R"({"email":"e","uid":"u","lastVerified":1} x)", std::nullopt},
      {R"({"email":"e","lastVerified":1})", std::nullopt},
      {R"({"email":"e","uid":"u","lastVerified":1,"deviceId":null})", std::nullopt},
      {R"(["e","u",1])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_session_text(c.text), c.expected) << c.text;
}

TEST_F(Credentials, SavedSessionHasTheFourMembersAndStaysPrivate) {
  // The planted file has an unknown member, lacks deviceId and is readable by others. Loading and
  // saving must drop the first, write the second as empty text and tighten the mode.
  write("session.json", R"({"email":"e","uid":"u","lastVerified":1,"extra":true})");
  ::chmod(in_dir("session.json").c_str(), 0644);
  auto session = load_session();
  ASSERT_TRUE(session);
  session->last_verified = 7;
  save_session(*session);
  EXPECT_EQ(
      file_text(in_dir("session.json")),
      "{\n  \"email\": \"e\",\n  \"uid\": \"u\",\n  \"lastVerified\": 7,\n  \"deviceId\": \"\"\n}");
  EXPECT_EQ(file_mode(in_dir("session.json")), 0600u);
}

// Unlike settings.json, a session file is never written through a link:
// the link is replaced and what it pointed to stays as it was.
TEST_F(Credentials, ASavedSessionReplacesALinkInItsPlace) {
  tree_.add({"elsewhere/session.json", Content{"old"}});
  // The link's target is relative to the folder holding the link, so it leads from Brumlet up to
  // the tree's root and into elsewhere.
  tree_.add({"Brumlet/session.json", testing::Symlink{"../elsewhere/session.json"}});
  save_session({"e", "u", 7, "d"});
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a surviving link and report a regular file
  // either way.
  ASSERT_EQ(::lstat(in_dir("session.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(file_mode(in_dir("session.json")), 0600u);
  EXPECT_EQ(file_text(tree_.path("elsewhere/session.json")), "old");
}

TEST_F(Credentials, FallbackTokenFileIsPrivateAtEveryMoment) {
  // The folder has to exist before the watch can be placed on it.
  ASSERT_TRUE(make_private_dirs(dir_).ok());
  // With the umask at 0 nothing masks off permission bits, so a file created with a wider mode
  // would be seen as such. The umask belongs to the whole process and is put back after the
  // watched block.
  const mode_t old_umask = ::umask(0);
  FailingSecretStore none("kernel keyring: Key has been revoked");
  std::vector<std::pair<std::string, mode_t>> seen;
  {
    testing::ModeWatch watch(dir_);
    EXPECT_EQ(store_refresh_token("tok-1", none),
              "No system keychain is available (kernel keyring: Key has been revoked), so your "
              "sign-in is stored in a protected file instead.");
    save_session({"e", "u", 1, "d"});
    // The second store covers replacing an existing token file, not just creating one.
    EXPECT_TRUE(store_refresh_token("tok-2", none).has_value());
    seen = watch.seen();
  }
  ::umask(old_umask);
  // Without this check an empty list would let the loop below pass without having examined a
  // single file.
  EXPECT_FALSE(seen.empty());
  for (const auto& [name, m] : seen)
    EXPECT_EQ(m, 0600u) << name;
  EXPECT_EQ(file_text(in_dir("session.token")), "tok-2");
}

TEST_F(Credentials, RefreshTokenComesFromStorageElseTheTrimmedFile) {
  write("session.token", "file-token\n");
  MemorySecretStore memory;
  FailingSecretStore none("absent");
  EXPECT_EQ(read_refresh_token(none), "file-token");
  ASSERT_TRUE(memory.write("").ok());
  EXPECT_EQ(read_refresh_token(memory), "");  // an empty secret is still the secret
  write("session.token", " \n\t");
  // A file with nothing but white space holds no token, unlike the empty secret in storage above.
  EXPECT_EQ(read_refresh_token(none), std::nullopt);
  // Back in storage: the old file stays but is not read.
  write("session.token", "stale");
  EXPECT_EQ(store_refresh_token("fresh", memory), std::nullopt);
  EXPECT_EQ(read_refresh_token(memory), "fresh");
  EXPECT_EQ(file_text(in_dir("session.token")), "stale");
}

TEST_F(Credentials, AStoreThatRefusesLosesItsOldSecretBeforeTheFileTakesOver) {
  StuckStore stuck;
  EXPECT_EQ(store_refresh_token("new", stuck),
            "No system keychain is available (write refused), so your sign-in is stored in a "
            "protected file instead.");
  // Had the refused write left "old-secret" in the store, it would be returned here, because the
  // store is asked before the file.
  EXPECT_EQ(read_refresh_token(stuck), "new");
}

TEST_F(Credentials, WithoutADataFolderOnlyStorageRemains) {
  // Both variables must go, since either one could still lead to a data folder.
  env_.unset("XDG_CONFIG_HOME").unset("HOME");
  // A user the password database does not know has no home folder.
  auto answer = testing::run_unprivileged(
      [] {
        FailingSecretStore none("absent");
        std::string out = store_refresh_token("t", none).value_or("<none>") + "|";
        out += read_refresh_token(none).value_or("<none>") + "|";
        // The two calls have to differ, because nothing can be kept between them. If both failed,
        // both would become empty text and give "same", so "different" also shows that an
        // identifier was made.
        out += device_id().value_or("") == device_id().value_or("") ? "same" : "different";
        return out;
      },
      testing::Identity::NoPasswordEntry);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Could not store your sign-in securely.|<none>|different");
}

TEST_F(Credentials, DeviceIdIsMadeOnceAndKept) {
  write("device-id", "  abc123 \n");
  EXPECT_EQ(device_id().value_or(""), "abc123");
  // An empty file counts as no identifier: a new one is made and written over it.
  write("device-id", "");
  const std::string made = device_id().value_or("");
  EXPECT_THAT(made, MatchesRegex(kTwoDevices));
  EXPECT_EQ(file_text(in_dir("device-id")), made);
  EXPECT_EQ(device_id().value_or(""), made);
  // A session without one gets a new identifier, saved into it.
  write("session.json", R"({"email":"e","uid":"u","lastVerified":1})");
  // The device-id file still holds the identifier made above, but the session is asked first, and
  // its missing deviceId leads to a fresh one.
  const std::string in_session = device_id().value_or("");
  EXPECT_THAT(in_session, MatchesRegex(kTwoDevices));
  EXPECT_EQ(load_session()->device_id, in_session);
}

TEST_F(Credentials, DeviceNameAndUtilities) {
  // HOSTNAME is taken untrimmed, as " box " shows. Set but empty, it hides COMPUTERNAME and leads
  // to the fixed name; only when it is unset does "pc" come through.
  const struct {
    std::optional<std::string> hostname, computername;
    const char* expected;
  } cases[] = {
      {"box", "pc", "box"},
      {" box ", std::nullopt, " box "},
      {"", "pc", "Brumlet on linux"},
      {std::nullopt, "pc", "pc"},
      {std::nullopt, std::nullopt, "Brumlet on linux"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("HOSTNAME", c.hostname).set("COMPUTERNAME", c.computername);
    EXPECT_EQ(device_name(), c.expected);
  }
  EXPECT_THAT(random_hex(16).value_or(""), MatchesRegex(kTwoDevices));
  // Zero bytes are a success with empty text; the "x" would appear only on failure.
  EXPECT_EQ(random_hex(0).value_or("x"), "");
  EXPECT_GT(unix_now(), 1700000000u);
}

TEST_F(Credentials, LocalSignOutClearsTheSignInAndKeepsTheRest) {
  MemorySecretStore memory;
  sign_out_locally(memory);  // nothing stored: no trouble
  ASSERT_TRUE(memory.write("secret").ok());
  write("session.token", "t");
  // The text does not read as a Session, yet the file must go: signing out removes it without
  // reading it.
  write("session.json", "{}");
  write("device-id", "d");
  write("pending-signin.json", "{}");
  sign_out_locally(memory);
  EXPECT_EQ(memory.peek(), std::nullopt);
  EXPECT_FALSE(tree_.exists("Brumlet/session.token"));
  EXPECT_FALSE(tree_.exists("Brumlet/session.json"));
  EXPECT_TRUE(tree_.exists("Brumlet/device-id"));
  EXPECT_TRUE(tree_.exists("Brumlet/pending-signin.json"));
}

// The kernel's key-retention service itself, in a session keyring of this
// test process's own (never root's user keyring).
TEST(KernelKeyring, StoresReadsAndDeletesTheEntryForItsOwner) {
  const auto& joined = testing::own_session_keyring();
  ASSERT_TRUE(joined.ok()) << "the kernel refused a session keyring: " << joined.error();
  KeyringSecretStore store(KEY_SPEC_SESSION_KEYRING);
  // The keyring is this process's own, so nothing has been stored in it yet and reading must fail.
  EXPECT_FALSE(store.read().ok());
  ASSERT_TRUE(store.write("a+b/c=").ok());
  ASSERT_TRUE(store.write("second").ok());  // replaces, not adds
  EXPECT_EQ(store.read().value_or(""), "second");
  // Looks the key up by type and description directly, to inspect what the store left in the
  // kernel and not just what it reads back.
  const key_serial_t key =
      keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", "com.quorvane.brumlet:refresh-token", 0);
  ASSERT_GT(key, 0);
  char* raw = nullptr;
  ASSERT_GT(keyctl_describe_alloc(key, &raw), 0);
  // "type;uid;gid;perm;description": the owner may read it without
  // possessing it, nobody else may see it.
  std::string fields(raw);
  // keyctl_describe_alloc hands over memory the caller must free; fields already holds a copy.
  std::free(raw);
  // Drops type, uid and gid, one up to its semicolon in each round. "user;1000;1000;3f010000;name"
  // becomes "3f010000;name", and the part before the next semicolon is read as hexadecimal.
  for (int i = 0; i < 3; ++i)
    fields.erase(0, fields.find(';') + 1);
  const unsigned perm = std::stoul(fields.substr(0, fields.find(';')), nullptr, 16);
  EXPECT_EQ(perm & KEY_USR_READ, KEY_USR_READ);
  EXPECT_EQ(perm & (KEY_GRP_ALL | KEY_OTH_ALL), 0u);
  ASSERT_TRUE(store.remove().ok());
  EXPECT_FALSE(store.read().ok());
  // Removing a missing entry is an error in this store, which is why sign_out_locally ignores the
  // result of remove().
  EXPECT_FALSE(store.remove().ok());
}

}  // namespace
}  // namespace brumlet
