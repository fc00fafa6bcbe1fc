// Hashes one file with the engine's BLAKE3 on one thread, reading it in
// 1 MiB pieces as the duplicate finder does, and prints the digest.
//   blake3-bench FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "engine/blake3/blake3.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: blake3-bench FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> buffer(1 << 20);
  brumlet::Blake3 hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::printf("%s  %s (%s)\n", brumlet::to_hex(hasher.finalize()).c_str(), argv[1],
              brumlet::blake3_backend());
  return 0;
}
