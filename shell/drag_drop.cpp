/*
 * Turns GTK's drag signals on the web view into "enter", "over", "drop" and "leave" events for the
 * page. The static handlers convert the signal data and pass it to a DropTracker, which identifies
 * a drag by its context's address alone. Motion starts a new drag, the arrival of its paths
 * triggers "enter", and a leave is judged later from an idle callback, because a drop may follow
 * it. All of this state belongs to the main thread.
 */
#include "shell/drag_drop.h"

#include <exception>

#include "kit/text.h"

namespace brumlet {
namespace {

// Keeps exceptions from unwinding into GTK's C code; a standard one is logged under the given name
// and the signal goes on.
void guarded(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    g_printerr("brumlet: %s: %s\n", what, e.what());
  } catch (...) {
  }
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) {
  guarded("drag", [&] { static_cast<DropTracker*>(self)->motion(context); });
  return FALSE;  // WebKit's own handler runs too
}

void on_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
             gpointer self) {
  guarded("drag", [&] {
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
      for (gchar** u = list; *u != nullptr; ++u)
        uris.emplace_back(*u);
      g_strfreev(list);
    }
    static_cast<DropTracker*>(self)->data(context, uris);
  });
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) {
  // Held until the next drop, so no later drag can reuse its address while
  // the tracker still ignores it.
  static GdkDragContext* held = nullptr;
  if (held != nullptr) g_object_unref(held);
  held = GDK_DRAG_CONTEXT(g_object_ref(context));
  guarded("drop", [&] { static_cast<DropTracker*>(self)->drop(context); });
  // As for motion, FALSE lets the view's own drop handler run.
  return FALSE;
}

void on_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self) {
  guarded("drag", [&] { static_cast<DropTracker*>(self)->leave(context); });
}

}  // namespace

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
    if (path != nullptr && local) out.push_back(lossy_text(path));
    g_free(path);
    g_free(host);
  }
  return out;
}

// The signals hold a bare pointer to the tracker, so it has to outlive the view's connections.
void DropTracker::attach(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
}

void DropTracker::motion(const void* drag) {
  // A late motion of the dropped drag would otherwise start it again as a new one.
  if (drag == finished_) return;
  if (drag != drag_) {
    drag_ = drag;
    entered_ = dropped_ = false;
    paths_.clear();
  }
  // The paths arrive after the first motion; "enter" waits for them.
  if (entered_) emit("over", false);
}

void DropTracker::data(const void* drag, const std::vector<std::string>& uris) {
  if (drag == finished_) return;
  // Data can come before any motion was seen; this resets the state left by the previous drag.
  if (drag != drag_) motion(drag);
  paths_ = dropped_paths(uris);
  // Data may arrive repeatedly within one drag: the paths are replaced each time, but "enter" is
  // sent once.
  if (!entered_) {
    entered_ = true;
    emit("enter", true);
  }
}

void DropTracker::drop(const void* drag) {
  if (drag != drag_) return;
  dropped_ = true;
  finished_ = drag;
  emit("drop", true);
}

void DropTracker::leave(const void* drag) {
  if (drag != drag_) return;
  // GTK sends a leave just before every drop; only a leave that no drop
  // follows in the same turn of the loop is one.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto& tracker = *static_cast<DropTracker*>(self);
        if (tracker.drag_ != nullptr && !tracker.dropped_ && tracker.entered_) {
          tracker.emit("leave", false);
        }
        // Forgetting the drag makes a return to the view count as new, with its own "enter".
        // finished_ is kept, so signals after a drop stay ignored.
        tracker.drag_ = nullptr;
        tracker.entered_ = tracker.dropped_ = false;
        tracker.paths_.clear();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void DropTracker::emit(std::string_view type, bool with_paths) {
  ordered_json payload{{"type", type}};
  // Without paths the key is absent, not an empty list.
  if (with_paths) payload["paths"] = paths_;
  (void)host_.emit(kDragDropEvent, payload);
}

}  // namespace brumlet
