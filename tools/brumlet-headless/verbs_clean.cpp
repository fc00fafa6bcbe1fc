// engine:clean_files_job: the deletion engine on its own, for benchmarks and
// tests. The clean command's scopes, held-back paths and free space are not
// part of it; the caller gives the fence directly.
#include "engine/clean.h"
#include "src/commands/texts.h"
#include "tools/brumlet-headless/verbs.h"

namespace brumlet::headless {

Result<ordered_json> clean_files_verb(const ordered_json& args, EventSink& events,
                                      CancelFlag& cancel) {
  auto reader = RecordReader::open(
      args, "args", {"targets", "allowedRoots", "exactAllowed", "mode"}, UnknownKeys::Refuse);
  if (!reader) return fail(invalid_args_text("args", kCleanFilesVerb, reader.error()));
  auto targets = reader->required("targets", read_text_list);
  if (!targets) return fail(invalid_args_text("targets", kCleanFilesVerb, targets.error()));
  auto roots = reader->required("allowedRoots", read_text_list);
  if (!roots) return fail(invalid_args_text("allowedRoots", kCleanFilesVerb, roots.error()));
  auto exact = reader->optional("exactAllowed", read_text_list);
  if (!exact) return fail(invalid_args_text("exactAllowed", kCleanFilesVerb, exact.error()));
  auto mode_text = reader->required("mode", read_text);
  if (!mode_text) return fail(invalid_args_text("mode", kCleanFilesVerb, mode_text.error()));
  DeleteMode mode;
  if (*mode_text == "trash") {
    mode = DeleteMode::Trash;
  } else if (*mode_text == "permanent") {
    mode = DeleteMode::Permanent;
  } else {
    return fail("invalid clean mode");
  }
  auto outcome = clean_files_job(*targets, *roots, exact->value_or(std::vector<std::string>{}),
                                 mode, cancel, events);
  if (!outcome) return fail(engine_error_display(outcome.error()));
  return to_json(*outcome);
}

}  // namespace brumlet::headless
