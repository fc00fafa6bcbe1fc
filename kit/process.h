// Runs a program found on PATH, without a shell, and collects what it writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kit/error.h"

namespace brumlet {

struct ProcessOutput {
  int exit_code = -1;      // -1 when a signal ended it
  int signal = 0;          // the signal that ended it, or 0
  std::string out;         // standard output, at most the cap
  std::string err;         // standard error, at most the cap
  bool truncated = false;  // a stream went past the cap; the rest was read and dropped
};

// Runs `program` (looked up on PATH) with `arguments` and waits for it. Its
// standard input is an empty pipe already closed at the far end, its signal
// mask empty and SIGPIPE at the default action, whatever the caller has set.
// Both output pipes are read until they close, so neither can fill up and
// stall the program; each keeps at most `output_cap` bytes. An io error when
// it cannot be started or waited for (ENOENT: not found on PATH).
EngineResult<ProcessOutput> run_process(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        size_t output_cap);

}  // namespace brumlet
