// The desktop's opener: hands one target (an address, a folder or any other
// text) to xdg-open as its single argument, in a session of its own, and
// does not wait for it. The hosts' open_target calls this. Run from an
// AppImage, the children lose the library paths the image set for itself,
// which would otherwise load the image's libraries into the desktop's tools.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace brumlet {

// Success once the handler has started; the description of why it could
// not start otherwise.
Result<void> open_with_default_handler(std::string_view target);

// Starts the program (a path) without arguments, detached as above: the
// process restart.
Result<void> start_detached(const std::string& program);

// The environment a child gets: this process's, less the AppImage's
// library variables when APPIMAGE is set.
std::vector<std::string> child_environment();

}  // namespace brumlet
