/*
 * Answers the page's requests to read or clear the log and to add a line to it.
 */
#include "src/commands/bodies.h"
#include "src/log.h"

namespace brumlet {

void read_log(Command& command) {
  command.responder.ok(read_log_text());
}

void clear_log(Command& command) {
  clear_log_files();
  command.responder.ok(nullptr);
}

void log_from_ui(Command& command) {
  const auto& level = command.args.get<std::string>("level");
  const auto& area = command.args.get<std::string>("area");
  const auto& message = command.args.get<std::string>("message");
  // Any level other than "warn" or "error" is logged as Info and not refused, so an unknown level
  // loses no message.
  LogLevel n = LogLevel::Info;
  if (level == "warn") n = LogLevel::Warn;
  if (level == "error") n = LogLevel::Error;
  append_log_line(n, "ui/" + area, message);
  command.responder.ok(nullptr);
}

}  // namespace brumlet
