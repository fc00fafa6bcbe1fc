/*
 * Sends status reports and activity records to the account service for a signed-in user, and
 * checks the words and notes that problem reports and flags carry. A report passes through one
 * shared chain: stored session, fresh id token, device id, request. A step that fails ends the
 * chain early, but `done` still runs. The two starters put a report on the run time's task pool
 * and return at once.
 */
#include "src/reports.h"

#include <nlohmann/json.hpp>

#include "kit/text.h"
#include "src/auth/online.h"
#include "src/auth/session.h"
#include "src/runtime.h"

namespace brumlet {
namespace {

constexpr size_t kMaxNoteCharacters = 500;

// The signed-in road shared by both reports: a session, a fresh token, then
// the request with the body that `build` makes (it runs only then).
void send_signed_in(const HttpClient& client, std::string function,
                    std::function<nlohmann::json(const std::string& device)> build,
                    std::function<void()> done) {
  // Every way out goes through this one copyable callable. The test for an empty `done` matters,
  // since calling an empty std::function throws.
  auto finish = [done = std::move(done)] {
    if (done) done();
  };
  // Checked before the token, so a signed-out user causes no refresh request.
  if (!load_session()) return finish();
  fresh_id_token(client, [client, function = std::move(function), build = std::move(build),
                          finish](std::optional<std::string> token) {
    if (!token) return finish();
    auto device = device_id();
    if (!device) return finish();
    HttpRequest request = account_request(function, build(*device));
    with_bearer(request, *token);
    client.send(std::move(request), [finish](const HttpOutcome&) { finish(); });
  });
}

}  // namespace

void report_status(const HttpClient& client, bool schedule_enabled, bool used,
                   std::optional<std::string> schedule_error, std::function<void()> done) {
  send_signed_in(
      client, "reportStatus",
      [=](const std::string& device) {
        nlohmann::json body;
        body["deviceId"] = device;
        body["scheduleEnabled"] = schedule_enabled;
        // A missing error is sent as an explicit null, so the key is in the body either way.
        body["scheduleError"] = schedule_error ? nlohmann::json(*schedule_error) : nullptr;
        body["used"] = used;
        return body;
      },
      std::move(done));
}

void record_activity(const HttpClient& client, std::string tool, uint64_t files_affected,
                     uint64_t bytes_freed, std::string mode, std::function<void()> done) {
  send_signed_in(
      client, "recordActivity",
      [=](const std::string& device) {
        // nlohmann::json keeps object keys sorted, so the order of these assignments does not
        // shape the body.
        nlohmann::json body;
        body["bytesFreed"] = bytes_freed;
        body["deviceId"] = device;
        body["filesAffected"] = files_affected;
        body["mode"] = mode;
        body["tool"] = tool;
        return body;
      },
      std::move(done));
}

void start_status_report(Runtime& runtime, HttpClient client, bool schedule_enabled, bool used,
                         std::optional<std::string> schedule_error) {
  try {
    runtime.spawn_task([=] { report_status(client, schedule_enabled, used, schedule_error); });
  } catch (...) {
    // No thread for a report that nobody waits for: it is dropped.
  }
}

void start_activity_record(Runtime& runtime, HttpClient client, std::string tool,
                           uint64_t files_affected, uint64_t bytes_freed, std::string mode) {
  try {
    runtime.spawn_task([=] { record_activity(client, tool, files_affected, bytes_freed, mode); });
  } catch (...) {
  }
}

std::string clean_tool_word(std::string_view scope) {
  if (scope == "largeFiles") return "large-files";
  return std::string(scope);
}

// A kind counts only under its own area: "poll-failed" passes for "sign-in" and fails for
// "update".
bool is_problem_kind(std::string_view area, std::string_view kind) {
  if (area == "update") {
    return kind == "check-failed" || kind == "download-failed" || kind == "install-failed";
  }
  if (area == "sign-in") {
    return kind == "start-failed" || kind == "poll-failed" || kind == "code-failed";
  }
  return false;
}

bool is_flag_reason(std::string_view reason) {
  return reason == "what-wrong" || reason == "advice-wrong" || reason == "wrong-item" ||
         reason == "other";
}

std::string prepare_flag_note(std::string_view note) {
  // Trimmed before counting, so outer white space uses up none of the 500.
  const std::string text = lossy_text(trim_white_space(note));
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A scalar value starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 &&
        characters++ == kMaxNoteCharacters) {
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace brumlet
