// The one command that removes files. The mode and the scope are checked
// first; the scope gives the fence (the junk roots and the developer caches,
// the application folders, or the folder of the last finder scan of its
// kind). A junk clean leaves out what a running developer tool uses. After
// a clean that returned an outcome, the lifetime totals are updated before
// the log line is written, so a rebuild that the update starts does not count
// this clean twice. A refused or failed clean only writes its ERROR line.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/clean.h"
#include "engine/dev_caches.h"
#include "engine/junk.h"
#include "kit/error.h"
#include "kit/paths.h"
#include "kit/places.h"
#include "src/app/app_state.h"
#include "src/commands/bodies.h"
#include "src/lifetime.h"
#include "src/log.h"
#include "src/reports.h"
#include "src/settings.h"
#include "src/telemetry.h"

namespace brumlet {
namespace {

constexpr std::string_view kArea = "clean";

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> remembered_root(const Guarded<std::optional<std::string>>& slot) {
  auto root = slot.get();
  if (!root) return {};
  return {std::move(*root)};
}

// The allowed roots of a scope, or none for a scope that is not one of the
// four.
std::optional<std::vector<std::string>> scope_roots(std::string_view scope, const AppState& state) {
  if (scope == "junk") return fence_roots();
  if (scope == "apps") return apps_scope_roots();
  if (scope == "duplicates") return remembered_root(state.duplicates_root);
  if (scope == "largeFiles") return remembered_root(state.large_files_root);
  return std::nullopt;
}

void refuse(Command& command, std::string_view scope, std::string_view why,
            std::string_view answer) {
  append_log_line(LogLevel::Error, kArea, fmt::format("scope={} rejected: {}", scope, why));
  command.responder.error(answer);
}

// After a clean that returned an outcome: the lifetime totals, the log line,
// the usage event and the reports the settings ask for. None of them can
// fail the clean; the reports run as tasks nobody waits for.
void record_clean(const AppState& state, Host& host, std::string_view scope, std::string_view mode,
                  const CleanOutcome& outcome) {
  if (outcome.freed_bytes > 0 || outcome.deleted_count > 0) {
    record_clean_in_lifetime(mode == "permanent", outcome.freed_bytes);
  }
  append_log_line(
      LogLevel::Info, kArea,
      fmt::format("scope={} mode={} removed={} skipped={} failed={} {} freed={}B", scope, mode,
                  outcome.deleted_count, outcome.skipped_count, outcome.failed_count,
                  failure_summary(outcome.failures), outcome.freed_bytes));
  track_event(state, "clean_completed",
              {{"scope", scope},
               {"mode", mode},
               {"freed_bucket", size_bucket(outcome.freed_bytes)},
               {"items_bucket", count_bucket(outcome.deleted_count)},
               {"had_failures", outcome.failed_count > 0}});
  // Each setting is read afresh at its moment: a save during the clean counts.
  if (const Settings s = load_settings(); s.reminders) {
    start_status_report(host.runtime(), HttpClient::shared(), s.schedule_enabled, /*used=*/true);
  }
  if (const Settings s = load_settings(); s.sync_activity) {
    start_activity_record(host.runtime(), state.http, clean_tool_word(scope), outcome.deleted_count,
                          outcome.freed_bytes, std::string(mode));
  }
}

}  // namespace

std::vector<std::string> apps_scope_roots() {
  std::vector<std::string> candidates{"/Applications"};
  // Without a home folder the home-based names would be relative ones,
  // resolved against whatever the working directory happens to be.
  if (const auto home = home_folder()) {
    candidates.push_back(join_path(*home, "Applications"));
    candidates.push_back(join_path(*home, "Library"));
  }
  std::vector<std::string> roots;
  for (auto& c : candidates) {
    if (is_folder(c)) roots.push_back(std::move(c));
  }
  return roots;
}

void clean_files(Command& command) {
  auto found = app_state(command.host, command.name);
  if (!found) return command.responder.error(found.error());
  const std::shared_ptr<AppState> state = std::move(*found);
  const auto& paths = command.args.get<std::vector<std::string>>("paths");
  const auto& mode_text = command.args.get<std::string>("mode");
  const auto& scope = command.args.get<std::string>("scope");
  // Cleared for every call, a refused one included.
  clear_cancel_for(*state, command.arrival);

  DeleteMode mode;
  if (mode_text == "trash") {
    mode = DeleteMode::Trash;
  } else if (mode_text == "permanent") {
    mode = DeleteMode::Permanent;
  } else {
    return refuse(command, scope, "invalid clean mode", "invalid clean mode");
  }
  auto roots = scope_roots(scope, *state);
  if (!roots) return refuse(command, scope, "unknown scope", "invalid scope");
  if (roots->empty()) {
    return refuse(command, scope, "no allowed roots",
                  "Nothing is allowed to be cleaned in this scope.");
  }

  const bool junk = scope == "junk";
  HeldBackTargets targets{paths, 0};
  if (junk) {
    targets = hold_back_running_tool_paths(paths, running_dev_tools(process_command_lines()));
  }
  const std::string volume = home_folder().value_or("/");
  const auto free_before = free_space(volume);
  std::vector<std::string> exact;
  if (junk) {
    if (const auto dev_roots = dev_cache_roots()) exact = dev_cache_paths(*dev_roots);
  }

  Host& host = command.host;
  auto job = host.runtime().blocking([&host, state, kept = std::move(targets.kept),
                                      roots = std::move(*roots), exact = std::move(exact), mode] {
    return clean_files_job(kept, roots, exact, mode, *state->cancel, host);
  });
  // A job whose thread failed throws here; the dispatcher answers its text.
  auto outcome = job.get();
  if (!outcome) {
    const std::string why = engine_error_display(outcome.error());
    append_log_line(LogLevel::Error, kArea,
                    fmt::format("scope={} mode={}: {}", scope, mode_text, why));
    return command.responder.error(why);
  }
  outcome->held_back = targets.held_back;
  outcome->free_before = free_before;
  outcome->free_after = free_space(volume);
  record_clean(*state, host, scope, mode_text, *outcome);
  command.responder.ok(to_json(*outcome));
}

}  // namespace brumlet
