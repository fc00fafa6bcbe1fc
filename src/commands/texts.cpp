/*
 * Builds each answer with fmt and passes the arguments through unescaped, so a name is shown as
 * the caller gave it.
 */
#include "src/commands/texts.h"

#include <fmt/format.h>

namespace brumlet {

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

// Takes the key before the command, the reverse of the two reason texts below; all are
// string_views, so swapped arguments still compile.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string raw_body_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected key {} in a JSON object, got a raw body", command, key);
}

}  // namespace brumlet
