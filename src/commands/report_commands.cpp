/*
 * Sends two reports to the account service: a problem notice and a flag on an explanation. Each
 * body checks the page's input, gets the HTTP client from the state and builds a JSON request with
 * its own time limit. The reply comes from a completion callback that may run after the body has
 * returned, so the responder moves into a shared pointer first.
 */
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/explain/matcher.h"
#include "src/app/app_state.h"
#include "src/auth/online.h"
#include "src/commands/bodies.h"
#include "src/reports.h"
#include "src/settings.h"

namespace brumlet {
namespace {

constexpr std::chrono::milliseconds kProblemLimit{5000};
constexpr std::chrono::milliseconds kFlagLimit{15000};

}  // namespace

// Replies once its request has ended, whatever the outcome.
void report_problem(Command& command) {
  const auto& area = command.args.get<std::string>("area");
  const auto& kind = command.args.get<std::string>("kind");
  if (!is_problem_kind(area, kind)) return command.responder.error("unknown problem kind");
  // With telemetry off the page still gets a plain success. The kind is checked before this, so an
  // unknown one is an error either way.
  if (!load_settings().telemetry_enabled) return command.responder.ok(nullptr);
  auto state = app_state(command.host, command.name);
  if (!state) return command.responder.error(state.error());
  nlohmann::json body;
  body["appVersion"] = BRUMLET_VERSION;
  body["area"] = area;
  body["kind"] = kind;
  body["os"] = "linux";
  HttpRequest request = account_request("reportProblem", body);
  request.limit = kProblemLimit;
  // command.responder is moved from here on, so every early answer has to come before this line.
  auto responder = std::make_shared<Responder>(std::move(command.responder));
  (*state)->http.send(std::move(request),
                      [responder](const HttpOutcome&) { responder->ok(nullptr); });
}

void flag_explanation(Command& command) {
  const Explanation* entry = explanation_by_id(command.args.get<std::string>("id"));
  if (entry == nullptr) return command.responder.error("Unknown explanation.");
  const auto& reason = command.args.get<std::string>("reason");
  if (!is_flag_reason(reason)) return command.responder.error("unknown reason");
  auto state = app_state(command.host, command.name);
  if (!state) return command.responder.error(state.error());
  nlohmann::json body;
  body["appVersion"] = BRUMLET_VERSION;
  body["id"] = entry->id;
  body["note"] = prepare_flag_note(command.args.get<std::string>("note"));
  body["os"] = "linux";
  body["reason"] = reason;
  body["reviewed"] = entry->reviewed;
  HttpRequest request = account_request("flagExplanation", body);
  request.limit = kFlagLimit;
  auto responder = std::make_shared<Responder>(std::move(command.responder));
  // A copy of the client, because the callbacks can outlive the command and the local state
  // pointer.
  const HttpClient client = (*state)->http;
  fresh_id_token(client, [client, responder,
                          request = std::move(request)](std::optional<std::string> token) mutable {
    // A missing token does not stop the report; it then goes out without the bearer header.
    if (token) with_bearer(request, *token);
    client.send(std::move(request), [responder](const HttpOutcome& outcome) {
      if (!outcome) {
        return responder->error(service_error_text({ServiceError::Unreachable{outcome.error()}}));
      }
      // Any status outside 200 to 299 is an error for the page: 503 gives "We could not send that
      // (503)."
      if (outcome->status >= 200 && outcome->status <= 299) return responder->ok(nullptr);
      responder->error(fmt::format("We could not send that ({}).", outcome->status));
    });
  });
}

}  // namespace brumlet
