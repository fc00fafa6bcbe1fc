// The shell's modules as the page reaches them ("plugin:MODULE|COMMAND").
// Each returns the commands of one module for Bridge::add_module.
#pragma once

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/window.h"
#include "src/host.h"

namespace brumlet {

ModuleCommands dialog_module(const MainWindow& main);
ModuleCommands opener_module(const AppContext& context, Host& host);
ModuleCommands notification_module();
ModuleCommands process_module(Host& host);
ModuleCommands window_module(const MainWindow& main);

// What restart starts: the AppImage when the program runs as one, else the
// program's own file.
Result<std::string> restart_target();

}  // namespace brumlet
