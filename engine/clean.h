// Fenced deletion: removes chosen paths one at a time, to the desktop trash or
// permanently, and only when each lies inside an allowed folder (or is one of
// the exactly allowed paths). No single target raises an error: each ends as
// deleted, skipped or failed, and failures are tallied by reason.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/progress.h"
#include "kit/result.h"

namespace brumlet {

enum class DeleteMode { Permanent, Trash };

struct FailureTally {
  uint64_t denied = 0;
  uint64_t outside_fence = 0;
  uint64_t other = 0;
  std::vector<int32_t> os_errors;  // distinct, in order of first occurrence

  bool operator==(const FailureTally&) const = default;
};

struct CleanOutcome {
  uint64_t freed_bytes = 0;
  uint64_t deleted_count = 0;
  uint64_t failed_count = 0;
  uint64_t skipped_count = 0;
  FailureTally failures;
  std::vector<std::string> failed_paths;  // as requested (bytes; text on output)
  uint64_t held_back = 0;
  std::optional<uint64_t> free_before;
  std::optional<uint64_t> free_after;
};

struct CleanProgress {
  uint64_t done = 0;
  uint64_t total = 0;
};

ordered_json to_json(const FailureTally& tally);
ordered_json to_json(const CleanOutcome& outcome);
ordered_json to_json(const CleanProgress& progress);

inline constexpr std::string_view kCleanProgressEvent = "clean-progress";

// Counts one failed removal: EACCES and EPERM are both refusals for lack of
// rights (a sticky folder refuses with EPERM); anything else is "other". The
// errno, when the error has one, is added once.
void record_failure(FailureTally& tally, const EngineError& error);

// "denied=2 other=1 osErrors=[13,16]": only the parts that are not zero or
// empty; the empty text when nothing failed.
std::string failure_summary(const FailureTally& tally);

// Bytes available to unprivileged users on the volume holding `path`.
std::optional<uint64_t> free_space(std::string_view path);

// The clean job. Cancellation is checked before each target and at each
// component of a lossy name's lookup, never during a removal; a cancelled
// job fails with EngineError::cancelled() and sends no final event. The
// outcome has held_back 0 and no free-space values (the command adds them).
EngineResult<CleanOutcome> clean_files_job(const std::vector<std::string>& targets,
                                           const std::vector<std::string>& allowed_roots,
                                           const std::vector<std::string>& exact_allowed,
                                           DeleteMode mode, const CancelFlag& cancel,
                                           EventSink& events,
                                           const MonotonicClock& clock = SteadyClock::instance());

// Removes the folder `name` of `parent_fd` with everything in it, relative to
// descriptors: links inside are removed, never followed, and nothing on
// another mount is entered. Goes on after errors and answers the first one;
// ENOTDIR when `name` is no folder (a link to one included). `path` names the
// folder in walk items.
EngineResult<void> remove_folder_at(int parent_fd, const std::string& name,
                                    const std::string& path);

#if BRUMLET_TEST_HOOKS
// Called with the canonical target once it passed the fence, and with each
// folder inside a permanent removal just before it is entered: the moments a
// test swaps a folder for a link.
void set_clean_test_hook(std::function<void(std::string_view path)> hook);
#endif

}  // namespace brumlet
