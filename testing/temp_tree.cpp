/*
 * Builds a throwaway folder under /tmp for tests, fills it with files, links, folders and pipes,
 * and deletes it when the object is destroyed. Paths handed to the methods are relative to that
 * root, which is set once in the constructor. Each entry passes through add, which makes the
 * parent folders first and sets the age last. Failures while building throw, whereas removal works
 * through ever slower ways and reports nothing.
 */
#include "testing/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace brumlet::testing {
namespace fs = std::filesystem;
namespace {

// Takes the reason from errno, so it belongs right after the failed call. The filesystem calls
// report through an error_code instead, and their failures are thrown separately.
[[noreturn]] void raise(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A write may take only part of the data: if 60 of 100 bytes go out, the next round starts at byte
// 60 with 40 left. A size of 0 writes nothing.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("write");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Removes the tree through descriptors, contents first, with two at most
// whatever the depth: down by openat, back up by ".." checked against the
// folder left, each folder listed once for its files and subfolders. Mounts
// below are left alone. False when something is left, such as what a
// folder without rights keeps from an unprivileged user.
bool remove_through_descriptors(const std::string& root) {
  struct stat st {};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A root that is already gone counts as removed; one that exists but can't be opened does not.
  if (fd < 0) return ::lstat(root.c_str(), &st) != 0;
  struct stat top {};
  if (::fstat(fd, &top) != 0) {
    ::close(fd);
    return false;
  }
  // One for each folder from the root down to the open one, so the last always describes fd. Depth
  // costs memory here, not descriptors.
  struct Level {
    dev_t dev = 0;  // of the folder, for the way back up
    ino_t ino = 0;
    std::vector<std::string> folders;  // still to go into, the last first
    std::string name;                  // in the folder above
  };
  std::vector<Level> levels;
  auto list = [&](Level& level) {
    // closedir also closes the descriptor it was given, and fd is still needed afterwards, hence
    // the duplicate.
    DIR* dir = ::fdopendir(::dup(fd));
    if (dir == nullptr) return;
    while (const struct dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      // A different device number means a mount point, which is neither entered nor unlinked.
      // Links are looked at themselves, never their targets.
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != top.st_dev) continue;
      if (S_ISDIR(st.st_mode)) {
        // Only noted here: fd has to stay on this folder until the listing is done.
        level.folders.emplace_back(name);
      } else {
        ::unlinkat(fd, name, 0);
      }
    }
    ::closedir(dir);
  };
  levels.push_back(Level{top.st_dev, top.st_ino, {}, {}});
  list(levels.back());
  bool whole = true;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      // Moved out before the push_back below, which may relocate the levels and leave the
      // reference dangling.
      std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || ::fstat(sub, &st) != 0) {
        if (sub >= 0) ::close(sub);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // an empty one may go all the same
        continue;
      }
      ::close(fd);
      fd = sub;
      // The name is kept for the way back, when the emptied folder is removed from its parent.
      // With root/a/b, b is removed through a, then a through root.
      levels.push_back(Level{st.st_dev, st.st_ino, {}, std::move(name)});
      list(levels.back());
      continue;
    }
    const std::string name = std::move(level.name);
    levels.pop_back();
    // The root has no open parent to be removed from; it goes by its path after the loop.
    if (levels.empty()) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    // If the folder was moved, ".." leads elsewhere, and removing a name there could hit a folder
    // outside the tree.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != levels.back().dev ||
        st.st_ino != levels.back().ino) {
      whole = false;  // moved meanwhile: the rest is left to the slower ways
      break;
    }
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
  if (whole) ::rmdir(root.c_str());
  // Single failures above are not counted: whatever stays behind keeps its parents from being
  // removed, and so shows as a root that still exists.
  return ::lstat(root.c_str(), &st) != 0;
}

}  // namespace

TempTree::TempTree() {
  std::string pattern = "/tmp/brumlet-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) raise("mkdtemp");
  root_ = pattern;
  if (::chmod(root_.c_str(), 0755) != 0) raise("chmod");
}

// The delegated constructor has finished by the time entries are added, so if add throws, the
// destructor still runs and removes the partly built tree.
TempTree::TempTree(std::initializer_list<TreeEntry> entries) : TempTree() {
  for (const TreeEntry& e : entries)
    add(e);
}

