// The driver's commands. Each engine area registers its verbs from its own
// file with a static Registration, so adding one touches no shared code.
#pragma once

#include <functional>
#include <string>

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

}  // namespace brumlet::headless
