// verify-bench PUBKEY FILE SIG: the updater's signature check of FILE, as an
// install runs it; exit 0 when it holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "src/update/minisign.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: verify-bench PUBKEY FILE SIG\n");
    return 2;
  }
  auto key = brumlet::parse_minisign_public_key(read_all(argv[1]));
  auto sig = brumlet::parse_minisign_signature(read_all(argv[3]));
  if (!key || !sig) {
    std::fprintf(stderr, "%s\n", (!key ? key.error() : sig.error()).c_str());
    return 1;
  }
  const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  auto verified = brumlet::verify_minisign_file(*key, *sig, fd);
  ::close(fd);
  if (!verified) {
    std::fprintf(stderr, "%s\n", verified.error().c_str());
    return 1;
  }
  return 0;
}
