// The account screen's commands: the summary, the five account actions (one
// POST shape each), and the web-site pages opened in the browser.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/json.h"
#include "src/app/app_state.h"
#include "src/auth/online.h"
#include "src/auth/session.h"
#include "src/commands/bodies.h"

namespace brumlet {
namespace {

using Done = std::function<void(Result<ordered_json>)>;

// Shown when a failed action's reply carries no readable message of its own.
constexpr std::string_view kActionFailedText = "That did not work. Please try again.";
// The pages open_site_path accepts. Each is appended to site_url() as it stands, so it needs its
// leading slash.
constexpr std::array<std::string_view, 5> kSitePages = {"/account", "/help", "/privacy", "/terms",
                                                        "/download"};

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::string no_sign_in_text() {
  return service_error_text({ServiceError::NoSignIn{}});
}
std::string unreachable_text(std::string description) {
  return service_error_text({ServiceError::Unreachable{std::move(description)}});
}

// Members in byte order of their keys: the plain (sorted) reader does that,
// and a repeated key keeps its last value instead of failing the reply.
Result<ordered_json> read_json_reply(const HttpResponse& response) {
  auto value = parse_json(response.body);
  if (!value) return fail(fmt::format("error decoding response body: {}", value.error()));
  return ordered_json(std::move(*value));
}

// The responder moved where the request callbacks can reach it.
Done reply_to(Command& command) {
  // From here on the command's own responder is moved from, so any error answered directly has to
  // come before this call. The callback holds only the shared pointer and never `command`, and its
  // copies all answer through the same responder.
  auto responder = std::make_shared<Responder>(std::move(command.responder));
  return [responder](const Result<ordered_json>& outcome) {
    if (outcome) {
      responder->ok(*outcome);
    } else {
      responder->error(outcome.error());
    }
  };
}

// On failure the error has already been sent, so callers just return. It uses the command's own
// responder and must run before reply_to takes that away.
std::optional<HttpClient> shared_client(Command& command) {
  auto state = app_state(command.host, command.name);
  if (!state) {
    command.responder.error(state.error());
    return std::nullopt;
  }
  return (*state)->http;
}

// Gives the action's `result` (null when the reply has none or is not
// JSON), or the error text for the page.
void call_account_action(const HttpClient& client, std::string action, nlohmann::json payload,
                         Done done) {
  // The client is captured by value because the callbacks can run after the caller's copy is gone.
  fresh_id_token(client, [client, action = std::move(action), payload = std::move(payload),
                          done = std::move(done)](std::optional<std::string> token) {
    if (!token) return done(fail(no_sign_in_text()));
    nlohmann::json body;
    // The arguments travel inside `data`: a device id dev1 is sent as
    // {"data":{"deviceId":"dev1"}}.
    body["data"] = payload;
    HttpRequest request = account_request(action, body);
    with_bearer(request, *token);
    client.send(std::move(request), [done](HttpOutcome outcome) {
      if (!outcome) return done(fail(unreachable_text(outcome.error())));
      // An unreadable body becomes null instead of an error, so a 200 with an empty body still
      // succeeds, and a 500 with an HTML page falls through to the general text.
      const ordered_json reply = read_json_reply(*outcome).value_or(ordered_json(nullptr));
      if (success(outcome->status)) {
        if (reply.is_object() && reply.contains("result")) return done(reply.at("result"));
        return done(ordered_json(nullptr));
      }
      // Expects {"error":{"message":"..."}}. Each level is checked first, because `at` and `get`
      // throw on a missing key or a wrong type.
      if (reply.is_object() && reply.contains("error") && reply.at("error").is_object()) {
        const auto& error = reply.at("error");
        if (error.contains("message") && error.at("message").is_string()) {
          return done(fail(error.at("message").get<std::string>()));
        }
      }
      done(fail(std::string(kActionFailedText)));
    });
  });
}

// What follows a successful action: nothing more, signing out locally, or handing its result to
// the page.
enum class After { Nothing, SignOut, KeepResult };

void account_action(Command& command, std::string action, nlohmann::json payload, After after) {
  const auto client = shared_client(command);
  if (!client) return;
  call_account_action(*client, std::move(action), std::move(payload),
                      [after, done = reply_to(command)](Result<ordered_json> outcome) {
                        // A failed action returns before the sign-out, so the local session
                        // outlives a refused or unreachable request.
                        if (!outcome) return done(std::move(outcome));
                        if (after == After::SignOut) sign_out_locally();
                        if (after == After::KeepResult) return done(std::move(outcome));
                        // The result is dropped unless it was asked for; the page gets null.
                        done(ordered_json(nullptr));
                      });
}

// Opens a page only on an exact match with kSitePages: "/help" passes, while "/help/" or
// "/help?x=1" answers "Unknown page.".
Result<void> open_site_path(Host& host, std::string_view path) {
  bool known = false;
  for (const auto page : kSitePages)
    known = known || page == path;
  if (!known) return fail("Unknown page.");
  return host.open_target(site_url() + std::string(path));
}

void answer_open(Command& command, const Result<void>& opened) {
  if (opened) {
    command.responder.ok(ordered_json(nullptr));
  } else {
    command.responder.error(opened.error());
  }
}

// The address is form-encoded so that a character such as & or + in it cannot alter the query.
// Without a session, or with an empty email, the plain page is used.
std::string contribute_url() {
  std::string url = site_url() + "/contribute";
  if (const auto session = load_session(); session && !session->email.empty()) {
    url += "?prefilled_email=" + form_encode(session->email);
  }
  return url;
}

}  // namespace

// Stricter than the actions: the status is checked before the body is read, so a 503 gives "We
// could not load your account (503).", and a 200 whose body is not JSON is an error rather than
// null.
void account_summary(Command& command) {
  const auto client = shared_client(command);
  if (!client) return;
  fresh_id_token(
      *client, [client = *client, done = reply_to(command)](std::optional<std::string> token) {
        if (!token) return done(fail(no_sign_in_text()));
        HttpRequest request;
        request.method = "GET";
        request.url = functions_base() + "/accountSummary";
        with_bearer(request, *token);
        client.send(std::move(request), [done](HttpOutcome outcome) {
          if (!outcome) return done(fail(unreachable_text(outcome.error())));
          if (!success(outcome->status)) {
            return done(fail(fmt::format("We could not load your account ({}).", outcome->status)));
          }
          done(read_json_reply(*outcome));
        });
      });
}

void set_marketing_prefs(Command& command) {
  nlohmann::json payload;
  payload["marketingBroader"] = command.args.get<bool>("marketingBroader");
  payload["marketingSimilar"] = command.args.get<bool>("marketingSimilar");
  payload["securityAlerts"] = command.args.get<bool>("securityAlerts");
  account_action(command, "updateMarketingPrefs", std::move(payload), After::Nothing);
}

void revoke_device(Command& command) {
  // This device's own id too: the local session stays until auth_status says otherwise.
  nlohmann::json payload;
  payload["deviceId"] = command.args.get<std::string>("deviceId");
  account_action(command, "revokeDevice", std::move(payload), After::Nothing);
}

// Signs this device out locally as well, but only once the service has accepted the request.
void revoke_all_devices(Command& command) {
  account_action(command, "revokeAllDevices", nlohmann::json::object(), After::SignOut);
}

// The one action whose result reaches the page, since the result is the export itself.
void export_account_data(Command& command) {
  account_action(command, "exportData", nlohmann::json::object(), After::KeepResult);
}

// Local sign-out waits for success, so a refused deletion leaves the user signed in and able to
// try again.
void delete_account(Command& command) {
  account_action(command, "deleteAccount", nlohmann::json::object(), After::SignOut);
}

void open_account_page(Command& command) {
  answer_open(command, open_site_path(command.host, "/account"));
}

// The path comes from the command's arguments, so open_site_path's list decides whether it is
// opened.
void open_site_page(Command& command) {
  answer_open(command, open_site_path(command.host, command.args.get<std::string>("path")));
}

// "/contribute" is not in kSitePages, so open_site_page refuses it; this command builds the
// address itself and goes straight to the host.
void open_contribute_page(Command& command) {
  answer_open(command, command.host.open_target(contribute_url()));
}

}  // namespace brumlet
