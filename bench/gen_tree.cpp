// Generates a synthetic home tree for benchmarks:
//   gen-tree ROOT FILES SEED [--copies PERCENT] [--large N] [--per-folder N]
//            [--size BYTES] [--flat] [--chain]
// Many small files in folders several levels deep, a long tail of large files,
// a share of byte-identical copies, and pairs of equal size that differ only
// after the first 128 KiB. The same size and seed give the same tree.
// --per-folder fixes the files of a folder (else 20 to 200), --size every
// small file's size, --flat puts the folders straight under ROOT, and --chain
// makes FILES nested folders of one file each instead, deeper than PATH_MAX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

void make_dirs(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i < path.size(); ++i) {
    partial.push_back(path[i]);
    if (path[i] == '/' && i > 0) mkdir(partial.c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

void write_file(const std::string& path, const std::vector<char>& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fmt::print(stderr, "gen-tree: {}: {}\n", path, std::strerror(errno));
    std::exit(1);
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::vector<char> content(Rng& rng, size_t size) {
  std::vector<char> data(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = rng.next();
    std::memcpy(data.data() + i, &v, std::min<size_t>(8, size - i));
  }
  return data;
}

// One folder inside the other, each holding one file, made relative to open
// descriptors since the paths outgrow PATH_MAX.
void make_chain(const std::string& root, uint64_t levels) {
  make_dirs(root);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (uint64_t i = 0; i < levels && fd >= 0; ++i) {
    const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file >= 0) close(file);
    mkdirat(fd, "c", 0755);
    const int next = openat(fd, "c", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) {
    fmt::print(stderr, "gen-tree: {}: {}\n", root, std::strerror(errno));
    std::exit(1);
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fmt::print(stderr, "usage: gen-tree ROOT FILES SEED [--copies PERCENT] [--large N]\n");
    return 2;
  }
  const std::string root = argv[1];
  const uint64_t files = std::strtoull(argv[2], nullptr, 10);
  Rng rng{std::strtoull(argv[3], nullptr, 10) * 2654435761u + 1};
  uint64_t copies_percent = 10;
  uint64_t large = files / 2000 + 1;
  uint64_t per_folder = 0;  // 0: 20 to 200
  int64_t fixed_size = -1;
  bool flat = false;
  for (int i = 4; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--flat") == 0) {
      flat = true;
    } else if (std::strcmp(argv[i], "--chain") == 0) {
      make_chain(root, files);
      fmt::print("gen-tree: {} folders of one file under {}\n", files, root);
      return 0;
    } else if (has_value && std::strcmp(argv[i], "--copies") == 0) {
      copies_percent = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && std::strcmp(argv[i], "--large") == 0) {
      large = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && std::strcmp(argv[i], "--per-folder") == 0) {
      per_folder = std::strtoull(argv[++i], nullptr, 10);
    } else if (has_value && std::strcmp(argv[i], "--size") == 0) {
      fixed_size = std::strtoll(argv[++i], nullptr, 10);
    }
  }

  std::vector<std::string> written;
  std::vector<std::vector<char>> originals;  // a pool to copy from
  uint64_t made = 0;
  uint64_t folder = 0;
  while (made < files) {
    // Folders 1 to 5 levels deep, 20 to 200 files each.
    std::string dir = root;
    const uint64_t depth = flat ? 0 : 1 + rng.below(5);
    for (uint64_t d = 0; d < depth; ++d)
      dir += fmt::format("/d{}_{}", d, rng.below(8));
    dir += fmt::format("/f{}", folder++);
    make_dirs(dir);
    const uint64_t count = per_folder > 0 ? per_folder : 20 + rng.below(181);
    for (uint64_t i = 0; i < count && made < files; ++i, ++made) {
      static const char* const kExtensions[] = {"txt", "log", "jpg", "json", "bin"};
      const std::string path = fmt::format("{}/file{}.{}", dir, i, kExtensions[rng.below(5)]);
      if (!originals.empty() && rng.below(100) < copies_percent) {
        write_file(path, originals[rng.below(originals.size())]);
        continue;
      }
      // Mostly small: 100 B to 64 KiB.
      auto data = content(
          rng, fixed_size >= 0 ? static_cast<size_t>(fixed_size) : 100 + rng.below(64 * 1024));
      if (originals.size() < 4096) originals.push_back(data);
      write_file(path, data);
    }
  }

  // The long tail: large files from 1 MiB to 200 MiB, few of them.
  const std::string big = root + "/large";
  make_dirs(big);
  for (uint64_t i = 0; i < large; ++i) {
    const size_t size = (1u << 20) * (1 + rng.below(i % 10 == 0 ? 200 : 20));
    write_file(fmt::format("{}/big{}.iso", big, i), content(rng, size));
  }

  // Equal sizes, equal first 128 KiB, different afterwards.
  const std::string near = root + "/near";
  make_dirs(near);
  for (uint64_t i = 0; i < 8; ++i) {
    auto data = content(rng, 200000);
    write_file(fmt::format("{}/a{}.bin", near, i), data);
    data[150000] ^= 1;
    write_file(fmt::format("{}/b{}.bin", near, i), data);
  }
  fmt::print("gen-tree: {} files under {}\n", made + large + 16, root);
  return 0;
}
