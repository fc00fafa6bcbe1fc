// A home whose photo also lies in its trash, with the trash folders other
// mounts keep and folders that only look like them, for the finders and the
// clean. Paths are relative to the tree; the home is "home", the data folder
// "home/.local/share" unless a place says otherwise.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/result.h"
#include "testing/in_child.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet::testing {

inline std::string own_uid() {
  return std::to_string(::getuid());
}

// Not `uid`, and "0" longer for root: ".Trash-00" is no trash of uid 0.
inline std::string other_uid(const std::string& uid = own_uid()) {
  return uid + "0";
}

inline constexpr size_t kTrashHomeFileBytes = 4096;

struct TrashHome {
  // Every file has the same contents and size.
  std::vector<std::string> trashed;  // inside a trash folder of this user
  std::vector<std::string> live;     // what a finder must still see
};

// For the user `uid`. "home/.Trash" is sticky, as a mount's shared trash
// is; "home/loose/.Trash" is not, and "home/linked/.Trash" is a link to the
// sticky "home/shared".
inline TrashHome trash_home_paths(const std::string& uid = own_uid()) {
  const std::string other = other_uid(uid);
  return {{"home/.local/share/Trash/files/photo.jpg", "home/.Trash-" + uid + "/files/old.iso",
           "home/.Trash/" + uid + "/files/old.iso"},
          {"home/Pictures/photo.jpg", "home/Documents/Trash/kept.iso",
           "home/.Trash-" + other + "/files/kept.iso", "home/.Trash/" + other + "/files/kept.iso",
           "home/" + uid + "/kept.iso", "home/loose/.Trash/" + uid + "/files/kept.iso",
           "home/shared/" + uid + "/files/kept.iso"}};
}

inline void add_trash_home(TempTree& tree, const std::string& uid = own_uid()) {
  const std::string contents(kTrashHomeFileBytes, 'p');
  const TrashHome home = trash_home_paths(uid);
  for (const auto* list : {&home.trashed, &home.live})
    for (const std::string& path : *list)
      tree.add({path, Content{contents}});
  tree.add({"home/.local/share/Trash/info/photo.jpg.trashinfo",
            Content{"[Trash Info]\nPath=" + tree.path("home/Pictures/photo.jpg") +
                    "\nDeletionDate=2026-01-02T03:04:05\n"}});
  tree.add({"home/.Trash-" + uid + "/info/old.iso.trashinfo",
            Content{"[Trash Info]\nPath=/old.iso\nDeletionDate=2026-01-02T03:04:05\n"}});
  tree.chmod("home/.Trash", 01777);
  tree.chmod("home/shared", 01777);
  tree.add({"home/linked/.Trash", Symlink{"../shared"}});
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
      {"home/loose/.Trash/" + uid, {"home/loose/.Trash/" + uid + "/files/kept.iso"}},
      {"home/linked/.Trash/" + uid, {"home/linked/.Trash/" + uid + "/files/kept.iso"}},
  };
}

// How a child gets a file system of its own for the trash home.
enum class TrashMount {
  // As root: a mount namespace. The tree goes to uid 65534, but for a
  // ".Trash-65534" left to root, before the child drops to that uid.
  AsRootThenNobody,
  // As the user (nobody, when root): a user namespace that maps only the
  // user's own ids, where no other user's folder can be made.
  InAUserNamespace,
};

// Paths of the mounted trash home, "UID" standing for the user's id.
inline constexpr const char* kTrashView = "home/Backups/Trash";  // the home trash, bind-mounted
inline constexpr const char* kTrashFilesView = "home/Backups/Old bin";  // its files folder
// A trashed link that resolves no more, with its restore entry.
inline constexpr const char* kTrashedLink = "home/.local/share/Trash/files/gone";
inline constexpr const char* kOthersTrashFile = "home/guest/.Trash-UID/files/kept.iso";

struct MountedTrashHome {
  std::string uid;            // the user the body runs as
  bool others_trash = false;  // kOthersTrashFile's folder is there, another user's
};

// `text` with every "UID" written as `uid`, and back.
inline std::string with_uid(std::string text, const std::string& uid) {
  for (size_t at = 0; (at = text.find("UID", at)) != std::string::npos; at += uid.size())
    text.replace(at, 3, uid);
  return text;
}
inline std::string uid_as_placeholder(std::string text, const std::string& uid) {
  for (size_t at = 0; (at = text.find(uid, at)) != std::string::npos; at += 3)
    text.replace(at, uid.size(), "UID");
  return text;
}

