/*
 * Rebuilds the real path component by component, holding the folder reached so far as a descriptor
 * and the bytes resolved so far as text. A component with U+FFFD needs exactly one match in that
 * folder's listing; others are taken as they stand. No match gives up the whole path as AsWritten,
 * while other failures to match end the walk with their own fate.
 */
#include "engine/lossy_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kit/fd.h"
#include "kit/paths.h"
#include "kit/text.h"

namespace brumlet {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The entries of the folder `dir_fd` whose lossy name is `text`; two are
// enough to know the text is ambiguous.
EngineResult<std::vector<std::string>> entries_with_lossy_name(int dir_fd, std::string_view text) {
  // Reopening "." gives a readable descriptor even when `dir_fd` is O_PATH, which cannot be
  // listed, and closedir then leaves the caller's open.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(EngineError::io(errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(EngineError::io(err));
  }
  std::vector<std::string> found;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == text || (!is_valid_utf8(name) && lossy_text(name) == text)) {
      found.emplace_back(name);
      if (found.size() == 2) break;
    }
  }
  ::closedir(dir);
  // A failed read drops even a match already found, since the unread rest could hold a second.
  if (err != 0) return fail(EngineError::io(err));
  return found;
}

// A "." or ".." as written, which path_components would partly hide.
bool has_dot_component(std::string_view path) {
  // "a/.." gives "a" at 0 to 1, then ".." at 2 to 4. For a last part, npos is cut to the size, so
  // start passes it and the loop ends.
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

LossyLookup look_up_lossy_name(int dir_fd, const std::string& name) {
  if (!contains(name, kReplacementChar)) return {};
  auto found = entries_with_lossy_name(dir_fd, name);
  if (!found) return {LossyLookup::Fate::Failed, {}, std::move(found).error()};
  if (found->empty()) return {};
  if (found->size() > 1) return {LossyLookup::Fate::Ambiguous, {}, std::nullopt};
  return {LossyLookup::Fate::Found, std::move(found->front()), std::nullopt};
}

LossyLookup look_up_lossy_names(const std::string& target, const CancelFlag& cancel) {
  LossyLookup out;
  // Holding U+FFFD also means the target is not empty, so target[0] below is valid. A NUL would
  // cut the name given to openat.
  if (!contains(target, kReplacementChar) || contains(target, std::string_view("\0", 1)) ||
      has_dot_component(target)) {
    return out;
  }
  const bool absolute = target[0] == '/';
  // O_PATH needs no read permission, so only folders that must be listed have to be readable.
  UniqueFd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return out;
  std::string real = absolute ? "/" : "";
  const auto parts = path_components(target);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (cancelled(cancel)) return {LossyLookup::Fate::Cancelled, {}, std::nullopt};
    std::string name(parts[i]);
    if (contains(name, kReplacementChar)) {
      LossyLookup entry = look_up_lossy_name(dir.get(), name);
      if (entry.fate == LossyLookup::Fate::AsWritten) return out;
      if (entry.fate != LossyLookup::Fate::Found) return entry;
      name = std::move(entry.path);
    }
    real = real.empty() ? name : join_path(real, name);
    // The last component is not opened, so it may be a file; without U+FFFD its existence is not
    // checked either.
    if (i + 1 == parts.size()) break;
    // Links on the way are followed, as canonicalising the path would.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return out;
      return {LossyLookup::Fate::Failed, {}, EngineError::io(errno)};
    }
    dir = std::move(next);
  }
  return {LossyLookup::Fate::Found, std::move(real), std::nullopt};
}

}  // namespace brumlet
