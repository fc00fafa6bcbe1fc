/*
 * Stores the secret as a "user" key in a kernel keyring, with an in-memory store beside it that
 * keeps the same contract: reading or removing an absent entry is an error, and a write replaces
 * what is there. process_secret_store picks the store the program uses. Kernel failures leave as
 * text that keyring_error makes from errno.
 */
#include "src/auth/secret_store.h"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "kit/error.h"
#include "kit/paths.h"

namespace brumlet {
namespace {

const std::string& description() {
  static const auto* text = new std::string(fmt::format("{}:{}", kSecretService, kSecretAccount));
  return *text;
}

std::string keyring_error(int err) {
  return "kernel keyring: " + os_error_description(err);
}

// The owner may read the key from a later login session too, where the
// process does not possess it; nobody else may see it.
constexpr key_perm_t kKeyPerm = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE |
                                KEY_USR_SEARCH | KEY_USR_SETATTR | KEY_USR_LINK;

}  // namespace

Result<std::string> KeyringSecretStore::read() {
  const key_serial_t key = keyctl_search(keyring_, "user", description().c_str(), 0);
  if (key < 0) return fail(keyring_error(errno));
  void* data = nullptr;
  const long n = keyctl_read_alloc(key, &data);
  if (n < 0) return fail(keyring_error(errno));
  // The length comes from the kernel, so a secret with zero bytes in it is kept whole; the buffer
  // is ours to free.
  std::string secret(static_cast<const char*>(data), static_cast<size_t>(n));
  std::free(data);
  return secret;
}

Result<void> KeyringSecretStore::write(std::string_view secret) {
  // add_key updates a key of the same type and description already in the keyring, so a second
  // write replaces the first.
  const key_serial_t key =
      add_key("user", description().c_str(), secret.data(), secret.size(), keyring_);
  if (key < 0) return fail(keyring_error(errno));
  if (keyctl_setperm(key, kKeyPerm) < 0) {
    // errno is saved first because the invalidation may change it. Dropping the key means the
    // secret is not left under permissions other than kKeyPerm; an earlier entry updated by this
    // write goes with it.
    const int err = errno;
    keyctl_invalidate(key);
    return fail(keyring_error(err));
  }
  return {};
}

Result<void> KeyringSecretStore::remove() {
  const key_serial_t key = keyctl_search(keyring_, "user", description().c_str(), 0);
  if (key < 0) return fail(keyring_error(errno));
  if (keyctl_invalidate(key) < 0) return fail(keyring_error(errno));
  return {};
}

Result<std::string> MemorySecretStore::read() {
  std::lock_guard lock(mutex_);
  if (!secret_) return fail("no entry");
  return *secret_;
}
Result<void> MemorySecretStore::write(std::string_view secret) {
  std::lock_guard lock(mutex_);
  secret_ = std::string(secret);
  return {};
}
Result<void> MemorySecretStore::remove() {
  std::lock_guard lock(mutex_);
  if (!secret_) return fail("no entry");
  secret_.reset();
  return {};
}
std::optional<std::string> MemorySecretStore::peek() const {
  std::lock_guard lock(mutex_);
  return secret_;
}

SecretStore& process_secret_store() {
  static auto* user = new KeyringSecretStore(KEY_SPEC_USER_KEYRING);  // never destroyed
#if BRUMLET_TEST_HOOKS
  static auto* none = new FailingSecretStore("secure storage is off for this test run");
  static auto* session = new KeyringSecretStore(KEY_SPEC_SESSION_KEYRING);
  if (const char* kind = test_env("BRUMLET_TEST_SECRET_STORE")) {
    if (std::string_view(kind) == "none") return *none;
    if (std::string_view(kind) == "session") return *session;
  }
#endif
  return *user;
}

Result<void> join_fresh_session_keyring() {
  // A null name asks for an anonymous keyring, so this joins no existing one.
  if (keyctl_join_session_keyring(nullptr) < 0) return fail(keyring_error(errno));
  return {};
}

}  // namespace brumlet
