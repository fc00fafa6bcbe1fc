// Reports to the account service. Status reports and activity records
// belong to a signed-in user: they go out only while a session is stored
// and a fresh id token can be had, carry it as a Bearer token, and end
// silently whatever happens. Each runs as a chain of callbacks on the run
// time, so nobody waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/net/http.h"

namespace brumlet {

class Runtime;

// Runs `done` (when given) once the report has ended, sent or not.
void report_status(const HttpClient& client, bool schedule_enabled, bool used,
                   std::optional<std::string> schedule_error, std::function<void()> done = {});
void record_activity(const HttpClient& client, std::string tool, uint64_t files_affected,
                     uint64_t bytes_freed, std::string mode, std::function<void()> done = {});

// The background task that a starter lets go of at once; `client` is the
// task's own handle (a new one, or one on the shared client).
void start_status_report(Runtime& runtime, HttpClient client, bool schedule_enabled, bool used,
                         std::optional<std::string> schedule_error = std::nullopt);
void start_activity_record(Runtime& runtime, HttpClient client, std::string tool,
                           uint64_t files_affected, uint64_t bytes_freed, std::string mode);

// A clean scope's tool word ("largeFiles" is "large-files"); other scopes
// as they are.
std::string clean_tool_word(std::string_view scope);

// Whether `kind` is one of the problem kinds that `area` takes.
bool is_problem_kind(std::string_view area, std::string_view kind);
bool is_flag_reason(std::string_view reason);

// Trimmed of White_Space, then at most 500 characters (scalar values).
std::string prepare_flag_note(std::string_view note);

}  // namespace brumlet
