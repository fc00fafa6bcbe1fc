#include "engine/trash.h"

#include <gio/gio.h>

namespace brumlet {

Result<void> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(file, nullptr, &error) != FALSE;
  g_object_unref(file);
  if (moved) return {};
  std::string message = error != nullptr ? error->message : "the trash refused the move";
  g_clear_error(&error);
  return fail(std::move(message));
}

}  // namespace brumlet
