/*
 * Tells whether this device is signed in, and signs it out. A status request loads the stored
 * session and refresh token, trades the token for an ID token, and uses that to ask the account
 * service whether the device was revoked; being admitted renews the time of the last verification.
 * If the token request gets no answer, that time decides how long the sign-in still counts. The
 * steps are chained callbacks that carry copies of AuthContext, so the clock and the store it
 * points to, and the Runtime passed by reference, must outlive the requests.
 */
#include "src/auth/status.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "src/auth/session.h"
#include "src/log.h"
#include "src/reports.h"
#include "src/settings.h"

namespace brumlet {
namespace {

// Local sign-out waits for the revocation request to end, so this bounds how long an unresponsive
// service can hold it up.
constexpr std::chrono::milliseconds kRevokeLimit{6000};

bool success(long status) {
  return status >= 200 && status <= 299;
}

// A missing value becomes null, but an empty e-mail stays an empty string, since a session may
// have been stored without an address.
ordered_json status_reply(bool signed_in, const std::optional<std::string>& email,
                          std::optional<uint64_t> days_left, bool unconfigured) {
  ordered_json j;
  j["signedIn"] = signed_in;
  j["email"] = email ? ordered_json(*email) : ordered_json(nullptr);
  j["offlineDaysLeft"] = days_left ? ordered_json(*days_left) : ordered_json(nullptr);
  j["unconfigured"] = unconfigured;
  j["storageWarning"] = nullptr;
  return j;
}

ordered_json signed_out_reply(bool unconfigured) {
  return status_reply(false, std::nullopt, std::nullopt, unconfigured);
}

// Whole elapsed days are taken off the grace. If the grace were 7 days, 6.5 days would leave 7 - 6
// = 1 and still count as signed in; at exactly 7 days the reply is signed out with 0 left. A clock
// set back before the last verification gives 0 elapsed, where the unsigned subtraction would wrap
// to a huge number. The stored session is not touched.
ordered_json offline_reply(const Session& session, uint64_t now) {
  const uint64_t elapsed = now > session.last_verified ? now - session.last_verified : 0;
  const uint64_t days = elapsed / kSecondsPerDay;
  const uint64_t grace_days = kOfflineGraceSeconds / kSecondsPerDay;
  return status_reply(elapsed < kOfflineGraceSeconds, session.email,
                      days >= grace_days ? 0 : grace_days - days, false);
}

void start_report_when_reminded(const AuthContext& auth, Runtime& runtime) {
  const Settings settings = load_settings();
  if (settings.reminders) {
    start_status_report(runtime, auth.http, settings.schedule_enabled, false);
  }
}

// Renews lastVerified and keeps the device id the check went out with, so
// an id made during this call is not dropped again.
void admitted(const AuthContext& auth, Runtime& runtime, Session session, std::string device,
              const ReplyCallback& done) {
  session.last_verified = auth.clock->unix_now();
  session.device_id = std::move(device);
  save_session(session);
  start_report_when_reminded(auth, runtime);
  done(status_reply(true, session.email, kOfflineGraceSeconds / kSecondsPerDay, false));
}

// Can report the build as configured because it is reached only after auth_status has checked
// that.
void signed_out(const AuthContext& auth, const ReplyCallback& done) {
  sign_out_locally(*auth.store);
  done(signed_out_reply(false));
}

// Only a 401 or a readable success that says "revoked" ends the session. A failed request, another
// status or an unreadable body admits the device, so trouble at the account service does not sign
// the user out.
void check_device(const AuthContext& auth, Runtime& runtime, Session session,
                  const std::string& id_token, ReplyCallback done) {
  auto device = device_id();
  if (!device) return done(fail(device.error()));
  nlohmann::json body;
  body["appVersion"] = BRUMLET_VERSION;
  body["deviceId"] = *device;
  body["deviceName"] = device_name();
  body["platform"] = "linux";
  HttpRequest request = account_request("checkDevice", body);
  with_bearer(request, id_token);
  // The id is moved into the callback, so the body above must be built first. The lambda is
  // mutable so that session and id can be moved on to admitted.
  auth.http.send(std::move(request), [auth, &runtime, session = std::move(session),
                                      device = std::move(*device),
                                      done = std::move(done)](HttpOutcome outcome) mutable {
    if (outcome && outcome->status == 401) {
      append_log_line(LogLevel::Warn, "auth",
                      "checkDevice returned 401; treating this device as signed out");
      return signed_out(auth, done);
    }
    if (outcome && success(outcome->status)) {
      const auto check = read_check_response(outcome->body);
      if (check && check->revoked) return signed_out(auth, done);
    }
    admitted(auth, runtime, std::move(session), std::move(device), done);
  });
}

}  // namespace

// Returns nothing for a body that cannot be read, which check_device does not take as a
// revocation. Unknown members are skipped, so the service can add some.
std::optional<CheckResponse> read_check_response(std::string_view body) {
  auto value = parse_strict_json(body);
  if (!value) return std::nullopt;
  auto reader = RecordReader::open(*value, "CheckResponse", {"revoked"}, UnknownKeys::Skip);
  if (!reader) return std::nullopt;
  auto revoked = reader->or_empty("revoked", read_bool);
  if (!revoked) return std::nullopt;
  return CheckResponse{*revoked};
}

void auth_status(const AuthContext& auth, Runtime& runtime, ReplyCallback done) {
  const bool unconfigured = !sign_in_configured();
  auto session = load_session();
  if (!session) return done(signed_out_reply(unconfigured));
  const auto refresh = read_refresh_token(*auth.store);
  if (!refresh) return done(signed_out_reply(unconfigured));
  // Comes after the session is loaded so that the reply can still name the account. Nothing is
  // deleted, and the sign-in counts again once the build is configured.
  if (unconfigured) return done(status_reply(false, session->email, std::nullopt, true));
  auth.http.send(secure_token_request(*refresh), [auth, &runtime, session = std::move(*session),
                                                  done = std::move(done)](HttpOutcome outcome) {
    if (!outcome) {
      ordered_json offline = offline_reply(session, auth.clock->unix_now());
      // Still signed in: the report is started as after a check, and fails
      // on its own while the service stays out of reach.
      if (offline["signedIn"].get<bool>()) start_report_when_reminded(auth, runtime);
      return done(std::move(offline));
    }
    if (!success(outcome->status)) return signed_out(auth, done);
    std::string id_token;
    if (auto value = parse_strict_json(outcome->body)) {
      auto reader = RecordReader::open(*value, "RefreshResponse", {"refresh_token", "id_token"},
                                       UnknownKeys::Skip);
      if (reader) {
        auto refresh_token = reader->required("refresh_token", read_text);
        auto id = reader->required("id_token", read_text);
        // The new refresh token is stored only when both tokens could be read; otherwise the old
        // one stays in place.
        if (refresh_token && id) {
          (void)store_refresh_token(*refresh_token, *auth.store);
          id_token = std::move(*id);
        }
      }
    }
    // Without an ID token there is no bearer for checkDevice, so that step is skipped and the
    // session keeps its device id.
    if (id_token.empty()) return admitted(auth, runtime, session, session.device_id, done);
    check_device(auth, runtime, session, id_token, done);
  });
}

void sign_out(const AuthContext& auth, ReplyCallback done) {
  fresh_id_token(
      auth.http,
      [auth, done = std::move(done)](std::optional<std::string> token) {
        // Shared by each way out below: the local data is removed and null is replied whether the
        // revocation succeeded, failed or could not be sent. Being offline therefore does not stop
        // a sign-out.
        auto finish = [auth, done](const HttpOutcome&) {
          sign_out_locally(*auth.store);
          done(ordered_json(nullptr));
        };
        if (!token) return finish(fail("no id token"));
        const auto device = device_id();
        if (!device) return finish(fail(device.error()));
        nlohmann::json body;
        body["data"] = {{"deviceId", *device}};
        HttpRequest request = account_request("revokeDevice", body);
        with_bearer(request, *token);
        request.limit = kRevokeLimit;
        auth.http.send(std::move(request), finish);
      },
      *auth.store);
}

}  // namespace brumlet
