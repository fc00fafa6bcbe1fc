// The driver's one verb of its own, outside the dispatcher's table.
#pragma once

#include <string_view>

#include "kit/json.h"
#include "kit/progress.h"
#include "kit/result.h"

namespace brumlet::headless {

// engine:clean_files_job: the deletion engine on its own.
inline constexpr std::string_view kCleanFilesVerb = "engine:clean_files_job";

// Runs the verb: its reply value, or its error text.
Result<ordered_json> clean_files_verb(const ordered_json& args, EventSink& events,
                                      CancelFlag& cancel);

}  // namespace brumlet::headless
