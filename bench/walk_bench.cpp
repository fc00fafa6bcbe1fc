// Walks a tree with the engine's walker and prints the entry count and summed
// lengths. By default it reads the metadata of every entry (as du -s does);
// "files" reads it for regular files only, as the finders do.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "kit/walker.h"

int main(int argc, char** argv) {
  const bool files_only = argc == 3 && std::string_view(argv[2]) == "files";
  if (argc != 2 && !files_only) {
    std::fprintf(stderr, "usage: walk-bench ROOT [files]\n");
    return 2;
  }
  brumlet::WalkOptions options;
  if (files_only) options.metadata = brumlet::WalkMetadata::Files;
  uint64_t entries = 0, bytes = 0, errors = 0;
  brumlet::walk(argv[1], options, [&](const brumlet::WalkItem& item) {
    if (item.is_error()) {
      ++errors;
    } else {
      ++entries;
      if (item.st != nullptr) bytes += static_cast<uint64_t>(item.st->st_size);
    }
    return brumlet::WalkStep::Continue;
  });
  std::printf("%llu entries, %llu bytes, %llu errors\n", static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(errors));
  return 0;
}
