// The dialog module's commands: the native folder (or file) picker and the
// message box. Both answer when the user closes them. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "src/commands/call.h"

namespace brumlet {

// "open" {options: {directory, multiple, title}}: the chosen path, a list
// of them with `multiple`, or null on cancel.
void open_file_dialog(GtkWindow* parent, const std::string& args, Responder responder);

// "message" {message, title, kind}: true when the user pressed OK.
void show_message_dialog(GtkWindow* parent, const std::string& args, Responder responder);

}  // namespace brumlet
