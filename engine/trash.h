// The desktop trash (the freedesktop.org layout: Trash/files/NAME and
// Trash/info/NAME.trashinfo). Entries on the filesystem of the home trash
// move there by descriptor; anything else goes through GIO by path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/fd.h"
#include "kit/result.h"
#include "kit/walker.h"

namespace brumlet {

// Moves `path` (a file or a whole folder) into the user's trash through GIO.
// The error is GIO's message.
Result<void> move_to_trash(const std::string& path);

// $XDG_DATA_HOME/Trash (XDG_DATA_HOME when absolute, else the home folder's
// ".local/share"), read from the environment now; none without either.
std::optional<std::string> home_trash_folder();

// Whether the canonical path `path` is a trash folder or lies in one: the
// home trash (`home_trash`, canonical; none when it cannot be resolved), or,
// at any depth, a folder named ".Trash-UID" or one named UID directly inside
// ".Trash", UID being the process's user id. Names alone tell the last two:
// no mount's top is looked for.
bool in_trash_folder(std::string_view path, const std::optional<std::string>& home_trash);

// The trash folders a walk of one root meets, told by name and depth so
// that no folder is resolved on the way: the root and the home trash are
// resolved once, when the object is made.
class TrashFolders {
 public:
  explicit TrashFolders(std::string_view root);

  // Whether an item of that walk is a trash folder or, for the start, lies
  // in one. Safe to ask from several threads.
  bool holds(const WalkItem& item) const;

 private:
  bool is_home_trash(const WalkItem& item) const;

  std::string uid_;
  bool root_in_trash_ = false;
  std::string root_name_;                // the canonical root's own name
  std::vector<std::string> home_below_;  // the home trash's components below the root
};

// The home trash as the environment names it when the object is made.
// Nothing is created until the first move.
class HomeTrash {
 public:
  HomeTrash();

  // The trash's canonical path at this moment; none while it does not exist.
  std::optional<std::string> canonical() const;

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
