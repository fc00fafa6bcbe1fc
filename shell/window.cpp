/*
 * Builds the main window with its web view and serves the page to it through a custom URI scheme.
 * Creation sets up the web context and its scheme handler first, then the view, then the handlers
 * that restrict navigation, deny permissions and remember the last left press. Opening loads the
 * page and shows the window. A drag asked for by the page uses that remembered press, which is
 * shared by the whole process. The scheme handler reads page files and the content policy from the
 * application context, which it borrows.
 */
#include "shell/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "shell/trace.h"

namespace brumlet {
namespace {

// A text shorter than the head gives false, since `substr` stops at the end of the text.
bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

#if BRUMLET_TEST_HOOKS
// WebKitWebDriver drives the one window of a test build started with
// BRUMLET_AUTOMATION=1; a release build has no way in.
bool automation_requested() {
  const char* value = std::getenv("BRUMLET_AUTOMATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// The session keeps its own reference to the application info, so the one made here is dropped at
// once. The view arrives as user data and is passed on to the inner handler.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "brumlet");
  webkit_application_info_set_version(info, 0, 1, 27);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session's browsing context is the window's own view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                     // A request for a new browsing context gets the existing view, so no second
                     // one is made.
                     return WEBKIT_WEB_VIEW(v);
                   }),
                   view);
}
#endif

// Every failure reaches WebKit as "not found", with the real reason in the text. WebKit copies the
// error, so it is freed here.
void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers the request without copying the body. WebKit may read the stream after this function
// returns, so the string moves to the heap and is deleted by the bytes object when its last
// reference goes.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes,
                       const std::string& media_type, const std::string& policy) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy travels as a response header, so it is set again for each answer.
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; the response holds the stream, and the stream holds
  // the bytes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Called from C code, which an exception must not pass through, so both handlers below turn one
// into an error answer. Every path has to finish the request, or the load would hang.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  try {
    const char* raw = webkit_uri_scheme_request_get_path(request);
    const std::string path = raw != nullptr ? raw : "";
#if BRUMLET_TEST_HOOKS
    if (path == "/__mounted") {
      trace("page mounted");
      finish_with_bytes(request, "", "text/plain", context.security.content_security_policy);
      return;
    }
#endif
    auto answer = serve_page_request(context.page_files, path);
    if (!answer) {
      finish_with_error(request, answer.error());
      return;
    }
#if BRUMLET_TEST_HOOKS
    trace("page served " + path);
#endif
    finish_with_bytes(request, std::move(answer->bytes), answer->media_type,
                      context.security.content_security_policy);
  } catch (const std::exception& e) {
    finish_with_error(request, e.what());
  } catch (...) {
    finish_with_error(request, "page request failed");
  }
}

// Allocated for the one signal connection that uses it and deleted when that connection goes.
struct PolicyScope {
  std::string origin;  // every frame stays within it
};

// TRUE means the decision was made here; FALSE leaves it to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // This has to come before the cast below: a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // There is only ever the one window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto& scope = *static_cast<const PolicyScope*>(data);
  // The match is a plain prefix comparison, and a missing URI is refused too.
  if (uri == nullptr || !starts_with(uri, scope.origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Nothing is granted, and TRUE keeps WebKit's default handler from running.
  webkit_permission_request_deny(request);
  return TRUE;
}

// Expects four bytes per pixel with no padding between rows: a 32 by 32 icon has rows of 128 bytes
// and 4096 bytes in all. The pixels are copied, so the result does not depend on `icon`
// afterwards. The caller owns the returned reference.
GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The caller owns the returned context. The scheme must be registered before a page is loaded from
// it.
WebKitWebContext* make_web_context(const AppContext& context) {
  WebKitWebContext* web = context.security.ephemeral_storage ? webkit_web_context_new_ephemeral()
                                                             : webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The cast only fits the C signature; the handler reads the context as const. No destroy
  // function is given, because the context is borrowed.
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_page_request,
                                         const_cast<AppContext*>(&context), nullptr);
  return web;
}

