#include "shell/trace.h"

#if BRUMLET_TEST_HOOKS
#include <chrono>
#include <cstdio>
#endif

namespace brumlet {

#if BRUMLET_TEST_HOOKS
namespace {
// Set when the shell's objects are built, before the first line.
const auto started = std::chrono::steady_clock::now();
}  // namespace

void trace(std::string_view what) {
  const auto since = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // One write a line, so lines from two threads never interleave.
  std::fprintf(stderr, "brumlet: %.*s (+%lld.%03lld s)\n", static_cast<int>(what.size()),
               what.data(), static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  std::fflush(stderr);
}
#endif

}  // namespace brumlet
