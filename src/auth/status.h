// Whether this device counts as signed in, and signing it out. The check
// renews the refresh token and asks the account service whether the device
// is still admitted; while the services cannot be reached the stored
// session holds for 30 days after its last good check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/auth/sign_in.h"

namespace brumlet {

class Runtime;

inline constexpr uint64_t kOfflineGraceSeconds = 2'592'000;
inline constexpr uint64_t kSecondsPerDay = 86'400;

struct CheckResponse {
  bool revoked = false;
};
// None when the device check's reply is not one object or repeats `revoked`.
std::optional<CheckResponse> read_check_response(std::string_view body);

// Replies an AuthStatus; never an error but a failing random source. A
// signed-in reply with reminders on starts a status report on `runtime`.
void auth_status(const AuthContext& auth, Runtime& runtime, ReplyCallback done);

// Tells the account service when it can (cut after 6 s), then signs out
// locally whatever it answered. Replies null.
void sign_out(const AuthContext& auth, ReplyCallback done);

}  // namespace brumlet
