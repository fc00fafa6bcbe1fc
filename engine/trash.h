// The desktop trash (the freedesktop.org layout: Trash/files/NAME and
// Trash/info/NAME.trashinfo). Entries on the filesystem of the home trash
// move there by descriptor; anything else goes through GIO by path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// What a folder is, whatever path reaches it: a bind mount shows the same
// folder under another path.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};
inline FolderId folder_id(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// The home trash by what it is: the folder (home_trash_folder(), links
// followed), and the tops of mounts that show it or a folder inside it at
// another path. A walk into such a view never passes the trash, and ".." at
// its top leads to where it is mounted, so a view is known by its top.
struct HomeTrashIds {
  std::optional<FolderId> trash;  // none while it does not exist
  std::vector<FolderId> views;

  // Whether `folder` is the trash or a view's top.
  bool holds(const FolderId& folder) const {
    return (trash && *trash == folder) ||
           std::find(views.begin(), views.end(), folder) != views.end();
  }
};

// The home trash and its views at this moment.
HomeTrashIds home_trash_ids();

// Whether the entry at the canonical path `path` is a trash folder or lies
// in one (an entry that is no folder lies where its folder does):
// - the home trash (`home_trash`), by what the folder is, or a view of it;
// - at any depth, a folder of the process's own user named ".Trash-UID", or
//   named UID directly inside a sticky ".Trash", UID being the user's id.
//   Desktops check the same before they use one: such a folder that is a
//   link, another user's, or in a ".Trash" that is not sticky, is no trash.
//   No mount's top is looked for.
// The folders above are reached through "..", which leaves a bind mount where
// `path` entered it, so each one on `path` is judged by what it is. False
// when that cannot be told (no descriptor left, say).
bool in_trash_folder(const std::string& path, const HomeTrashIds& home_trash);

// The same for the folders of one clean, each open at `fd` (O_PATH will do)
// and judged once: a clean's targets share their folders, and what lies
// above a folder does not change in the clean's time. A folder is known
// again by its path and what it is. One that cannot be told counts as in a
// trash: moved again, a trashed entry would lose its restore entry.
class TrashChecks {
 public:
  bool in_trash_folder(int fd, const std::string& path, const HomeTrashIds& home_trash);

 private:
  std::unordered_map<std::string, std::pair<FolderId, bool>> seen_;
};

// The trash folders a walk of one root meets. The home trash is told by the
// opened folder (one fstat the walk makes anyway), the others by their names,
// with a metadata read only for folders that carry such a name. The start is
// judged once, when the object is made, with every folder above it.
class TrashFolders {
 public:
  explicit TrashFolders(std::string_view root);

  // Whether an item of that walk is a trash folder told by name or, for the
  // start, is or lies in any trash folder. For the walk's filter; safe to
  // ask from several threads.
  bool holds(const WalkItem& item) const {
    if (item.depth == 0) return root_in_trash_;
    return item.kind == EntryKind::Dir && holds_folder(item);
  }

  // Whether a folder the walk opened (its fstat) is the home trash or a
  // view of it. For the walk's enter_folder.
  bool is_home_trash(const struct stat& folder) const {
    return home_trash_.holds(folder_id(folder));
  }

 private:
  bool holds_folder(const WalkItem& item) const;
  // For a folder named ".Trash-UID" (`dashed`) or UID: whether it is one.
  bool is_named_trash(const WalkItem& item, bool dashed) const;

  uid_t uid_;
  std::string uid_text_;
  HomeTrashIds home_trash_;
  bool root_in_trash_ = false;
  std::string root_name_;  // the canonical root's own name
};

// The home trash as the environment names it when the object is made.
// Nothing is created until the first move.
class HomeTrash {
 public:
  HomeTrash();

  // The trash at this moment, with the views it had when the object was
  // made: the mount table is read once per clean.
  const HomeTrashIds& ids();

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
  HomeTrashIds ids_;
  UniqueFd files_;
  UniqueFd info_;
};

}  // namespace brumlet
