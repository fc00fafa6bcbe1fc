// What the tray's menu and the window's close button do. The shell calls
// these on the main thread; they reach the window only through Host.
#pragma once

#include <string_view>

#include "src/host.h"

namespace brumlet {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayScanEvent = "tray-scan-requested";

// The tray: id "main", title "Brumlet", open / scan / separator / quit,
// answered by on_tray_menu_event on this host.
TraySpec tray_spec(Host& host);

void on_tray_menu_event(Host& host, std::string_view entry_id);

// Shows, unminimises and focuses "main"; each step runs even when the one
// before it failed. Nothing when there is no such window.
void show_main_window(Host& host);

enum class CloseAnswer { Close, KeepOpen };

// A close request on "main", with the settings read afresh: with
// minimiseToTray on and a tray to come back from, the window hides and the
// close is refused; otherwise the window closes and the program ends.
CloseAnswer on_close_requested(Host& host);

}  // namespace brumlet