TempTree::~TempTree() {
  if (remove_through_descriptors(root_)) return;
  std::error_code ec;
  // Give every folder back its rights first, so nothing stays behind.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so without the link check it could change the rights of a folder
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0755);
    }
  }
  ::chmod(root_.c_str(), 0755);
  // A second pass catches folders that the first could not enter.
  for (int pass = 0; pass < 8; ++pass) {
    bool changed = false;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // Only folders lacking some owner right are changed: 0500 & 0700 gives 0500, so that one
      // becomes 0755. A pass that finds none ends the loop.
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          (st.st_mode & 0700) != 0700) {
        ::chmod(it->path().c_str(), 0755);
        changed = true;
      }
    }
    if (!changed) break;
  }
  fs::remove_all(root_, ec);
  // remove_all stops at PATH_MAX; rm walks a tree of any depth.
  if (::access(root_.c_str(), F_OK) == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/rm", "rm", "-rf", "--", root_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child > 0) {
      int status = 0;
      // Waits so that the tree is gone before the destructor returns; a signal only restarts the
      // wait.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Goes down one descriptor at a time, as the full path may grow longer than a system call accepts.
// With relative "a", level "d" and depth 2 it makes a/d/d and returns that path under the root,
// without the leaf. The level must be a single folder name.
std::string TempTree::add_chain(std::string_view relative, size_t depth, std::string_view level,
                                std::string_view leaf, std::string_view leaf_content) {
  const std::string top = path(relative);
  std::error_code ec;
  fs::create_directories(top, ec);
  if (ec) throw std::runtime_error("create_directories: " + ec.message());
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) raise("open " + top);
  const std::string name(level);
  std::string bottom = top;
  bottom.reserve(top.size() + depth * (name.size() + 1) + leaf.size() + 1);
  for (size_t i = 0; i < depth; ++i) {
    // A level that exists is reused, so chains can share their upper part; if it is not a folder,
    // the openat below fails.
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) raise("mkdirat");
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) raise("openat");
    dir = next;
    bottom += '/';
    bottom += name;
  }
  if (!leaf.empty()) {
    const std::string file(leaf);
    const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) raise("openat " + file);
    write_all(fd, leaf_content.data(), leaf_content.size());
    ::close(fd);
  }
  ::close(dir);
  return bottom;
}

std::string TempTree::path(std::string_view relative) const {
  if (relative.empty()) return root_;
  return root_ + "/" + std::string(relative);
}

// For "a/b/c" this makes a/b; a name without a slash sits directly in the root.
void TempTree::make_parents(std::string_view relative) {
  const auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return;
  std::error_code ec;
  fs::create_directories(path(relative.substr(0, slash)), ec);
  if (ec) throw std::runtime_error("create_directories: " + ec.message());
}

void TempTree::add(const TreeEntry& entry) {
  make_parents(entry.path);
  const std::string p = path(entry.path);
  if (const auto* size = std::get_if<uint64_t>(&entry.what)) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) raise("open " + p);
    // Distinct contents per file, so equal sizes are not equal files.
    std::string block(std::min<uint64_t>(*size, 65536), '\0');
    uint64_t seed = std::hash<std::string>{}(entry.path) | 1;
    for (char& c : block) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(seed >> 56);
    }
    uint64_t left = *size;
    // The block repeats for larger files: 150000 bytes are written as 65536, 65536 and 18928. For
    // size 0 the block is empty and the loop never runs.
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      write_all(fd, block.data(), n);
      left -= n;
    }
    ::close(fd);
  } else if (const auto* content = std::get_if<Content>(&entry.what)) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) raise("open " + p);
    write_all(fd, content->bytes.data(), content->bytes.size());
    ::close(fd);
  } else if (const auto* link = std::get_if<Symlink>(&entry.what)) {
    // The target is stored as given and needn't exist.
    if (::symlink(link->target.c_str(), p.c_str()) != 0) raise("symlink " + p);
  } else if (std::holds_alternative<Dir>(entry.what)) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) throw std::runtime_error("create_directories: " + ec.message());
  } else if (std::holds_alternative<Fifo>(entry.what)) {
    if (::mkfifo(p.c_str(), 0644) != 0) raise("mkfifo " + p);
  }
  // Comes last, since writing the contents would renew the time. Adding something to an aged
  // folder later renews that folder's time too.
  if (entry.age_) set_age(entry.path, *entry.age_);
}

void TempTree::set_age(std::string_view relative, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  // Sets access and modification time alike, and on a link itself rather than its target.
  if (utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    raise("utimensat");
  }
}

void TempTree::chmod(std::string_view relative, mode_t mode) {
  if (::chmod(path(relative).c_str(), mode) != 0) raise("chmod");
}

// A link whose target is missing still exists here.
bool TempTree::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat(path(relative).c_str(), &st) == 0;
}

std::vector<std::string> TempTree::list() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().string().substr(root_.size() + 1);
    // Real folders end in a slash, as in "a/"; a link to a folder does not.
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
    out.push_back(rel);
  }
  // Directory order is unspecified, so sorting lets tests compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brumlet::testing
