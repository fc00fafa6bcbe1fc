// Entries whose canonical path is exactly so many bytes long, for the cases
// on either side of PATH_MAX.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/fd.h"
#include "testing/temp_tree.h"

namespace brumlet::testing {

enum class LongEntry { File, Folder };

// A file of `content`, or a folder holding a file "inner" of `content`, at
// the bottom of a chain of 200-byte folders below the folder `relative`
// (made as needed), its name filling the canonical path up to `length`
// bytes. Answers that path.
inline std::string add_entry_of_path_length(TempTree& tree, std::string_view relative,
                                            size_t length, LongEntry kind = LongEntry::File,
                                            std::string_view content = "12345") {
  constexpr size_t kLevel = 200;
  tree.add({std::string(relative), Dir{}});
  const std::string top = std::filesystem::canonical(tree.path(relative)).string();
  if (length < top.size() + 2) throw std::invalid_argument("path too short for its folder");
  // One byte of the name at least, and at most a level's worth.
  const size_t depth = (length - top.size() - 2) / (kLevel + 1);
  const std::string name(length - top.size() - depth * (kLevel + 1) - 1, 'f');
  const std::string bottom = tree.add_chain(relative, depth, std::string(kLevel, 'd'));
  const std::string folder = top + bottom.substr(tree.path(relative).size());
  auto dir = open_long_path(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) throw std::runtime_error("opening the chain's bottom");
  int at = dir->get();
  UniqueFd inner;
  std::string file = name;
  if (kind == LongEntry::Folder) {
    if (::mkdirat(at, name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat");
    inner = UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    at = inner.get();
    file = "inner";
  }
  const UniqueFd fd(::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid() ||
      ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("writing " + file);
  const std::string path = folder + "/" + name;
  if (path.size() != length) throw std::logic_error("path of the wrong length");
  return path;
}

}  // namespace brumlet::testing
