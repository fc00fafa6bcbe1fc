#include "engine/hash_threads.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "kit/files.h"

namespace brumlet {

namespace {

constexpr unsigned kMaxHashThreads = 64;

// "0" or "1" from a queue/rotational file; anything else is unknown.
int read_flag(const std::string& path) {
  auto text = read_whole_file(path, 16);
  if (!text.ok() || text->empty()) return -1;
  const char c = (*text)[0];
  return c == '0' ? 0 : c == '1' ? 1 : -1;
}

}  // namespace

unsigned forced_hash_threads() {
  const char* value = std::getenv("BRUMLET_HASH_THREADS");
  if (value == nullptr || *value == '\0') return 0;
  const std::string_view text(value);
  unsigned n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n == 0) return 0;
  return std::min(n, kMaxHashThreads);
}

unsigned hash_threads_for_device(dev_t device) {
  // A partition has no queue of its own: its disk is the folder above it.
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  int rotational = read_flag(base + "/queue/rotational");
  if (rotational < 0) rotational = read_flag(base + "/../queue/rotational");
  if (rotational != 0) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxHashThreads);
}

}  // namespace brumlet
