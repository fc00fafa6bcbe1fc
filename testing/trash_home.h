// A home whose photo also lies in its trash, with the trash folders other
// mounts keep and folders that only look like them, for the finders and the
// clean. Paths are relative to the tree; the home is "home", the data folder
// "home/.local/share" unless a place says otherwise.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet::testing {

inline std::string own_uid() {
  return std::to_string(::getuid());
}

// Not the process's uid, and "0" longer for root: ".Trash-00" is no trash
// of uid 0.
inline std::string other_uid() {
  return own_uid() + "0";
}

inline constexpr size_t kTrashHomeFileBytes = 4096;

struct TrashHome {
  // Every file has the same contents and size.
  std::vector<std::string> trashed;  // inside a trash folder of this user
  std::vector<std::string> live;     // what a finder must still see
};

inline TrashHome trash_home_paths() {
  const std::string uid = own_uid();
  const std::string other = other_uid();
  return {{"home/.local/share/Trash/files/photo.jpg", "home/.Trash-" + uid + "/files/old.iso",
           "home/.Trash/" + uid + "/files/old.iso"},
          {"home/Pictures/photo.jpg", "home/Documents/Trash/kept.iso",
           "home/.Trash-" + other + "/files/kept.iso", "home/.Trash/" + other + "/files/kept.iso",
           "home/" + uid + "/kept.iso"}};
}

inline void add_trash_home(TempTree& tree) {
  const std::string contents(kTrashHomeFileBytes, 'p');
  const TrashHome home = trash_home_paths();
  for (const auto* list : {&home.trashed, &home.live})
    for (const std::string& path : *list)
      tree.add({path, Content{contents}});
  tree.add({"home/.local/share/Trash/info/photo.jpg.trashinfo",
            Content{"[Trash Info]\nPath=" + tree.path("home/Pictures/photo.jpg") +
                    "\nDeletionDate=2026-01-02T03:04:05\n"}});
  tree.add({"home/.Trash-" + own_uid() + "/info/old.iso.trashinfo",
            Content{"[Trash Info]\nPath=/old.iso\nDeletionDate=2026-01-02T03:04:05\n"}});
}

// Where the environment puts the home trash, and what lies outside it.
struct TrashPlace {
  const char* name;
  std::function<void(TempTree&, ScopedEnv&)> set_up;  // after add_trash_home
  bool photo_trash_is_home_trash = true;  // else home/.local/share/Trash is a plain folder
};

inline std::vector<TrashPlace> trash_places() {
  namespace fs = std::filesystem;
  return {
      {"XDG_DATA_HOME absolute",
       [](TempTree& t, ScopedEnv& env) {
         env.set("HOME", t.path("home")).set("XDG_DATA_HOME", t.path("home/.local/share"));
       }},
      {"XDG_DATA_HOME unset",
       [](TempTree& t, ScopedEnv& env) { env.set("HOME", t.path("home")).unset("XDG_DATA_HOME"); }},
      {"XDG_DATA_HOME relative",
       [](TempTree& t, ScopedEnv& env) {
         env.set("HOME", t.path("home")).set("XDG_DATA_HOME", "home/.local/share");
       }},
      {"XDG_DATA_HOME through a link",
       [](TempTree& t, ScopedEnv& env) {
         t.add({"data", Symlink{t.path("home/.local/share")}});
         env.set("HOME", t.path("home")).set("XDG_DATA_HOME", t.path("data"));
       }},
      {"HOME through a link",
       [](TempTree& t, ScopedEnv& env) {
         t.add({"dotfiles/home", Symlink{t.path("home")}});
         env.set("HOME", t.path("dotfiles/home")).unset("XDG_DATA_HOME");
       }},
      {"the Trash a link into another folder",
       [](TempTree& t, ScopedEnv& env) {
         t.add({"store", Dir{}});
         fs::rename(t.path("home/.local/share/Trash"), t.path("store/bin"));
         t.add({"home/.local/share/Trash", Symlink{t.path("store/bin")}});
         env.set("HOME", t.path("home")).unset("XDG_DATA_HOME");
       }},
      {"XDG_DATA_HOME elsewhere",
       [](TempTree& t, ScopedEnv& env) {
         t.add({"other", Dir{}});
         env.set("HOME", t.path("home")).set("XDG_DATA_HOME", t.path("other"));
       },
       false},
  };
}

// Roots of a scan of that home with the first place's environment, and the
// files the walk still finds below them. "trash-link" is a link to the
// home trash.
struct TrashRoot {
  std::string root;
  std::vector<std::string> found;
};

inline std::vector<TrashRoot> trash_roots() {
  const std::string uid = own_uid();
  return {
      {"home/.local/share/Trash", {}},
      {"home/.local/share/Trash/files", {}},
      {"home/.local/share/Trash/files/..", {}},
      {"trash-link/files", {}},
      {"home/.local/share", {}},
      {"home/.Trash-" + uid, {}},
      {"home/.Trash-" + uid + "/files", {}},
      {"home/.Trash/" + uid, {}},
      {"home/.Trash/" + uid + "/files", {}},
      {"home/.Trash", {"home/.Trash/" + other_uid() + "/files/kept.iso"}},
  };
}

}  // namespace brumlet::testing
