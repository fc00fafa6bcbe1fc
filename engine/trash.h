// The desktop trash (the freedesktop.org layout: Trash/files/NAME and
// Trash/info/NAME.trashinfo). Entries on the filesystem of the home trash
// move there by descriptor; anything else goes through GIO by path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "kit/error.h"
#include "kit/fd.h"
#include "kit/result.h"

namespace brumlet {

// Moves `path` (a file or a whole folder) into the user's trash through GIO.
// The error is GIO's message.
Result<void> move_to_trash(const std::string& path);

// $XDG_DATA_HOME/Trash (XDG_DATA_HOME when absolute, else the home folder's
// ".local/share"), as the environment names it when the object is made.
// Nothing is created until the first move.
class HomeTrash {
 public:
  HomeTrash();

  // Whether an entry on `device` can be renamed into this trash.
  bool takes(dev_t device) const { return device_ && *device_ == device; }

  // Moves the entry `name` of the open folder `parent_fd` into the trash:
  // the info file is created first (O_EXCL reserves the name), then the
  // entry is renamed; a failed rename takes the info file back. `original`
  // is the entry's absolute path, for the info file.
  EngineResult<void> move_in(int parent_fd, const std::string& name, const std::string& original);

 private:
  EngineResult<void> open_folders();

  std::optional<std::string> path_;
  std::optional<dev_t> device_;
  UniqueFd files_;
  UniqueFd info_;
};

}  // namespace brumlet
