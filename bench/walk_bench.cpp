// Walks a tree with the engine's walker, reading the metadata of every entry
// (as du -s does), and prints the entry count and summed lengths.
#include <cstdint>
#include <cstdio>

#include "kit/walker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk-bench ROOT\n");
    return 2;
  }
  uint64_t entries = 0, bytes = 0, errors = 0;
  brumlet::walk(argv[1], {}, [&](const brumlet::WalkItem& item) {
    if (item.is_error()) {
      ++errors;
    } else {
      ++entries;
      bytes += static_cast<uint64_t>(item.st->st_size);
    }
    return brumlet::WalkStep::Continue;
  });
  std::printf("%llu entries, %llu bytes, %llu errors\n", static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(errors));
  return 0;
}