namespace mounted {

[[noreturn]] inline void raise(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void write_file(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) raise(file);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  errno = err;
  if (!written) raise(file);
}

inline void become_nobody() {
  const gid_t gid = kUnprivilegedId;
  const uid_t uid = kUnprivilegedId;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    raise("dropping to uid 65534");
}

// What a user namespace gave: the process keeps its uid but no capability.
inline void drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) raise("capset");
}

inline void hand_over(const std::string& root, uid_t uid, gid_t gid) {
  if (::lchown(root.c_str(), uid, gid) != 0) raise("lchown " + root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), uid, gid) != 0) raise("lchown " + entry.path().string());
  }
}

}  // namespace mounted

// Mounts a tmpfs over the tree's root in a child with a mount namespace of
// its own, puts the trash home there with the first trash place's
// environment, shows the home trash again at "home/Backups/Trash" and its
// files folder at "home/Backups/Old bin" (bind mounts), and runs `body` there as
// an unprivileged user without capabilities. Answers the body's text, or "SKIPPED: " and why where
// this environment cannot give such a child.
inline Result<std::string> in_a_mounted_trash_home(
    TempTree& tree, TrashMount how,
    const std::function<std::string(const MountedTrashHome&)>& body) {
  if (how == TrashMount::InAUserNamespace)
    std::printf("SKIPPED in a user namespace: %s (no other user's folder can be made there)\n",
                kOthersTrashFile);
  return run_in_child([&]() -> std::string {
    const bool as_root = how == TrashMount::AsRootThenNobody;
    if (as_root) {
      if (::geteuid() != 0) return "SKIPPED: making another user's folder needs root";
      if (::unshare(CLONE_NEWNS) != 0) mounted::raise("unshare");
    } else {
      if (::geteuid() == 0) {
        mounted::become_nobody();
        // A changed uid leaves /proc/self to root, and the maps with it.
        if (::prctl(PR_SET_DUMPABLE, 1) != 0) mounted::raise("prctl");
      }
      const std::string uid = own_uid();
      const std::string gid = std::to_string(::getgid());
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("SKIPPED: no user namespace here: ") + std::strerror(errno);
      mounted::write_file("/proc/self/setgroups", "deny");
      mounted::write_file("/proc/self/uid_map", uid + " " + uid + " 1");
      mounted::write_file("/proc/self/gid_map", gid + " " + gid + " 1");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      mounted::raise("making the mounts private");
    if (::mount("brumlet-test", tree.root().c_str(), "tmpfs", 0, "mode=0755") != 0)
      mounted::raise("mounting a tmpfs");
    MountedTrashHome home;
    home.uid = as_root ? std::to_string(kUnprivilegedId) : own_uid();
    home.others_trash = as_root;
    add_trash_home(tree, home.uid);
    tree.add({kTrashedLink, Symlink{"../nowhere"}});
    tree.add({"home/.local/share/Trash/info/gone.trashinfo",
              Content{"[Trash Info]\nPath=" + tree.path("home/gone") +
                      "\nDeletionDate=2026-01-02T03:04:05\n"}});
    tree.add({kTrashView, Dir{}});
    tree.add({kTrashFilesView, Dir{}});
    if (as_root) {
      const std::string file = with_uid(kOthersTrashFile, home.uid);
      tree.add({file, Content{std::string(kTrashHomeFileBytes, 'p')}});
      mounted::hand_over(tree.root(), kUnprivilegedId, kUnprivilegedId);
      const std::string folder = file.substr(0, file.find("/files/"));
      if (::lchown(tree.path(folder).c_str(), 0, 0) != 0) mounted::raise("lchown " + folder);
    }
    if (::mount(tree.path("home/.local/share/Trash").c_str(), tree.path(kTrashView).c_str(),
                nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(tree.path("home/.local/share/Trash/files").c_str(),
                tree.path(kTrashFilesView).c_str(), nullptr, MS_BIND, nullptr) != 0)
      mounted::raise("bind-mounting the trash");
    if (as_root) {
      mounted::become_nobody();
    } else {
      mounted::drop_capabilities();
    }
    ScopedEnv env;
    trash_places().front().set_up(tree, env);
    return body(home);
  });
}

}  // namespace brumlet::testing
