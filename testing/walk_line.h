// One line per walk item: everything a caller can see of it, for tests that
// compare two walks.
#pragma once

#include <string>

#include <fmt/format.h>

#include "kit/walker.h"

namespace brumlet::testing {

inline std::string walk_line(const WalkItem& item) {
  std::string out = fmt::format("{} {} {} e{} k{}", item.depth, item.path, item.name, item.error,
                                static_cast<int>(item.kind));
  if (item.st != nullptr) {
    out += fmt::format(" ino{} size{} dev{}", item.st->st_ino, item.st->st_size, item.st->st_dev);
  }
  return out;
}

}  // namespace brumlet::testing
