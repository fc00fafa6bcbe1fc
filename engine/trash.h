// The desktop trash as GIO keeps it (the freedesktop.org layout): a whole
// file or folder moves in one call.
#pragma once

#include <string>

#include "kit/result.h"

namespace brumlet {

// Moves `path` (a file or a whole folder) into the user's trash. The error
// is GIO's message.
Result<void> move_to_trash(const std::string& path);

}  // namespace brumlet