// The view's last left press, for a move the page asks for.
struct HeldPress {
  // True from a left press until its release or until a drag has used it.
  bool held = false;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

HeldPress& held_press() {
  static HeldPress press;
  return press;
}

// GDK reports a double click as an extra event type on top of the ordinary presses; it matches
// neither branch and changes nothing.
gboolean on_view_button(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto& press = held_press();
  if (event->type == GDK_BUTTON_PRESS) {
    press = {true, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    press.held = false;
  }
  return FALSE;  // the page sees every press
}

}  // namespace

// Fails when the button was released before the page's request got here. Otherwise it passes on
// the press's own position and time, which the window manager needs to tie the move to that press.
Result<void> start_window_drag(const MainWindow& main) {
  auto& press = held_press();
  if (!press.held) return fail("no left press to move the window from");
  press.held = false;  // the move takes the rest of this press
  gtk_window_begin_move_drag(main.window, GDK_BUTTON_PRIMARY, press.x_root, press.y_root,
                             press.time);
  return {};
}

// Maximising is a request to the window manager, so a second call made at once may still see the
// old state.
void toggle_maximised(const MainWindow& main) {
  if (gtk_window_is_maximized(main.window)) {
    gtk_window_unmaximize(main.window);
  } else {
    gtk_window_maximize(main.window);
  }
}

Result<MainWindow> create_main_window(const AppContext& context) {
  const WindowConfig* config = context.window("main");
  // Checked before any widget is made, so a failure leaves nothing to clean up.
  if (config == nullptr) return fail("the configuration has no window \"main\"");

  // This setting belongs to the whole application, not to this window alone.
  if (config->dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config->title.c_str());
  gtk_window_set_default_size(window, config->size.width, config->size.height);
  GdkGeometry hints{};
  hints.min_width = config->min_size.width;
  hints.min_height = config->min_size.height;
  // GTK reads only the fields that the mask names, so without a maximum size the zeros in
  // `max_width` and `max_height` are ignored.
  int hint_mask = GDK_HINT_MIN_SIZE;
  if (config->max_size) {
    hints.max_width = config->max_size->width;
    hints.max_height = config->max_size->height;
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(hint_mask));
  gtk_window_set_resizable(window, config->resizable);
  if (config->centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (context.default_window_icon) {
    GdkPixbuf* icon = icon_pixbuf(*context.default_window_icon);
    // The window takes its own reference, so ours is dropped next.
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  if (config->transparent) {
    // Without an RGBA visual (no compositing) the page's own background shows.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)));
    if (visual != nullptr) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    // Stops GTK from painting the theme's background behind the page. The view has a background of
    // its own, cleared further down.
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);

  WebKitWebContext* web = make_web_context(context);
  // Stays FALSE in a build without test hooks, so the view is made by the same call either way.
  gboolean automated = FALSE;
#if BRUMLET_TEST_HOOKS
  automated = automation_requested() ? TRUE : FALSE;
  // Has to happen before the view is made, as the view is created under automation control.
  if (automated) webkit_web_context_set_automation_allowed(web, TRUE);
#endif
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context, the content manager and the automation flag can be set only at construction,
  // hence `g_object_new` with all of them together.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings",
                                            settings, "user-content-manager", content,
                                            "is-controlled-by-automation", automated, nullptr));
#if BRUMLET_TEST_HOOKS
  if (automated) {
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), view);
  }
#endif
  // The view now holds its own references to these three.
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(web);
  if (config->transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  // With a development server set, navigation is held to that address in place of the built-in
  // origin.
  const std::string origin = context.front_end.dev_server_url.value_or(std::string(kAppOrigin));
  auto* scope = new PolicyScope{origin};
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), scope,
      [](gpointer p, GClosure*) { delete static_cast<PolicyScope*>(p); }, GConnectFlags(0));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // Drops onto the view are WebKit's default; a dropped file cannot become a
  // navigation, the policy above refuses it.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button), nullptr);

  // The window takes over the view's floating reference, so the view must not be released
  // separately.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
#if BRUMLET_TEST_HOOKS
  g_signal_connect(window, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     trace("window mapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "unmap-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     trace("window unmapped");
                     return FALSE;
                   }),
                   nullptr);
#endif
  return MainWindow{window, view};
}

// Call it with the context that `create_main_window` succeeded with: that success is what
// guarantees that `config` is not null here. A development server's address is loaded as it
// stands, while the built-in origin gets the configured page appended.
void open_main_window(const AppContext& context, const MainWindow& main) {
  const WindowConfig* config = context.window("main");
  const std::string url = context.front_end.dev_server_url ? *context.front_end.dev_server_url
                                                           : std::string(kAppOrigin) + config->page;
  webkit_web_view_load_uri(main.view, url.c_str());
#if BRUMLET_TEST_HOOKS
  trace("window opened");
#endif
  gtk_widget_show_all(GTK_WIDGET(main.window));
  gtk_window_present(main.window);
}

}  // namespace brumlet
