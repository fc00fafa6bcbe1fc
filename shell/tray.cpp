/*
 * Puts an icon with a menu into the desktop's tray through an indicator library found at run time.
 * Tray::make loads the library, writes the icon to a file the library can read, builds the GTK
 * menu and then publishes a TrayState that the signal handlers and Tray::shown look up. That state
 * is set only once an indicator exists and is never freed, so a null state means there is no tray.
 * Everything here shares it without a lock.
 */
#include "shell/tray.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "kit/error.h"
#include "kit/files.h"
#include "kit/places.h"
#include "shell/trace.h"

namespace brumlet {
namespace {

// The few calls of the indicator library, declared here so the build needs
// only the run-time package.
using IndicatorNew = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject*, int status);
using IndicatorSetMenu = void (*)(GObject*, GtkMenu*);
using IndicatorSetTitle = void (*)(GObject*, const char*);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetTitle set_title = nullptr;
};

std::optional<Indicator> load_indicator() {
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    // The handle is not kept: a library that gets used stays loaded for good, which keeps the
    // function pointers valid.
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) continue;
    Indicator api{
        reinterpret_cast<IndicatorNew>(dlsym(lib, "app_indicator_new")),
        reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status")),
        reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu")),
        reinterpret_cast<IndicatorSetTitle>(dlsym(lib, "app_indicator_set_title")),
    };
    // A library lacking one of the four functions is closed and the next name is tried, so callers
    // never meet a null pointer in the result.
    if (api.create && api.set_status && api.set_menu && api.set_title) return api;
    dlclose(lib);
  }
  return std::nullopt;
}

struct TrayState {
  TraySpec spec;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  bool connected = false;  // a status-notifier host has the icon
  std::string icon_file;
};

// Returns a reference to the pointer, so Tray::make can assign through it.
TrayState*& tray_state() {
  static TrayState* state = nullptr;  // lives as long as the process
  return state;
}

// One fixed place per user, so copies running side by side share the same
// file and a killed run leaves nothing new behind: a "brumlet" folder in
// the runtime folder when there is a usable one, else in the cache folder.
std::optional<std::string> icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, relative or unwritable runtime folder falls through to the cache folder. X_OK
  // matters because creating an entry in a folder needs search permission too.
  if (runtime != nullptr && runtime[0] == '/' && ::access(runtime, W_OK | X_OK) == 0) {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(runtime) + "/brumlet";
  }
  if (auto cache = user_cache_folder()) return *cache + "/brumlet";
  return std::nullopt;
}

// Encodes the raw pixels as PNG and returns the path of the file.
Result<std::string> write_icon(const WindowIcon& icon) {
  const auto folder = icon_folder();
  if (!folder) return fail("no folder for the icon");
  if (auto made = make_private_dirs(*folder); !made)
    return fail(engine_error_display(made.error()));
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Four bytes a pixel, red, green, blue and alpha, with no padding between rows: a 32-pixel-wide
  // icon has rows of 128 bytes. The pixbuf holds its own reference to the bytes, so ours can go at
  // once.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    // The message is copied out before g_clear_error frees it.
    std::string text = error ? error->message : "cannot encode the icon";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  const std::string file = *folder + "/brumlet.png";
  // Replaced whole, so another copy's indicator never reads half a file.
  auto written = replace_file(file, std::string_view(png, size), 0600);
  g_free(png);
  if (!written) return fail(engine_error_display(written.error()));
  return file;
}

void on_item_activated(GtkMenuItem* item, gpointer) {
  // GTK calls this from C code, through which no exception may pass.
  try {
    auto* state = tray_state();
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brumlet-id"));
#if BRUMLET_TEST_HOOKS
    trace(std::string("tray menu ") + (id != nullptr ? id : "?"));
#endif
    if (state != nullptr && id != nullptr && state->spec.on_menu) state->spec.on_menu(id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brumlet: tray menu: %s\n", e.what());
  } catch (...) {
  }
}

void on_connection_changed(GObject*, gboolean connected, gpointer) {
#if BRUMLET_TEST_HOOKS
  trace(connected ? "tray connected" : "tray disconnected");
#endif
  // The notifier host can come and go while the program runs, so this follows each change.
  if (auto* state = tray_state()) state->connected = connected != FALSE;
}

// The library's fallback when no status-notifier host exists: the X11 tray.
bool x11_tray_exists() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  // With True the atom is only looked up, not created; None means no client has ever named it, so
  // no tray can own it. For screen 0 the name is "_NET_SYSTEM_TRAY_S0".
  const Atom atom = XInternAtom(x, name.c_str(), True);
  return atom != None && XGetSelectionOwner(x, atom) != None;
}

}  // namespace

// A missing library counts as success without a tray; an error is returned only when the library
// is there but the icon, menu or indicator can't be made.
Result<void> Tray::make(TraySpec spec, const std::optional<WindowIcon>& icon) {
  auto api = load_indicator();
  if (!api) {
    std::fprintf(stderr, "brumlet: no indicator library, so no tray\n");
    return {};
  }
  auto state = std::make_unique<TrayState>();
  state->spec = std::move(spec);
  if (icon) {
    auto file = write_icon(*icon);
    if (!file) return fail("cannot make the tray icon: " + file.error());
    state->icon_file = std::move(*file);
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : state->spec.menu) {
    // An entry with an empty id becomes a separator, and gets no handler.
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(entry.text.c_str());
    if (item == nullptr) return fail("cannot make the tray menu");
    if (!entry.id.empty()) {
      // The item owns this copy of the id and frees it with g_free when it is destroyed, so the
      // handler can read it at any time before that.
      g_object_set_data_full(G_OBJECT(item), "brumlet-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // A new widget's reference is floating; sinking it gives the state a reference of its own to the
  // menu.
  state->menu = GTK_WIDGET(g_object_ref_sink(menu));

  GObject* indicator =
      api->create(state->spec.id.c_str(), state->icon_file.c_str(), kCategoryApplicationStatus);
  if (indicator == nullptr) return fail("cannot make the tray icon");
  state->indicator = indicator;
  // Published before the signal is connected, since on_connection_changed drops the news while
  // there is no state. From here on the state is never freed.
  tray_state() = state.release();
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
  api->set_title(indicator, tray_state()->spec.title.c_str());
  api->set_menu(indicator, GTK_MENU(tray_state()->menu));
  api->set_status(indicator, kStatusActive);
  return {};
}

bool Tray::shown() {
  const auto* state = tray_state();
  if (state == nullptr) return false;
  // Either a notifier host has taken the icon or an X11 tray is there for the library to fall back
  // on. The X11 side is asked afresh on each call.
  return state->connected || x11_tray_exists();
}

}  // namespace brumlet
