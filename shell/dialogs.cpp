/*
 * Shows the native file chooser and a message box for the page's commands, and answers each
 * through its Responder. The opening functions read their JSON leniently, put the Responder into a
 * heap-allocated Pending, connect the response signal and return without waiting. The response
 * handler later sends the answer, deletes the Pending and releases the dialog, so nothing may use
 * either after a response.
 */
#include "shell/dialogs.h"

#include <exception>

#include "kit/json.h"
#include "kit/text.h"

namespace brumlet {
namespace {

// Empty, malformed or non-object input such as "[1]" becomes an empty object, so a dialog still
// opens with its defaults instead of the command failing.
ordered_json parse_args(const std::string& args) {
  if (args.empty()) return ordered_json::object();
  auto parsed = parse_strict_json(args);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return std::move(*parsed);
}

// Only a JSON true counts: a missing key, the string "true" or the number 1 all read as false.
bool flag(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Carries the Responder from the opening call to the signal handler, which owns and deletes it.
struct Pending {
  Responder responder;
  bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  try {
    // Stays null unless the user accepts, so a cancel is answered with null and not as an error.
    ordered_json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      ordered_json paths = ordered_json::array();
      for (GSList* f = files; f != nullptr; f = f->next) {
        // File names are arbitrary bytes, while JSON text must be UTF-8, hence the conversion.
        paths.push_back(lossy_text(static_cast<const char*>(f->data)));
      }
      g_slist_free_full(files, g_free);
      // With `multiple` even a single choice is answered as a list; otherwise the bare path is
      // sent.
      if (pending->multiple) {
        answer = std::move(paths);
      } else if (!paths.empty()) {
        answer = paths[0];
      }
    }
    pending->responder.ok(answer);
  } catch (const std::exception& e) {
    pending->responder.error(e.what());
  } catch (...) {
  }
  delete pending;
  // Drops the reference that creation returned; until now it kept the dialog alive.
  g_object_unref(dialog);
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const std::string& args, Responder responder) {
  const ordered_json all = parse_args(args);
  const auto found = all.find("options");
  const ordered_json options =
      found != all.end() && found->is_object() ? *found : ordered_json::object();
  const bool directory = flag(options, "directory");
  const bool multiple = flag(options, "multiple");
  const std::string title = text(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // The handler asks for file names, which a remote location may not have.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new Pending{std::move(responder), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(GtkWindow* parent, const std::string& args, Responder responder) {
  const ordered_json all = parse_args(args);
  const std::string kind = text(all, "kind");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  const std::string message = text(all, "message");
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message.c_str());
  const std::string title = text(all, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Brumlet" : title.c_str());
  auto* pending = new Pending{std::move(responder), false};
  // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     try {
                       // Closing the box without the button gives another response code and so
                       // answers false.
                       p->responder.ok(response == GTK_RESPONSE_OK);
                     } catch (...) {
                     }
                     delete p;
                     // GTK itself owns a toplevel window, so it is destroyed here rather than
                     // unreferenced like the chooser.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

}  // namespace brumlet
