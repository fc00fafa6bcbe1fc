// Lines a test build writes to standard error for the window tests and the
// start-up benchmark: "brumlet: WHAT (+S.mmm s)", the time since the process
// started. A release build has none of them.
#pragma once

#include <string_view>

namespace brumlet {

#if BRUMLET_TEST_HOOKS
void trace(std::string_view what);
#endif

}  // namespace brumlet
