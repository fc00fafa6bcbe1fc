// Scans report paths as lossy text, so a name that is not UTF-8 comes back
// with U+FFFD in it and names nothing as written. Each component holding
// U+FFFD is looked up in its folder as the one entry whose lossy name it is.
// The clean and the startup switch find their targets this way.
#pragma once

#include <optional>
#include <string>

#include "kit/error.h"
#include "kit/progress.h"

namespace brumlet {

struct LossyLookup {
  enum class Fate { AsWritten, Found, Ambiguous, Failed, Cancelled };
  Fate fate = Fate::AsWritten;
  std::string path;                  // Found: the real bytes
  std::optional<EngineError> error;  // Failed
};

// Also looked up when the path exists as written: a name literally holding
// U+FFFD beside one that is not UTF-8 reads the same, and neither may go.
// Folders on the way are opened by descriptor from the one before; a
// missing entry leaves the path as written, to be skipped as gone.
// Scans never report "." or "..": a path holding one is no scan's, and
// with ".." between lossy names a short text could make us list the same
// large folder over and over. Each component is one listing at most, so
// the cancel flag is read before each.
LossyLookup look_up_lossy_names(const std::string& target, const CancelFlag& cancel);

// The same for one name in the open folder `dir_fd`, for a caller that
// holds the folder and knows its path exactly. Found gives the entry's
// real name; nothing there that answers to it leaves it as written.
LossyLookup look_up_lossy_name(int dir_fd, const std::string& name);

}  // namespace brumlet
