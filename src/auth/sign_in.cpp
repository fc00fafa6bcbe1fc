/*
 * Signs the device in through two routes that meet in finish_sign_in. In the first, start_sign_in
 * registers a device code and records it as pending, and poll_sign_in asks until the service
 * authorises it; in the second, a code sent by email is handed to submit_email_code. Both yield a
 * custom token, which finish_sign_in exchanges for a refresh token and stores along with the
 * session. Requests go through auth.http, and the outcome reaches the caller through its callback.
 * The pending record lives in AppState and in a file, and changes to the two are made under the
 * AppState lock.
 */
#include "src/auth/sign_in.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/text.h"
#include "src/auth/pending_sign_in.h"
#include "src/auth/session.h"
#include "src/log.h"

namespace brumlet {
namespace {

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::string error_text(ServiceError::Unreachable e) {
  return service_error_text({std::move(e)});
}
std::string message(std::string text) {
  return service_error_text({ServiceError::Message{std::move(text)}});
}

struct StartResponse {
  std::string user_code;
  std::string pairing_url;
  uint64_t expires_in_seconds = 0;
  bool email_codes = false;
};

// Any member of the wrong type (null included) makes the whole reply
// unreadable.
std::optional<StartResponse> read_start_response(std::string_view body) {
  auto value = parse_strict_json(body);
  if (!value) return std::nullopt;
  auto reader = RecordReader::open(*value, "StartResponse",
                                   {"userCode", "pairingUrl", "expiresInSeconds", "emailCodes"},
                                   UnknownKeys::Skip);
  if (!reader) return std::nullopt;
  auto user = reader->or_empty("userCode", read_text);
  auto pairing = reader->or_empty("pairingUrl", read_text);
  auto expires = reader->or_empty("expiresInSeconds", read_u64);
  auto email = reader->or_empty("emailCodes", read_bool);
  // An absent member has already become empty, zero or false by now, so only a member of the wrong
  // type ends here.
  if (!user || !pairing || !expires || !email) return std::nullopt;
  return StartResponse{std::move(*user), std::move(*pairing), *expires, *email};
}

struct PollResponse {
  std::string status;
  std::optional<std::string> custom_token;
  std::optional<std::string> email;
};

// Keeps the reason for a failure, unlike the start and exchange readers, because poll_sign_in puts
// it in the message for the user.
Result<PollResponse> read_poll_response(std::string_view body) {
  BRUMLET_TRY(auto value, parse_strict_json(body));
  BRUMLET_TRY(auto reader,
              RecordReader::open(value, "PollResponse", {"status", "customToken", "email"},
                                 UnknownKeys::Skip));
  PollResponse r;
  // status is the one required member. The token may be absent, since a "pending" reply has no
  // need of it; poll_sign_in asks for it once the status is "authorised".
  BRUMLET_TRY(r.status, reader.required("status", read_text));
  BRUMLET_TRY(r.custom_token, reader.optional("customToken", read_text));
  BRUMLET_TRY(r.email, reader.optional("email", read_text));
  return r;
}

struct ExchangeResponse {
  std::string refresh_token;
  std::string local_id;
};

std::optional<ExchangeResponse> read_exchange_response(std::string_view body) {
  auto value = parse_strict_json(body);
  if (!value) return std::nullopt;
  auto reader = RecordReader::open(*value, "ExchangeResponse", {"refreshToken", "localId"},
                                   UnknownKeys::Skip);
  if (!reader) return std::nullopt;
  // Without a refresh token there would be nothing to store, so its absence rejects the reply. A
  // missing localId is accepted and leaves the session's uid empty.
  auto refresh = reader->required("refreshToken", read_text);
  auto local = reader->or_empty("localId", read_text);
  if (!refresh || !local) return std::nullopt;
  return ExchangeResponse{std::move(*refresh), std::move(*local)};
}

Result<ordered_json> read_email_response(std::string_view body) {
  BRUMLET_TRY(auto value, parse_strict_json(body));
  BRUMLET_TRY(auto reader,
              RecordReader::open(value, "RequestEmailResponse", {"delivered", "expiresInMinutes"},
                                 UnknownKeys::Skip));
  BRUMLET_TRY(const bool delivered, reader.or_empty("delivered", read_bool));
  BRUMLET_TRY(const uint64_t minutes, reader.or_empty("expiresInMinutes", read_u64));
  ordered_json reply;
  reply["delivered"] = delivered;
  // An absent or zero lifetime is reported as 10 minutes, so the user is not told that the code
  // has already run out.
  reply["expiresInMinutes"] = minutes == 0 ? 10 : minutes;
  return reply;
}

// Accepts 0 to 4294967295 and fails from 4294967296 on. As read_verify_response uses it, one
// number out of range turns the entire reply into "failed".
Result<uint64_t> read_u32(const ordered_json& value) {
  BRUMLET_TRY(const uint64_t n, read_u64(value));
  if (n > std::numeric_limits<uint32_t>::max()) return fail(invalid_type_text(value, "u32"));
  return n;
}

struct VerifyCodeResponse {
  std::string status;
  std::optional<std::string> custom_token;
  std::optional<std::string> email;
  std::optional<uint64_t> attempts_left;
};

// An unreadable reply counts as status "failed".
VerifyCodeResponse read_verify_response(std::string_view body) {
  const VerifyCodeResponse failed{"failed", {}, {}, {}};
  auto value = parse_strict_json(body);
  if (!value) return failed;
  auto reader =
      RecordReader::open(*value, "VerifyCodeResponse",
                         {"status", "customToken", "email", "attemptsLeft"}, UnknownKeys::Skip);
  if (!reader) return failed;
  auto status = reader->or_empty("status", read_text);
  auto token = reader->optional("customToken", read_text);
  auto email = reader->optional("email", read_text);
  auto attempts = reader->optional("attemptsLeft", read_u32);
  if (!status || !token || !email || !attempts) return failed;
  return {std::move(*status), std::move(*token), std::move(*email), *attempts};
}

// Picks the text for a reply that did not sign the user in. A known status decides first, and the
// HTTP status matters only for the rest: an unreadable body gives "We could not check that code."
// with 200, but "That code is not right." and a hint with 400. An attempts_left of 1 has its own
// singular wording, while 0 and 2 take the plural.
std::string code_reply_text(const VerifyCodeResponse& r, long http_status) {
  if (r.status == "expired") return "That code has expired. Ask for a new one.";
  if (r.status == "invalid") {
    if (!r.attempts_left) return "That code is not right. Check the newest email.";
    if (*r.attempts_left == 1) return "That code is not right. One attempt left.";
    return fmt::format("That code is not right. {} attempts left.", *r.attempts_left);
  }
  if (r.status == "rate-limited") return "Too many attempts. Please wait a few minutes.";
  if (r.status == "too-many-attempts") return "Too many wrong attempts. Ask for a new code.";
  if (success(http_status)) return "We could not check that code.";
  return "That code is not right. Check the newest email.";
}

// Compares b with the room left above a, since a + b itself would wrap round. With a five below
// the maximum and b = 10, 10 > 5 gives the maximum; b = 5 still adds exactly.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// Gives 64 lower-case digits, two for each of the 32 digest bytes.
Result<std::string> sha256_hex(std::string_view bytes) {
  // EVP_MAX_MD_SIZE is room for the largest digest OpenSSL has; length tells how much of it was
  // filled.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 is unavailable");
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Forgets the pending sign-in in memory and on file. With only_code, a record goes only if it
// carries that code, so a late reply to an old poll cannot wipe out a sign-in started since.
// Without it, whatever is pending goes.
void clear_pending_sign_in(AppState& state, const std::optional<std::string>& only_code) {
  state.pending_sign_in.locked([&](std::optional<PendingSignIn>& slot) {
    if (only_code) {
      // A newer sign-in has replaced the one polled: it stays.
      if (slot && slot->device_code != *only_code) return;
      // The file is compared separately, because it may hold a record that memory does not, such
      // as after a restart. If its code differs, memory is cleared and the file stays.
      const auto file = load_pending_sign_in();
      slot.reset();
      if (file && file->device_code != *only_code) return;
    } else {
      slot.reset();
    }
    remove_pending_sign_in();
  });
}

// Makes a device code and a secret, registers them with the service and records the pending
// sign-in once it accepts. Failures before the request reach done at once; from then on done is
// called by the HTTP callback. Nothing is recorded unless the service answers with a 2xx status.
void start_sign_in(const AuthContext& auth, bool open_browser, OpenTarget open,
                   ReplyCallback done) {
  if (!sign_in_configured()) return done(fail(service_error_text({ServiceError::Unconfigured{}})));
  auto code = random_hex(16);
  if (!code) return done(fail(code.error()));
  auto secret = random_hex(32);
  if (!secret) return done(fail(secret.error()));
  // The hash covers the secret's 64 hex digits as text, not the 32 bytes behind them. Only the
  // hash is sent now; poll_sign_in later sends the secret itself, which lets the two be matched.
  auto hash = sha256_hex(*secret);
  if (!hash) return done(fail(hash.error()));
  auto device = device_id();
  if (!device) return done(fail(device.error()));
  nlohmann::json body;
  body["appVersion"] = BRUMLET_VERSION;
  body["deviceCode"] = *code;
  body["deviceId"] = *device;
  body["deviceName"] = device_name();
  body["deviceSecretHash"] = *hash;
  body["platform"] = "linux";
  // Takes code and secret by move, so it has to come after the body and the hash have used them.
  // The expiry stays 0 until the reply gives a lifetime.
  PendingSignIn pending{std::move(*code), std::move(*secret), 0};
  auth.http.send(account_request("startDeviceAuth", body), [auth, open_browser,
                                                            open = std::move(open),
                                                            done = std::move(done),
                                                            pending = std::move(pending)](
                                                               HttpOutcome outcome) mutable {
    if (!outcome) return done(fail(error_text({outcome.error()})));
    // Checked ahead of the general refusal, which would otherwise swallow 429 and its advice to
    // wait.
    if (outcome->status == 429) {
      return done(
          fail(message("Too many sign-in attempts. Please wait a few minutes and try again.")));
    }
    if (!success(outcome->status)) {
      return done(fail(message(fmt::format(
          "The sign-in service rejected the request ({}). Please try again.", outcome->status))));
    }
    // A 2xx reply that cannot be read does not stop the sign-in: the defaults lead to the standard
    // lifetime, the standard pairing page and an empty user code.
    const StartResponse start = read_start_response(outcome->body).value_or(StartResponse{});
    const uint64_t lifetime =
        start.expires_in_seconds == 0 ? kDefaultSignInLifetime : start.expires_in_seconds;
    // Counts from the arrival of the reply, by the local clock. A huge lifetime stops at the
    // maximum; a wrapped sum could lie in the past and make poll_sign_in discard the record it
    // reads from the file.
    pending.expires_at = saturating_add(auth.clock->unix_now(), lifetime);
    // The device code consists of hex digits only, so it needs no escaping in the address.
    const std::string verify_url = site_url() + "/auth/device?code=" + pending.device_code;
    const std::string pairing_url =
        start.pairing_url.empty() ? site_url() + "/auth/device" : start.pairing_url;
    // File and memory change together, so a poll's compare-and-clear
    // never sees one without the other.
    auth.state->pending_sign_in.locked([&](std::optional<PendingSignIn>& slot) {
      save_pending_sign_in(pending);
      slot = pending;
    });
    // Comes after the lock is released, so opening the browser does not hold up a poll. The result
    // is dropped because the reply carries the same address for the user to open by hand.
    if (open_browser && open) (void)open(verify_url);
    ordered_json reply;
    reply["verifyUrl"] = verify_url;
    reply["expiresInSeconds"] = lifetime;
    reply["userCode"] = start.user_code;
    reply["pairingUrl"] = pairing_url;
    reply["emailCodes"] = start.email_codes;
    done(std::move(reply));
  });
}

void poll_sign_in(const AuthContext& auth, ReplyCallback done) {
  // A record in memory counts whatever its expiry; one read from the file
  // only until it expires, and is not put into memory.
  const std::optional<PendingSignIn> pending =
      auth.state->pending_sign_in.locked([&](std::optional<PendingSignIn>& slot) {
        // Returns a copy, so the request below is built and sent without holding the lock.
        if (slot) return slot;
        auto file = load_pending_sign_in();
        // An expiry of 0 means none is known and the record is used. A record that expires in this
        // very second still counts, as the comparison is strict.
        if (file && file->expires_at != 0 && file->expires_at < auth.clock->unix_now()) {
          remove_pending_sign_in();
          return std::optional<PendingSignIn>{};
        }
        return file;
      });
  if (!pending) return done(fail(service_error_text({ServiceError::NoSignIn{}})));
  nlohmann::json body;
  body["deviceCode"] = pending->device_code;
  body["deviceSecret"] = pending->device_secret;
  auth.http.send(
      account_request("pollDeviceAuth", body),
      [auth, code = pending->device_code, done = std::move(done)](HttpOutcome outcome) {
        if (!outcome) return done(fail(error_text({outcome.error()})));
        const long status = outcome->status;
        // Too many requests or trouble at the service say nothing about the sign-in itself, so the
        // pending record is kept and a later poll can succeed.
        if (status == 429 || (status >= 500 && status <= 599)) {
          append_log_line(LogLevel::Error, "auth",
                          fmt::format("pollDeviceAuth returned {}", status));
          return done(fail(message(fmt::format("The sign-in service returned {}.", status))));
        }
        // Captures by reference, which holds because it is called only within this callback. It
        // passes the polled code on, so a sign-in started in the meantime stays. The caller gets a
        // normal reply with status "expired", not an error.
        auto expired = [&] {
          clear_pending_sign_in(*auth.state, code);
          done(ordered_json{{"status", "expired"}});
        };
        // Other refusals, 404 for example, mean the service no longer accepts this code: the
        // record is dropped.
        if (!success(status)) return expired();
        auto poll = read_poll_response(outcome->body);
        // An unreadable 2xx reply is an error, but it leaves the record in place for another poll.
        if (!poll) return done(fail(message(poll.error())));
        // Nothing is cleared here, so the caller can simply poll again.
        if (poll->status == "pending") return done(ordered_json{{"status", "pending"}});
        if (poll->status != "authorised") return expired();
        if (!poll->custom_token) return done(fail(message("Sign-in response was incomplete.")));
        std::string email = poll->email.value_or("");
        finish_sign_in(auth, std::move(*poll->custom_token), email, code,
                       [done, email](std::optional<ServiceError> failed) {
                         if (failed) return done(fail(service_error_text(*failed)));
                         ordered_json reply;
                         reply["status"] = "authorised";
                         reply["email"] = email;
                         done(std::move(reply));
                       });
      });
}

// Exchanges the custom token for a refresh token, stores the sign-in and clears the pending
// record. done receives nullopt on success and the error otherwise. polled_code names the sign-in
// that was polled; nullopt, as submit_email_code passes, clears whichever is pending.
void finish_sign_in(const AuthContext& auth, std::string custom_token, std::string email,
                    std::optional<std::string> polled_code, FinishCallback done) {
  HttpRequest request;
  request.url =
      identity_toolkit_base() + "/v1/accounts:signInWithCustomToken?key=" + firebase_api_key();
  request.headers.emplace_back("Content-Type", "application/json");
  // Written compactly, with invalid UTF-8 in the token replaced; the default handler would throw
  // instead of letting the exchange be tried.
  request.body = nlohmann::json{{"returnSecureToken", true}, {"token", custom_token}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auth.http.send(
      std::move(request), [auth, email = std::move(email), polled_code = std::move(polled_code),
                           done = std::move(done)](HttpOutcome outcome) {
        if (!outcome) return done(ServiceError{ServiceError::Unreachable{outcome.error()}});
        const auto exchange = read_exchange_response(outcome->body);
        if (!exchange)
          return done(ServiceError{ServiceError::Message{"Could not complete sign-in."}});
        // Drawn before anything is stored, so a failing random source leaves
        // no half sign-in behind.
        auto device = device_id();
        if (!device) return done(ServiceError{ServiceError::Message{device.error()}});
        // The token is stored before the session is written, and the pending record goes last.
        // Should the process stop in between, the record is still there.
        const auto warning = store_refresh_token(exchange->refresh_token, *auth.store);
        save_session(Session{email, exchange->local_id, auth.clock->unix_now(), *device});
        // A warning does not make the sign-in fail: it goes to stderr and done still reports
        // success.
        if (warning) {
          const std::string line = fmt::format("brumlet: {}\n", *warning);
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        }
        clear_pending_sign_in(*auth.state, polled_code);
        done(std::nullopt);
      });
}

// Asks the service to email a code for the sign-in now pending. A record that exists only in the
// file is not enough, so after a restart the sign-in has to be started again.
void request_email_code(const AuthContext& auth, std::string_view email, bool marketing_similar,
                        bool marketing_broader, ReplyCallback done) {
  // Only the record in memory counts; the service judges its expiry.
  const auto pending = auth.state->pending_sign_in.get();
  if (!pending) return done(fail(service_error_text({ServiceError::NoSignIn{}})));
  const std::string address(trim_white_space(email));
  if (!sign_in_configured()) return done(fail(service_error_text({ServiceError::Unconfigured{}})));
  nlohmann::json body;
  body["deviceCode"] = pending->device_code;
  body["email"] = address;
  body["flow"] = "app";
  body["marketingBroader"] = marketing_broader;
  body["marketingSimilar"] = marketing_similar;
  auth.http.send(account_request("requestSignInEmail", body),
                 [done = std::move(done)](HttpOutcome outcome) {
                   if (!outcome) return done(fail(error_text({outcome.error()})));
                   // For this request 404 concerns the device code, not the address, so the user
                   // is told to start again and not to check what was typed.
                   if (outcome->status == 404) {
                     return done(fail("This sign-in request has expired. Start again."));
                   }
                   if (outcome->status == 429) {
                     return done(
                         fail("Too many sign-in emails have been requested. Please wait a few "
                              "minutes."));
                   }
                   if (!success(outcome->status)) {
                     return done(
                         fail("We could not send that email. Please check the address and try "
                              "again."));
                   }
                   // Hands on the result as it is: an unreadable body reaches the caller as an
                   // error carrying the parser's reason.
                   done(read_email_response(outcome->body));
                 });
}

// Trades an emailed code for a sign-in. The pending record is not consulted, so this also works
// when none exists; the address and the code identify the user.
void submit_email_code(const AuthContext& auth, std::string_view email, std::string code,
                       ReplyCallback done) {
  const std::string address(trim_white_space(email));
  if (!sign_in_configured()) return done(fail(service_error_text({ServiceError::Unconfigured{}})));
  auto device = device_id();
  if (!device) return done(fail(device.error()));
  nlohmann::json body;
  body["appVersion"] = BRUMLET_VERSION;
  body["code"] = std::move(code);
  body["deviceId"] = *device;
  body["deviceName"] = device_name();
  body["email"] = address;
  body["platform"] = "linux";
  body["surface"] = "app";
  auth.http.send(account_request("verifySignInCode", body),
                 [auth, address, done = std::move(done)](HttpOutcome outcome) {
                   if (!outcome) return done(fail(error_text({outcome.error()})));
                   VerifyCodeResponse verify = read_verify_response(outcome->body);
                   // The status in the body decides here, not the HTTP status, which only
                   // influences the wording. An "ok" without a token is a failure as well.
                   if (verify.status != "ok" || !verify.custom_token) {
                     return done(fail(code_reply_text(verify, outcome->status)));
                   }
                   // The address the service reports wins over the typed one. It is saved in the
                   // session and is also the reply on success.
                   std::string recorded = verify.email.value_or(address);
                   finish_sign_in(auth, std::move(*verify.custom_token), recorded, std::nullopt,
                                  [done, recorded](std::optional<ServiceError> failed) {
                                    if (failed) return done(fail(service_error_text(*failed)));
                                    done(ordered_json(recorded));
                                  });
                 });
}

}  // namespace brumlet
