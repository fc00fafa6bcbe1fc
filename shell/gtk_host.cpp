#include "shell/gtk_host.h"

#include <gtk/gtk.h>

#include "kit/error.h"
#include "shell/bridge.h"
#include "src/autostart.h"

namespace brumlet {

bool GtkHost::emit(std::string_view event, const ordered_json& payload) {
  Bridge* bridge = bridge_.load();
  return bridge != nullptr && bridge->emit(event, payload);
}

Result<void> GtkHost::set_launch_at_login(bool enabled) {
  auto done = enabled ? enable_launch_at_login() : disable_launch_at_login();
  if (!done) return fail(engine_error_display(done.error()));
  return {};
}

Result<void> GtkHost::open_target(std::string_view) {
  return fail("opening addresses is not available in this build");
}

void GtkHost::notify(std::string_view, std::string_view) {}

void GtkHost::exit_app(int code) {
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

}  // namespace brumlet
