/*
 * Settles which addresses and key the online services use, builds the requests sent to them, and
 * trades the stored refresh token for a new id token. A setting is looked up again at each call:
 * environment first, then the build's value, then a fallback. fresh_id_token ties the parts
 * together: it reads the store, sends secure_token_request, checks the reply and stores the new
 * refresh token before it hands over the id token.
 */
#include "src/auth/online.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kit/json.h"
#include "kit/paths.h"
#include "kit/text.h"
#include "src/auth/session.h"

// Build settings (CMake cache variables); empty means "none".
#ifndef BRUMLET_DEFAULT_FUNCTIONS_BASE
#define BRUMLET_DEFAULT_FUNCTIONS_BASE ""
#endif
#ifndef BRUMLET_DEFAULT_SITE_URL
#define BRUMLET_DEFAULT_SITE_URL ""
#endif
#ifndef BRUMLET_DEFAULT_FIREBASE_API_KEY
#define BRUMLET_DEFAULT_FIREBASE_API_KEY ""
#endif

namespace brumlet {
namespace {

// An empty macro becomes nullopt, since env_or_default takes any build default it is given, even
// an empty one, and would then not reach the fallback.
std::optional<std::string_view> build_setting(std::string_view value) {
  if (value.empty()) return std::nullopt;
  return value;
}

// Addresses used when the build configures none.
constexpr std::string_view kFunctionsFallback = "https://account.quorvane.com";
constexpr std::string_view kSiteFallback = "https://brumlet.quorvane.com";

}  // namespace

std::string env_or_default(const char* name, std::optional<std::string_view> build_default,
                           std::string_view fallback) {
  if (const char* value = std::getenv(name); value != nullptr && *value && is_valid_utf8(value)) {
    return value;
  }
  if (build_default) return std::string(*build_default);
  return std::string(fallback);
}

std::string functions_base() {
  return env_or_default("BRUMLET_FUNCTIONS_BASE", build_setting(BRUMLET_DEFAULT_FUNCTIONS_BASE),
                        kFunctionsFallback);
}
std::string site_url() {
  return env_or_default("BRUMLET_SITE_URL", build_setting(BRUMLET_DEFAULT_SITE_URL), kSiteFallback);
}
std::string firebase_api_key() {
  return env_or_default("BRUMLET_FIREBASE_API_KEY", build_setting(BRUMLET_DEFAULT_FIREBASE_API_KEY),
                        "");
}
bool sign_in_configured() {
  return !firebase_api_key().empty();
}

std::string secure_token_base() {
#if BRUMLET_TEST_HOOKS
  if (const char* base = test_env("BRUMLET_TEST_IDENTITY_BASE"); base != nullptr && *base) {
    return base;
  }
#endif
  return "https://securetoken.googleapis.com";
}

std::string identity_toolkit_base() {
#if BRUMLET_TEST_HOOKS
  if (const char* base = test_env("BRUMLET_TEST_IDENTITY_BASE"); base != nullptr && *base) {
    return base;
  }
#endif
  return "https://identitytoolkit.googleapis.com";
}

std::string service_error_text(const ServiceError& error) {
  // One overload for each alternative of kind: a new alternative without one does not compile.
  struct Text {
    std::string operator()(const ServiceError::Unreachable& e) const {
      return "Could not reach the sign-in service: " + e.description;
    }
    std::string operator()(const ServiceError::Message& e) const { return e.text; }
    std::string operator()(const ServiceError::Unconfigured&) const {
      return "This build has no Firebase configuration, so sign-in is unavailable.";
    }
    std::string operator()(const ServiceError::NoSignIn&) const {
      return "No sign-in is in progress.";
    }
  };
  return std::visit(Text{}, error.kind);
}

// Adds a header and does not look for an earlier one, so call it once per request.
void with_bearer(HttpRequest& request, std::string_view id_token) {
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", id_token));
}

HttpRequest account_request(std::string_view function, const nlohmann::json& body) {
  HttpRequest request;
  request.url = fmt::format("{}/{}", functions_base(), function);
  request.headers.emplace_back("Content-Type", "application/json");
  // The default error handler throws on text that is not valid UTF-8; replace writes U+FFFD in its
  // place.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

HttpRequest secure_token_request(std::string_view refresh_token) {
  HttpRequest request;
  request.url = secure_token_base() + "/v1/token?key=" + firebase_api_key();
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The token goes into a form body, where a raw & would end the field and a raw + would read as a
  // space.
  request.body = "grant_type=refresh_token&refresh_token=" + form_encode(refresh_token);
  return request;
}

void fresh_id_token(const HttpClient& client, IdTokenCallback done, SecretStore& store) {
  const auto refresh = read_refresh_token(store);
  if (!refresh) {
    done(std::nullopt);
    return;
  }
  // The callback keeps a reference to the store, which must live until the reply has been handled.
  client.send(secure_token_request(*refresh),
              [done = std::move(done), &store](HttpOutcome outcome) {
                if (!outcome || outcome->status < 200 || outcome->status > 299)
                  return done(std::nullopt);
                auto value = parse_strict_json(outcome->body);
                if (!value) return done(std::nullopt);
                auto reader = RecordReader::open(*value, "RefreshResponse",
                                                 {"refresh_token", "id_token"}, UnknownKeys::Skip);
                if (!reader) return done(std::nullopt);
                auto refresh_token = reader->required("refresh_token", read_text);
                auto id_token = reader->required("id_token", read_text);
                // Both tokens must be there before the store is touched, so a partial reply leaves
                // the old refresh token in place.
                if (!refresh_token || !id_token) return done(std::nullopt);
                (void)store_refresh_token(*refresh_token, store);
                // The result of the save is dropped: the id token is handed over even if the store
                // refused the new refresh token.
                done(std::move(*id_token));
              });
}

}  // namespace brumlet
