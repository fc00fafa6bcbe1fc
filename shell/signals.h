// A logout (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the
// program as the tray's Quit does, from the main loop; one the program was
// started with ignored stays ignored. Should the loop not take the quit
// within the grace time, or the same signal arrive again, or any after the
// grace, the process ends by the signal's default action, so it can never
// hang.
#pragma once

#include <functional>

namespace brumlet {

constexpr unsigned kSignalGraceSeconds = 5;

// Main thread, once, before the loop runs. `quit` runs on the main loop.
void install_quit_signals(std::function<void()> quit);

}  // namespace brumlet
