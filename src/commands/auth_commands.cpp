/*
 * Answers the page's sign-in, email-code, session-status and sign-out calls by passing each to the
 * auth overload of the same name. A body reads the arguments it needs, then calls begin, which
 * finds the shared state and takes over the responder. The auth function gets the resulting
 * context and a callback that turns its outcome into the reply. When begin yields nothing the call
 * is already answered, and the body just returns.
 */
#include <memory>

#include "src/app/app_state.h"
#include "src/auth/sign_in.h"
#include "src/auth/status.h"
#include "src/commands/bodies.h"

namespace brumlet {
namespace {

const WallClock& system_clock() {
  static const auto* clock = new SystemWallClock();  // never destroyed: callbacks outlive main
  return *clock;
}

// The context on the shared client, and the responder moved where the
// callbacks can reach it; none (and the call answered) without a state.
struct Started {
  AuthContext auth;
  ReplyCallback done;
};

std::optional<Started> begin(Command& command) {
  auto state = app_state(command.host, command.name);
  if (!state) {
    command.responder.error(state.error());
    return std::nullopt;
  }
  // A std::function must be copyable and a Responder can only be moved, so the callback holds it
  // through a shared pointer. If the last copy goes away uncalled, the responder's destructor
  // still answers the page.
  auto responder = std::make_shared<Responder>(std::move(command.responder));
  AuthContext auth{(*state)->http, *state, &system_clock(), &process_secret_store()};
  return Started{std::move(auth), [responder](const Result<ordered_json>& outcome) {
                   if (outcome) {
                     responder->ok(*outcome);
                   } else {
                     responder->error(outcome.error());
                   }
                 }};
}

}  // namespace

void start_sign_in(Command& command) {
  // A call without openBrowser counts as true.
  const bool open_browser = command.args.maybe<bool>("openBrowser").value_or(true);
  Host* host = &command.host;
  auto started = begin(command);
  if (!started) return;
  // The argument types pick the AuthContext overload, so this does not call itself.
  start_sign_in(
      started->auth, open_browser,
      [host](std::string_view target) { return host->open_target(target); }, started->done);
}

void poll_sign_in(Command& command) {
  if (auto started = begin(command)) poll_sign_in(started->auth, started->done);
}

void request_email_code(Command& command) {
  const std::string email = command.args.get<std::string>("email");
  const bool similar = command.args.get<bool>("marketingSimilar");
  const bool broader = command.args.get<bool>("marketingBroader");
  if (auto started = begin(command)) {
    request_email_code(started->auth, email, similar, broader, started->done);
  }
}

void submit_email_code(Command& command) {
  const std::string email = command.args.get<std::string>("email");
  std::string code = command.args.get<std::string>("code");
  if (auto started = begin(command)) {
    submit_email_code(started->auth, email, std::move(code), started->done);
  }
}

void auth_status(Command& command) {
  Runtime& runtime = command.host.runtime();
  if (auto started = begin(command)) auth_status(started->auth, runtime, started->done);
}

void sign_out(Command& command) {
  if (auto started = begin(command)) sign_out(started->auth, started->done);
}

}  // namespace brumlet
