// The answers a command gives before its body runs: an unknown name and
// arguments that do not read. The window, the driver and its engine verbs
// word them alike.
#pragma once

#include <string>
#include <string_view>

namespace brumlet {

// "Command {command} not found".
std::string not_found_text(std::string_view command);

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// The reason for a required argument left out: "command {command} missing
// required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

// The reason for a raw body where arguments were expected.
std::string raw_body_text(std::string_view command, std::string_view key);

}  // namespace brumlet
