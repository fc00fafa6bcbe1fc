// The launch-at-login entry: a desktop entry in the user's XDG autostart
// folder that starts the program without arguments. Plain file writing, so
// it lives in the core; the hosts call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace brumlet {

// $XDG_CONFIG_HOME/autostart when that is absolute, else ~/.config/autostart.
std::optional<std::string> autostart_entry_path();

// $APPIMAGE when set and absolute, else the resolved /proc/self/exe.
EngineResult<std::string> program_path();

// The Exec value for a program path: quoted by the desktop-entry rules and
// escaped as a string value. A path with a control character is refused.
EngineResult<std::string> desktop_exec_value(std::string_view program);

EngineResult<std::string> autostart_entry_text(std::string_view program);

// Writes the entry through a sibling, or removes it (a missing one is fine).
// Either way a copy of it that Startup Items switched off goes too, so the
// entry is listed once; a copy that cannot go is left, and does not fail
// the switch.
EngineResult<void> enable_launch_at_login();
EngineResult<void> disable_launch_at_login();

}  // namespace brumlet
