// scan_duplicates {root} and scan_large_files {root, minBytes}: the finder
// jobs, called with the root exactly as given.
#include <string>

#include "engine/duplicates.h"
#include "engine/large_files.h"
#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {
namespace {

struct FinderArgs {
  std::string root;
  uint64_t min_bytes = kDefaultLargeFileMinBytes;
};

// Shared by both verbs, so a minBytes of the wrong type is an argument error for scan_duplicates
// too. Unknown keys are skipped rather than refused.
Result<FinderArgs> read_args(const ordered_json& args, const char* command) {
  auto reader = RecordReader::open(args, "Args", {"root", "minBytes"}, UnknownKeys::Skip);
  // A failure to open the arguments as a record names no key of its own, so it is reported under
  // root, the one required key.
  if (!reader) return fail(invalid_args_text("root", command, reader.error()));
  auto root = reader->required("root", read_text);
  if (!root) return fail(invalid_args_text("root", command, root.error()));
  auto min_bytes = reader->optional("minBytes", read_u64);
  if (!min_bytes) return fail(invalid_args_text("minBytes", command, min_bytes.error()));
  // A minBytes that is left out becomes the default, while an explicit 0 is kept as 0.
  return FinderArgs{std::move(*root), min_bytes->value_or(kDefaultLargeFileMinBytes)};
}

const Registration kScanDuplicates(
    "scan_duplicates",
    [](const ordered_json& args, EventSink& events, CancelFlag& cancel) -> Result<ordered_json> {
      BRUMLET_TRY(const FinderArgs read, read_args(args, "scan_duplicates"));
      // Only the root goes on; min_bytes plays no part in this job.
      return job_answer(scan_duplicates_job(read.root, cancel, events));
    });

const Registration kScanLargeFiles(
    "scan_large_files",
    [](const ordered_json& args, EventSink& events, CancelFlag& cancel) -> Result<ordered_json> {
      BRUMLET_TRY(const FinderArgs read, read_args(args, "scan_large_files"));
      return job_answer(scan_large_files_job(read.root, read.min_bytes, cancel, events));
    });

}  // namespace
}  // namespace brumlet::headless
