#include "engine/hash_threads.h"

#include <sched.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "kit/files.h"
#include "kit/paths.h"

namespace brumlet {

namespace {

constexpr unsigned kMaxHashThreads = 64;

// A count of 1 to 64 (larger ones capped), or 0 when `value` is none.
unsigned parse_count(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  const std::string_view text(value);
  unsigned n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n == 0) return 0;
  return std::min(n, kMaxHashThreads);
}

// "0" or "1" from a queue/rotational file; anything else is unknown.
int read_flag(const std::string& path) {
  auto text = read_whole_file(path, 16);
  if (!text.ok() || text->empty()) return -1;
  const char c = (*text)[0];
  return c == '0' ? 0 : c == '1' ? 1 : -1;
}

int rotational(dev_t device) {
#if BRUMLET_TEST_HOOKS
  // Lets tests take either road on whatever disk they run on.
  if (const char* kind = test_env("BRUMLET_TEST_HASH_DISK")) {
    if (std::string_view(kind) == "rotational") return 1;
    if (std::string_view(kind) == "solid") return 0;
  }
#endif
  // A partition has no queue of its own: its disk is the folder above it.
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const int flag = read_flag(base + "/queue/rotational");
  return flag >= 0 ? flag : read_flag(base + "/../queue/rotational");
}

}  // namespace

unsigned forced_hash_threads() {
  return parse_count(std::getenv("BRUMLET_HASH_THREADS"));
}

unsigned hash_cores() {
#if BRUMLET_TEST_HOOKS
  if (const unsigned n = parse_count(test_env("BRUMLET_TEST_HASH_CORES")); n > 0) return n;
#endif
  // The CPUs this process may run on, which a pinned run has fewer of.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  const unsigned count = n > 0 ? static_cast<unsigned>(n) : std::thread::hardware_concurrency();
  return std::clamp(count, 1u, kMaxHashThreads);
}

bool reads_in_parallel(dev_t device) {
  return rotational(device) == 0;
}

}  // namespace brumlet
