// The sign-in of this device: the refresh token in secure storage (with a
// private file as fallback), the Session record in session.json and the
// device identifier in device-id. Nothing is cached: every call reads the
// environment, the files and secure storage afresh. Secret files are
// written through a sibling created 0600, so they are never readable by
// others, not even for a moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.h"
#include "kit/result.h"
#include "src/auth/secret_store.h"

namespace brumlet {

struct Session {
  std::string email;
  std::string uid;
  uint64_t last_verified = 0;
  std::string device_id;

  bool operator==(const Session&) const = default;
};

inline constexpr std::string_view kStorageFailedText = "Could not store your sign-in securely.";

std::optional<std::string> session_path();
std::optional<std::string> token_file_path();
std::optional<std::string> pending_signin_path();
std::optional<std::string> device_id_path();

// The text of session.json, or none when it does not read as a Session.
std::optional<Session> read_session_text(std::string_view text);
std::string render_session(const Session& session);

std::optional<Session> load_session();
// Best effort: a failure leaves the previous file in place.
void save_session(const Session& session);

// The secret as stored, else session.token trimmed; none when neither.
std::optional<std::string> read_refresh_token(SecretStore& store = process_secret_store());

// None when the token went into secure storage; otherwise the warning for
// the user. A store that refuses loses its old entry first, so a stale
// secret cannot shadow the file later.
std::optional<std::string> store_refresh_token(std::string_view token,
                                               SecretStore& store = process_secret_store());

// Clears secure storage, session.token and session.json; keeps device-id
// and pending-signin.json. Never fails.
void sign_out_locally(SecretStore& store = process_secret_store());

// This installation's identifier (32 hex digits); made and kept at first
// need. Fails only when the random source cannot deliver.
Result<std::string> device_id();

// HOSTNAME (even empty), else COMPUTERNAME; an empty value gives
// "Brumlet on linux".
std::string device_name();

// 2n lower-case hex digits from n bytes of the system's random source;
// "OS random number generator unavailable" when it cannot deliver.
Result<std::string> random_hex(size_t n);

uint64_t unix_now();

}  // namespace brumlet
