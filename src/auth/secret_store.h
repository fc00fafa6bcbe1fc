// Secure storage for the refresh token: one entry, found by service and
// account, that can be read, set and deleted. The kernel's key-retention
// service holds it in the user keyring; tests pass a store of their own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace brumlet {

inline constexpr std::string_view kSecretService = "com.quorvane.brumlet";
inline constexpr std::string_view kSecretAccount = "refresh-token";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Errors are short texts that the storage warning shows.
  virtual Result<std::string> read() = 0;
  virtual Result<void> write(std::string_view secret) = 0;
  virtual Result<void> remove() = 0;
};

// A "user" key in one kernel keyring (a KEY_SPEC_* value or a serial),
// described as "{service}:{account}". Every call searches the keyring anew.
class KeyringSecretStore final : public SecretStore {
 public:
  explicit KeyringSecretStore(int keyring) : keyring_(keyring) {}
  Result<std::string> read() override;
  Result<void> write(std::string_view secret) override;
  Result<void> remove() override;

 private:
  int keyring_;
};

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::string> read() override;
  Result<void> write(std::string_view secret) override;
  Result<void> remove() override;
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> secret_;
};

// Refuses everything with the given text; stands for a machine without
// secure storage.
class FailingSecretStore final : public SecretStore {
 public:
  explicit FailingSecretStore(std::string why) : why_(std::move(why)) {}
  Result<std::string> read() override { return fail(why_); }
  Result<void> write(std::string_view) override { return fail(why_); }
  Result<void> remove() override { return fail(why_); }

 private:
  std::string why_;
};

// The store the program uses: the user keyring. In test builds
// BRUMLET_TEST_SECRET_STORE=none gives a store that refuses everything and
// =session the process's own session keyring (read at every call).
SecretStore& process_secret_store();

// Gives this process a new, empty session keyring of its own, so nothing it
// stores outlives it or reaches another process. Error: the kernel's text.
Result<void> join_fresh_session_keyring();

}  // namespace brumlet
