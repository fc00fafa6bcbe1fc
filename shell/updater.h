// The updater's module ("plugin:updater|check", "|download_and_install"):
// the core's updater with the build's endpoint and key, and its download
// progress as events on the channel the page names.
#pragma once

#include "shell/bridge.h"
#include "shell/context.h"
#include "src/host.h"

namespace brumlet {

// Both must outlive the module.
ModuleCommands updater_module(const AppContext& context, Host& host);

}  // namespace brumlet
