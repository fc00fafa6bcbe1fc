// The window "main" and its web view, made from the configuration. GTK and
// WebKit are used from the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "kit/result.h"
#include "shell/context.h"

namespace brumlet {

struct MainWindow {
  GtkWindow* window;
  WebKitWebView* view;
};

// Registers the page scheme and builds the window and its view without
// showing them. `context` must outlive the window.
Result<MainWindow> create_main_window(const AppContext& context);

// Shows the window and loads the page into it.
void open_main_window(const AppContext& context, const MainWindow& main);

// The title-bar strip: the page asks to move the window from the left
// press it has just seen; the move starts from that press, while the button
// is still down.
Result<void> start_window_drag(const MainWindow& main);
void toggle_maximised(const MainWindow& main);

}  // namespace brumlet
