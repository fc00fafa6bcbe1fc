// The uninstall preparation's record and steps, and the seam through which
// the session store's local sign-out joins them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kit/json.h"

namespace brumlet {

class Host;

inline constexpr std::string_view kFinishHint =
    "Quit Brumlet, then remove the package with your package manager, or delete the AppImage.";

struct UninstallPreparation {
  std::vector<std::string> restored_startup_items;
  bool settings_removed = true;
  bool signed_out = false;
  std::string finish_hint{kFinishHint};
};

ordered_json to_json(const UninstallPreparation& preparation);

// Signs out on this computer without asking the account service; true when
// afterwards no refresh token can be read from secure storage or the
// fallback file.
using LocalSignOut = std::function<bool()>;

// Wired by setup once the session store exists. Until then the step is
// missing and `signedOut` answers false: nothing was signed out.
void set_local_sign_out(LocalSignOut sign_out);

// Every step in order; none stops the later ones.
UninstallPreparation run_uninstall_preparation(Host& host);

// The data folder exactly: a link there goes as a link, anything but a
// folder stays (false), a folder goes with everything in it, links inside
// removed and never followed. True when there was nothing to remove.
bool remove_data_folder();

}  // namespace brumlet
