#include "kit/fd.h"

#include <cerrno>

#include "kit/paths.h"

namespace brumlet {

EngineResult<UniqueFd> open_dir_at(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(EngineError::io(errno));
  return UniqueFd(fd);
}

EngineResult<UniqueFd> open_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(EngineError::io(errno));
  return UniqueFd(fd);
}

EngineResult<UniqueFd> open_dir_nofollow_path(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/') return fail(EngineError::io(EINVAL));
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(EngineError::io(errno));
  UniqueFd current(root);
  for (std::string_view part : path_components(absolute_path)) {
    if (part == "." || part == "..") return fail(EngineError::io(EINVAL));
    auto next = open_dir_at(current.get(), std::string(part));
    if (!next) return fail(std::move(next).error());
    current = std::move(*next);
  }
  return current;
}

}  // namespace brumlet

namespace brumlet {

EngineResult<UniqueFd> open_dir_handle_nofollow_path(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path[0] != '/') return fail(EngineError::io(EINVAL));
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fail(EngineError::io(errno));
  for (std::string_view part : path_components(absolute_path)) {
    if (part == "." || part == "..") return fail(EngineError::io(EINVAL));
    const std::string name(part);
    const int fd =
        ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(EngineError::io(errno));
    current.reset(fd);
  }
  return current;
}

}  // namespace brumlet
