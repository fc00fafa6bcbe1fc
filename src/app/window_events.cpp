/*
 * Turns tray menu picks and close requests into calls on the Host, and drops the results of its
 * window actions and its emit, so a refused step stops nothing. Both the open and the scan entry
 * go through show_main_window.
 */
#include "src/app/window_events.h"

#include "src/settings.h"

namespace brumlet {

TraySpec tray_spec(Host& host) {
  // The callback holds the host by reference, so the host must outlive the tray made from this
  // spec.
  return TraySpec{
      "main",
      "Brumlet",
      {{"open", "Open Brumlet"}, {"scan", "Scan now"}, {"", ""}, {"quit", "Quit Brumlet"}},
      [&host](std::string_view id) { on_tray_menu_event(host, id); },
  };
}

void on_tray_menu_event(Host& host, std::string_view entry_id) {
  if (entry_id == "open") {
    show_main_window(host);
  } else if (entry_id == "scan") {
    show_main_window(host);
    (void)host.emit(kTrayScanEvent, nullptr);
  } else if (entry_id == "quit") {
    host.exit_app(0);
  }
}

void show_main_window(Host& host) {
  if (!host.has_window(kMainWindow)) return;
  for (auto action : {WindowAction::Show, WindowAction::Unminimise, WindowAction::Focus}) {
    (void)host.window_action(kMainWindow, action);
  }
}

CloseAnswer on_close_requested(Host& host) {
  if (!load_settings().minimise_to_tray) return CloseAnswer::Close;
  // A hidden window without a tray could never be shown again, and a
  // second launch would run a second copy.
  if (!host.tray_shown()) return CloseAnswer::Close;
  (void)host.window_action(kMainWindow, WindowAction::Hide);
  return CloseAnswer::KeepOpen;
}

}  // namespace brumlet
