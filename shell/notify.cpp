/*
 * Sends one Notify call to the desktop's notification service over the session bus, and returns
 * quietly when there is no bus.
 */
#include "shell/notify.h"

#include <gio/gio.h>

#include <string>

namespace brumlet {

void send_notification(std::string_view title, std::string_view body) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // Copied because a string_view need not end in a NUL, which the "s" format relies on.
  const std::string summary(title), text(body);
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // This consumes both builders, and the call below takes over the floating args, so neither needs
  // freeing.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Brumlet", 0u, "", summary.c_str(),
                                 text.c_str(), &actions, &hints, -1);
  // Without a callback no reply is awaited; the call still goes out.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace brumlet
