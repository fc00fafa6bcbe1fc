// The duplicate and large-file scans below a folder the page picks. The
// folder is checked and made canonical, then remembered before the job
// starts: it is the fence of a later clean of these results, also when the
// scan is cancelled.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/duplicates.h"
#include "engine/large_files.h"
#include "kit/error.h"
#include "kit/places.h"
#include "kit/text.h"
#include "src/app/app_state.h"
#include "src/commands/bodies.h"

namespace brumlet {
namespace {

template <class T>
void answer_job(Command& command, const EngineResult<T>& outcome) {
  if (!outcome) return command.responder.error(engine_error_display(outcome.error()));
  command.responder.ok(to_json(*outcome));
}

// The state with the cancellation flag cleared and the canonical root, or
// the answer has been given.
struct Prepared {
  std::shared_ptr<AppState> state;
  std::string root;
};

std::optional<Prepared> prepare_scan(Command& command) {
  auto state = app_state(command.host, command.name);
  if (!state) {
    command.responder.error(state.error());
    return std::nullopt;
  }
  // Cleared also for a root that is refused next: a cancel sent before
  // this scan never reaches it.
  clear_cancel_for(**state, command.arrival);
  auto root = resolve_scan_root(command.args.get<std::string>("root"));
  if (!root) {
    command.responder.error(root.error());
    return std::nullopt;
  }
  return Prepared{std::move(*state), std::move(*root)};
}

}  // namespace

void default_scan_root(Command& command) {
  const auto home = home_folder();
  command.responder.ok(home ? lossy_text(*home) : std::string());
}

Result<std::string> resolve_scan_root(std::string_view root) {
  const std::string path(root);
  struct stat st {};
  // A NUL would cut the path short at the system call; no name holds one.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a folder", root));
  }
  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(path.c_str(), nullptr), &::free);
  if (!canonical) {
    const int err = errno;
    return fail(fmt::format("{} (os error {})", os_error_description(err), err));
  }
  return std::string(canonical.get());
}

void scan_duplicates(Command& command) {
  auto scan = prepare_scan(command);
  if (!scan) return;
  scan->state->duplicates_root.set(scan->root);
  Host& host = command.host;
  auto job = host.runtime().blocking([&host, state = scan->state, root = scan->root] {
    return scan_duplicates_job(root, *state->cancel, host);
  });
  answer_job(command, job.get());
}

void scan_large_files(Command& command) {
  const uint64_t min_bytes =
      command.args.maybe<uint64_t>("minBytes").value_or(kDefaultLargeFileMinBytes);
  auto scan = prepare_scan(command);
  if (!scan) return;
  scan->state->large_files_root.set(scan->root);
  Host& host = command.host;
  auto job = host.runtime().blocking([&host, state = scan->state, root = scan->root, min_bytes] {
    return scan_large_files_job(root, min_bytes, *state->cancel, host);
  });
  answer_job(command, job.get());
}

}  // namespace brumlet
