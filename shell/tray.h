// The tray icon: the indicator library, loaded at run time when it is
// there, with a GTK menu. Without the library there is no tray, which is
// not an error. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "kit/result.h"
#include "shell/context.h"
#include "src/host.h"

namespace brumlet {

class Tray {
 public:
  // Builds the icon and its menu. The icon file goes to the user's one
  // private folder for it, as the library takes a file rather than pixels;
  // it stays there after the program ends.
  static Result<void> make(TraySpec spec, const std::optional<WindowIcon>& icon);

  // Whether a desktop shows the icon now: a status-notifier host took it,
  // or the library fell back to an X11 tray that exists.
  static bool shown();
};

}  // namespace brumlet
