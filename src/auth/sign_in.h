// Signing this device in: the device pairing (a device code and secret
// registered with the account service, confirmed by the user in the
// browser, then polled) and the e-mailed code, which rides on the same
// pending sign-in. Both end in finish_sign_in: the custom token exchanged
// for a refresh token, the token and the session stored, the pending
// sign-in cleared. Every step is a callback on the run time; no request
// parks a thread, and the pending slot's lock is never held across one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/clock.h"
#include "kit/json.h"
#include "kit/result.h"
#include "src/app/app_state.h"
#include "src/auth/online.h"
#include "src/auth/secret_store.h"

namespace brumlet {

// What the account commands work with; tests pass their own clock and
// secure storage.
struct AuthContext {
  HttpClient http;
  std::shared_ptr<AppState> state;
  const WallClock* clock = nullptr;
  SecretStore* store = nullptr;
};

// The command's reply, or its error text.
using ReplyCallback = std::function<void(Result<ordered_json>)>;
using OpenTarget = std::function<Result<void>(std::string_view target)>;

inline constexpr uint64_t kDefaultSignInLifetime = 900;

// SHA-256 as 64 lower-case hex digits.
Result<std::string> sha256_hex(std::string_view bytes);

void start_sign_in(const AuthContext& auth, bool open_browser, OpenTarget open, ReplyCallback done);
void poll_sign_in(const AuthContext& auth, ReplyCallback done);

// Exchanges the custom token and stores the sign-in. With `polled_code`
// the pending sign-in is cleared only while it is still that one.
using FinishCallback = std::function<void(std::optional<ServiceError>)>;
void finish_sign_in(const AuthContext& auth, std::string custom_token, std::string email,
                    std::optional<std::string> polled_code, FinishCallback done);

// Empties the slot and deletes pending-signin.json, both under the slot's
// lock; with `only_code`, only what still holds that device code.
void clear_pending_sign_in(AppState& state, const std::optional<std::string>& only_code);

void request_email_code(const AuthContext& auth, std::string_view email, bool marketing_similar,
                        bool marketing_broader, ReplyCallback done);
void submit_email_code(const AuthContext& auth, std::string_view email, std::string code,
                       ReplyCallback done);

}  // namespace brumlet
