#include "kit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kit/fd.h"
#include "kit/paths.h"

namespace brumlet {

std::optional<std::string> data_dir() {
  auto config = user_config_folder();
  if (!config) return std::nullopt;
  return join_path(*config, "Brumlet");
}

std::optional<std::string> data_file(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return join_path(*dir, name);
}

EngineResult<void> make_private_dirs(const std::string& path) {
  if (path.empty()) return fail(EngineError::io(ENOENT));
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(EngineError::io(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(EngineError::io(errno));
  if (!S_ISDIR(st.st_mode)) return fail(EngineError::io(ENOTDIR));
  return {};
}

std::optional<std::string> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

EngineResult<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(EngineError::io(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

EngineResult<void> replace_file(const std::string& path, const std::string& temp_path,
                                std::string_view text, Durability durability) {
  UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(EngineError::io(errno));
  BRUMLET_TRY_VOID(write_all(fd.get(), text));
  if (durability == Durability::Flushed && ::fsync(fd.get()) != 0) {
    return fail(EngineError::io(errno));
  }
  if (::close(fd.release()) != 0) return fail(EngineError::io(errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return fail(EngineError::io(errno));
  return {};
}

}  // namespace brumlet
