// The desktop's opener: hands one target (an address, a folder or any other
// text) to xdg-open as its single argument, in a session of its own, and
// does not wait for it. The hosts' open_target calls this.
#pragma once

#include <string_view>

#include "kit/result.h"

namespace brumlet {

// Success once the handler has started; the description of why it could
// not start otherwise.
Result<void> open_with_default_handler(std::string_view target);

}  // namespace brumlet
