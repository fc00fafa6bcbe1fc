// The driver's commands. Each engine area registers its verbs from its own
// file with a static Registration, so adding one touches no shared code.
#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include "kit/error.h"
#include "kit/json.h"
#include "kit/progress.h"
#include "kit/result.h"
#include "src/commands/texts.h"

namespace brumlet::headless {

// Runs one command: its reply value, or its error text.
using Verb = std::function<Result<ordered_json>(const ordered_json& args, EventSink& events,
                                                CancelFlag& cancel)>;

struct Registration {
  Registration(std::string name, Verb verb);
};

// The verb registered under `name`, or nullptr.
const Verb* find_verb(const std::string& name);

// A job's outcome as a verb's answer: its record as JSON (null when it has
// none), or the text of its engine error, which is rendered here and nowhere
// before.
template <class T>
Result<ordered_json> job_answer(const EngineResult<T>& outcome) {
  if (!outcome) return fail(engine_error_display(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return ordered_json(nullptr);
  } else {
    return to_json(*outcome);
  }
}

}  // namespace brumlet::headless
