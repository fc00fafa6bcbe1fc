// The online services' settings and the rules every account-service request
// follows: the addresses and keys from the environment or the build, the
// Bearer authorisation, and a fresh id token from the stored refresh token.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/auth/secret_store.h"
#include "src/net/http.h"

namespace brumlet {

// The variable when it is set to non-empty valid UTF-8, else the build's
// default when there is one, else the fallback.
std::string env_or_default(const char* name, std::optional<std::string_view> build_default,
                           std::string_view fallback);

std::string functions_base();    // BRUMLET_FUNCTIONS_BASE
std::string site_url();          // BRUMLET_SITE_URL
std::string firebase_api_key();  // BRUMLET_FIREBASE_API_KEY
bool sign_in_configured();

// The identity service's secure-token host; in test builds
// BRUMLET_TEST_IDENTITY_BASE replaces it.
std::string secure_token_base();
// The identity service's custom-token sign-in host; in test builds
// BRUMLET_TEST_IDENTITY_BASE replaces it too.
std::string identity_toolkit_base();

struct ServiceError {
  struct Unreachable {
    std::string description;
  };
  struct Message {
    std::string text;
  };
  struct Unconfigured {};
  struct NoSignIn {};
  std::variant<Unreachable, Message, Unconfigured, NoSignIn> kind;
};

std::string service_error_text(const ServiceError& error);

void with_bearer(HttpRequest& request, std::string_view id_token);

// POST {base}/{function} with the body as compact, key-sorted JSON.
HttpRequest account_request(std::string_view function, const nlohmann::json& body);

// The secure-token refresh request for a stored refresh token.
HttpRequest secure_token_request(std::string_view refresh_token);

// A new id token through the secure-token refresh, or none on any failure;
// the returned refresh token replaces the stored one. `done` runs once,
// on this thread when nothing is sent, else as a task.
using IdTokenCallback = std::function<void(std::optional<std::string>)>;
void fresh_id_token(const HttpClient& client, IdTokenCallback done,
                    SecretStore& store = process_secret_store());

}  // namespace brumlet
