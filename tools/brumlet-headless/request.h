// One request line: {"cmd": NAME, "args": {...}, "cancelAfterEvents": N,
// "waitIdle": B}. The arguments stay raw JSON text, so the dispatcher reads
// them as the window's calls are read (a repeated key inside them is the
// command's argument error, not the driver's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"

namespace brumlet::headless {

struct Request {
  std::string cmd;
  std::string args;  // raw JSON text; empty when left out
  uint64_t cancel_after_events = 0;
  bool wait_idle = false;
};

Result<Request> parse_request(std::string_view line);

}  // namespace brumlet::headless
