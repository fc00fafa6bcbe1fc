/*
 * Carries out the core's requests to the desktop: page events go to the bridge, window actions to
 * the GTK window, and the rest to the tray, notification, autostart and opener functions. The
 * bridge and the window are handed in after construction; until then events report false and
 * window actions fail. Exit is a stored code plus a queued quit, and the code is read once the
 * loop has ended.
 */
#include "shell/gtk_host.h"

#include "kit/error.h"
#include "shell/bridge.h"
#include "shell/notify.h"
#include "shell/trace.h"
#include "shell/tray.h"
#include "src/autostart.h"
#include "src/opener.h"

namespace brumlet {

bool GtkHost::emit(std::string_view event, const ordered_json& payload) {
  // Loaded once, so the null check and the call use the same pointer.
  Bridge* bridge = bridge_.load();
  return bridge != nullptr && bridge->emit(event, payload);
}

Result<void> GtkHost::set_launch_at_login(bool enabled) {
  auto done = enabled ? enable_launch_at_login() : disable_launch_at_login();
  if (!done) return fail(engine_error_display(done.error()));
  return {};
}

Result<void> GtkHost::open_target(std::string_view target) {
  return open_with_default_handler(target);
}

void GtkHost::notify(std::string_view title, std::string_view body) {
  send_notification(title, body);
}

void GtkHost::exit_app(int code) {
  // Stored before the quit is queued, so the code is in place when the loop ends. With several
  // calls the last stored code wins.
  exit_code_.store(code);
  // Always queued, so a caller on the main thread finishes its own work first.
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

Runtime& GtkHost::runtime() {
  return Runtime::shared();
}

// Has to come before make_tray, which hands on whatever icon is stored at that moment.
void GtkHost::set_main_window(GtkWindow* window, std::optional<WindowIcon> icon) {
  main_ = window;
  icon_ = std::move(icon);
}

bool GtkHost::has_window(std::string_view label) {
  return main_ != nullptr && label == "main";
}

Result<void> GtkHost::window_action(std::string_view label, WindowAction action) {
  // Also covers a window that is not set yet, so main_ is not null in the switch below.
  if (!has_window(label)) return fail("no window " + std::string(label));
#if BRUMLET_TEST_HOOKS
  // Indexed by the action's numeric value, so the names must keep the order of the enum.
  static constexpr const char* kNames[] = {"show", "unminimise", "focus", "hide"};
  trace(std::string("window action ") + kNames[static_cast<int>(action)]);
#endif
  switch (action) {
    case WindowAction::Show:
      gtk_widget_show(GTK_WIDGET(main_));
      break;
    case WindowAction::Unminimise:
      gtk_window_deiconify(main_);
      break;
    case WindowAction::Focus:
      // Passes on the time of the event being handled, which window managers use to decide whether
      // a window may take the focus.
      gtk_window_present_with_time(main_, gtk_get_current_event_time());
      break;
    case WindowAction::Hide:
      gtk_widget_hide(GTK_WIDGET(main_));
      break;
  }
  return {};
}

Result<void> GtkHost::make_tray(TraySpec spec) {
  return Tray::make(std::move(spec), icon_);
}

bool GtkHost::tray_shown() {
  const bool shown = Tray::shown();
#if BRUMLET_TEST_HOOKS
  trace(shown ? "tray shown: yes" : "tray shown: no");
#endif
  return shown;
}

}  // namespace brumlet
