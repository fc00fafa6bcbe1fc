#include "kit/fd.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kit/paths.h"

namespace brumlet {
namespace {

int dir_flags(DirUse use) {
  return (use == DirUse::Handle ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
}

}  // namespace

EngineResult<UniqueFd> open_dir_at(int parent, const std::string& name, DirUse use) {
  const int fd = ::openat(parent, name.c_str(), dir_flags(use) | O_NOFOLLOW);
  if (fd < 0) return fail(EngineError::io(errno));
  return UniqueFd(fd);
}

EngineResult<UniqueFd> open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), dir_flags(DirUse::List));
  if (fd < 0) return fail(EngineError::io(errno));
  return UniqueFd(fd);
}

EngineResult<UniqueFd> open_dir_nofollow_path(const std::string& absolute_path, DirUse use) {
  if (absolute_path.empty() || absolute_path[0] != '/') return fail(EngineError::io(EINVAL));
  UniqueFd current(::open("/", dir_flags(use)));
  if (!current.valid()) return fail(EngineError::io(errno));
  for (std::string_view part : path_components(absolute_path)) {
    if (part == "." || part == "..") return fail(EngineError::io(EINVAL));
    auto next = open_dir_at(current.get(), std::string(part), use);
    if (!next) return fail(std::move(next).error());
    current = std::move(*next);
  }
  return current;
}

EngineResult<UniqueFd> open_long_path(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(EngineError::io(errno));
    return UniqueFd(fd);
  }
  if (path.find('\0') != std::string::npos) return fail(EngineError::io(EINVAL));
  // The prefix keeps its slash, so "/" stays a path of its own.
  const size_t cut = path.rfind('/', PATH_MAX - 2);
  if (cut == std::string::npos) return fail(EngineError::io(ENAMETOOLONG));
  constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd dir(::open(path.substr(0, cut + 1).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(EngineError::io(errno));
  const std::string_view rest = std::string_view(path).substr(cut + 1);
  size_t at = 0;
  for (;;) {
    const size_t slash = rest.find('/', at);
    const std::string name(
        rest.substr(at, slash == std::string_view::npos ? rest.npos : slash - at));
    const bool last = slash == std::string_view::npos ||
                      rest.find_first_not_of('/', slash) == std::string_view::npos;
    if (!name.empty()) {
      UniqueFd next(::openat(dir.get(), name.c_str(), last ? flags | O_NOFOLLOW : kStep));
      if (!next.valid()) return fail(EngineError::io(errno));
      if (last) return next;
      dir = std::move(next);
    }
    if (last) return fail(EngineError::io(ENOENT));
    at = slash + 1;
  }
}

namespace {

// Resolves `path` one component at a time, relative to the folder reached so
// far, as the kernel would: no call sees more than one name, so the path and
// its result may be of any length.
EngineResult<std::string> canonical_by_components(std::string_view path) {
  // Links met so far, as the kernel counts them (MAXSYMLINKS).
  constexpr int kMostLinks = 40;
  std::string out;
  if (path.empty() || path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return fail(EngineError::io(errno));
    out = cwd;
    std::free(cwd);
  }
  UniqueFd dir(::open(out.empty() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(EngineError::io(errno));
  if (out == "/") out.clear();  // "" stands for the root from here on
  // Still to resolve, the next one last.
  std::vector<std::string> left;
  auto push_front = [&](std::string_view text) {
    const auto parts = path_components(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
      left.emplace_back(*it);
  };
  push_front(path);
  bool must_be_folder = !path.empty() && path.back() == '/';
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (out.empty()) continue;
      UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return fail(EngineError::io(errno));
      dir = std::move(up);
      out.resize(out.rfind('/'));
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(EngineError::io(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMostLinks) return fail(EngineError::io(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return fail(EngineError::io(errno));
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root.valid()) return fail(EngineError::io(errno));
        dir = std::move(root);
        out.clear();
      }
      // A link as the last component that ends in "/" must lead to a folder.
      if (left.empty() && !target.empty() && target.back() == '/') must_be_folder = true;
      push_front(target);
      continue;
    }
    out += '/';
    out += name;
    if (left.empty() && !must_be_folder) break;
    if (!S_ISDIR(st.st_mode)) return fail(EngineError::io(ENOTDIR));
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(EngineError::io(errno));
    dir = std::move(next);
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

// The kernel resolves the whole path in one open and names the result under
// /proc, which costs three calls where realpath spends one per component;
// realpath stays the fallback for a system without /proc. Both stop at
// PATH_MAX, past which the path is resolved one component at a time.
EngineResult<std::string> canonical_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(EngineError::io_message("path holds a zero byte"));
  }
  const std::string text(path);
  const UniqueFd fd(::open(text.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENAMETOOLONG) return canonical_by_components(path);
    return fail(EngineError::io(errno));
  }
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, out.data(), out.size());
  if (n > 0 && static_cast<size_t>(n) < out.size() && out[0] == '/') {
    out.resize(static_cast<size_t>(n));
    return out;
  }
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENAMETOOLONG) return canonical_by_components(path);
    return fail(EngineError::io(errno));
  }
  out = resolved;
  std::free(resolved);
  return out;
}

}  // namespace brumlet
