// The program's log: brumlet.log in the data directory and one older
// generation, brumlet.log.1. Every entry is one line, with paths and e-mail
// addresses scrubbed from the message; line breaks and other control
// characters in the message and the area are escaped, so no text can plant
// a line of its own (the lifetime rebuild trusts "[clean]" lines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brumlet {

enum class LogLevel { Info = 0, Warn = 1, Error = 2 };

std::string_view level_text(LogLevel level);

std::optional<std::string> log_path();
std::optional<std::string> older_log_path();

inline constexpr uint64_t kLogRotateBytes = 524288;

// YYYY-MM-DDTHH:MM:SSZ, at least four digits of year.
std::string format_utc_timestamp(uint64_t unix_seconds);

// Unix seconds now; 0 before 1970.
uint64_t unix_now_seconds();

// Paths become "<path>" (a drive letter and its colon go with them), then
// words of 6 bytes or more holding "@" and "." become "<email>".
std::string scrub_log_message(std::string_view message);

// Lossy text with CR and LF written as \r and \n, and other control
// characters but TAB as \u00XX.
std::string escape_log_text(std::string_view text);

// "{timestamp} {LEVEL} [{area}] {message}\n" after scrubbing and escaping.
std::string format_log_line(uint64_t unix_seconds, LogLevel level, std::string_view area,
                            std::string_view message);

// Rotates past the size limit and appends one line under the process-wide
// log lock. Never fails and never reports a failure.
void append_log_line(LogLevel level, std::string_view area, std::string_view message);

// The older generation followed by the current log; a missing, unreadable
// or non-UTF-8 file counts as empty.
std::string read_log_text();

// Removes both generations, then writes "cleared by the user".
void clear_log_files();

}  // namespace brumlet
