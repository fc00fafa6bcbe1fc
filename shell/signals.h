// A logout (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the
// program as the tray's Quit does, from the main loop. Should the loop not
// take the signal within the grace time, or a second one arrive, the
// process ends by the signal's default action, so it can never hang.
#pragma once

#include <functional>

namespace brumlet {

constexpr unsigned kSignalGraceSeconds = 5;

// Main thread, once, before the loop runs. `quit` runs on the main loop.
void install_quit_signals(std::function<void()> quit);

}  // namespace brumlet
