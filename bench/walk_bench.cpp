// Walks a tree with the engine's walker and prints the entry count and summed
// lengths. By default it reads the metadata of every entry (as du -s does);
// "files" reads it for regular files only, as the finders do; "parallel"
// reads every entry's on the threads of a walk pool (BRUMLET_WALK_THREADS);
// "scan" walks as the large-file scan does: file metadata only, pseudo file
// systems left out, on a walk pool.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "kit/walker.h"

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 ||
      (argc == 3 && mode != "files" && mode != "parallel" && mode != "scan")) {
    std::fprintf(stderr, "usage: walk-bench ROOT [files|parallel|scan]\n");
    return 2;
  }
  brumlet::WalkOptions options;
  if (mode == "files" || mode == "scan") options.metadata = brumlet::WalkMetadata::Files;
  if (mode == "scan") {
    options.enter_filesystem = [](const struct statfs& fs) {
      return !brumlet::is_pseudo_filesystem(fs);
    };
  }
  uint64_t entries = 0, bytes = 0, errors = 0;
  auto count = [&](const brumlet::WalkItem& item) {
    if (item.is_error()) {
      ++errors;
    } else {
      ++entries;
      if (item.st != nullptr) bytes += static_cast<uint64_t>(item.st->st_size);
    }
  };
  if (mode == "parallel" || mode == "scan") {
    brumlet::WalkPool pool;
    brumlet::walk_parallel(pool, argv[1], options, [&](const brumlet::WalkItem& item) {
      count(item);
      return brumlet::WalkStep::Continue;
    });
  } else {
    brumlet::walk(argv[1], options, [&](const brumlet::WalkItem& item) {
      count(item);
      return brumlet::WalkStep::Continue;
    });
  }
  std::printf("%llu entries, %llu bytes, %llu errors\n", static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(errors));
  return 0;
}
