// Hashes one file with the engine's BLAKE3 and prints the digest. With one
// thread (the default) it reads in 1 MiB pieces, as the duplicate finder
// does; with more, large files are hashed a subtree per thread.
//   blake3-bench FILE [THREADS]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/blake3/blake3.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: blake3-bench FILE [THREADS]\n");
    return 2;
  }
  const unsigned threads = argc == 3 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  brumlet::Blake3Digest digest;
  if (brumlet::blake3_file(fd, threads, nullptr, digest) != brumlet::FileHashStatus::Ok) {
    std::perror("read");
    return 1;
  }
  ::close(fd);
  std::printf("%s  %s (%s)\n", brumlet::to_hex(digest).c_str(), argv[1], brumlet::blake3_backend());
  return 0;
}
