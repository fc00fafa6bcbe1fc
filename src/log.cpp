/*
 * Writes one-line records to a log of two generations and reads them back as one text.
 * append_log_line rotates the file when it has grown too large, then appends the line that
 * format_log_line made, all under one mutex. On the way a message loses its paths and mail
 * addresses and has its line breaks escaped, so each call adds a single line. The lifetime totals
 * are recounted from this text, so the timestamp and level layout must stay readable to that
 * parser.
 */
#include "src/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kit/files.h"
#include "kit/places.h"
#include "kit/text.h"

namespace brumlet {
namespace {

// Rotation keeps each generation near 512 KiB, but one line may be as long
// as the message it carries; past this a generation reads as unreadable.
constexpr size_t kMaxLogBytes = 16 << 20;

std::mutex& log_lock() {
  static auto* lock = new std::mutex();  // never destroyed: detached threads log too
  return *lock;
}

bool leap(uint64_t year) {
  return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
}

bool ends_path_run(std::string_view text, size_t i) {
  const char c = text[i];
  return c == '"' || c == '\'' || c == ')' || white_space_at(text, i) > 0;
}

// Replaces each run that starts at a slash or backslash and goes on to a quote, a closing
// parenthesis or white space: `in "C:\a\b"` becomes `in "<path>"`.
std::string scrub_paths(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t slash = text.find_first_of("/\\", i);
    if (slash == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, slash - i));
    size_t end = slash + 1;
    while (end < text.size() && !ends_path_run(text, end))
      ++end;
    // A slash with nothing after it is no path: "3 / 4" stays as it is.
    if (end == slash + 1) {
      out.push_back(text[slash]);
    } else {
      // "C:" before a path is a drive letter; it goes with the path. The
      // character before the colon may be longer than one byte.
      if (out.size() >= 2 && out.back() == ':') {
        // The size test above leaves at least one byte after this, so `start` cannot wrap. The
        // loop then steps back over UTF-8 continuation bytes to erase the whole character.
        out.pop_back();
        size_t start = out.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80)
          --start;
        out.erase(start);
      }
      out.append("<path>");
    }
    i = end;
  }
  return out;
}

std::string scrub_emails(std::string_view text) {
  std::string out;
  size_t start = 0;
  size_t i = 0;
  while (start < text.size()) {
    // A piece ends just after a white-space character, or at the end.
    size_t word_end = text.size();
    size_t piece_end = text.size();
    for (i = start; i < text.size();) {
      const size_t ws = white_space_at(text, i);
      if (ws > 0) {
        word_end = i;
        piece_end = i + ws;
        break;
      }
      ++i;
    }
    const std::string_view word = text.substr(start, word_end - start);
    if (word.size() >= 6 && word.find('@') != std::string_view::npos &&
        word.find('.') != std::string_view::npos) {
      out.append("<email>");
      out.append(text.substr(word_end, piece_end - word_end));
    } else {
      out.append(text.substr(start, piece_end - start));
    }
    start = piece_end;
  }
  return out;
}

// A generation that is missing, too large or not UTF-8 counts as empty, so the other one can still
// be used.
std::string read_utf8_or_empty(const std::string& path) {
  auto text = read_whole_file(path, kMaxLogBytes);
  if (!text || !is_valid_utf8(*text)) return {};
  return std::move(*text);
}

}  // namespace

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Info:
      break;
  }
  return "INFO";
}

std::optional<std::string> log_path() {
  return data_file("brumlet.log");
}

std::optional<std::string> older_log_path() {
  return data_file("brumlet.log.1");
}

// Takes off whole years, then whole months. 951782400 is day 11016; the years to 2000 use 10957,
// January 31 of the remaining 59, and 28 is less than February's 29, so the result is
// 2000-02-29T00:00:00Z. Years of four digits give the 20 bytes that the lifetime rebuild expects.
std::string format_utc_timestamp(uint64_t s) {
  uint64_t days = s / 86400;
  const uint64_t rest = s % 86400;
  uint64_t year = 1970;
  while (days >= (leap(year) ? 366u : 365u)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const unsigned lengths[12] = {31, leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  while (month < 11 && days >= lengths[month]) {
    days -= lengths[month];
    ++month;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, rest / 3600,
                     (rest % 3600) / 60, rest % 60);
}

uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; the cast would turn a negative count into a huge one.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::string scrub_log_message(std::string_view message) {
  return scrub_emails(scrub_paths(message));
}

// Tabs are kept and a backslash is not escaped itself, so the original text cannot always be
// recovered from the result.
std::string escape_log_text(std::string_view text) {
  const std::string lossy = lossy_text(text);
  std::string out;
  out.reserve(lossy.size());
  for (size_t i = 0; i < lossy.size(); ++i) {
    const auto c = static_cast<unsigned char>(lossy[i]);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out.append(fmt::format("\\u{:04X}", c));
    } else if (c == 0xC2 && i + 1 < lossy.size() &&
               static_cast<unsigned char>(lossy[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(lossy[i + 1]) <= 0x9F) {
      // C1 controls (NEL among them) break lines for some readers.
      out.append(fmt::format("\\u{:04X}", static_cast<unsigned char>(lossy[i + 1])));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Scrubbing must come before escaping: a line feed between "a" and "b" would otherwise read
// `a\nb`, and scrub_paths would take the backslash for the start of a path. Only the message is
// scrubbed, so `area` must not carry private text.
std::string format_log_line(uint64_t unix_seconds, LogLevel level, std::string_view area,
                            std::string_view message) {
  return fmt::format("{} {} [{}] {}\n", format_utc_timestamp(unix_seconds), level_text(level),
                     escape_log_text(area),
                     escape_log_text(scrub_log_message(lossy_text(message))));
}

void append_log_line(LogLevel level, std::string_view area, std::string_view message) {
  const auto path = log_path();
  if (!path) return;
  // Covers the size check, the rename and the write. Without it two threads could both rotate, and
  // the second rename would replace the full older log with a nearly empty one.
  std::lock_guard lock(log_lock());
  (void)make_private_dirs(*data_dir());
  struct stat st {};
  // The size is checked before the write, so a file can pass the limit by its last line. The
  // rename replaces the previous older log.
  if (::stat(path->c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateBytes) {
    (void)::rename(path->c_str(), older_log_path()->c_str());
  }
  const std::string line = format_log_line(unix_now_seconds(), level, area, message);
  // Opened after the rotation, so O_CREAT starts a new file when the old one has just been moved
  // away.
  auto fd = open_regular_file(*path, O_WRONLY | O_APPEND | O_CREAT, Links::Follow, 0666);
  if (!fd) return;
  (void)write_all(fd->get(), line);
}

std::string read_log_text() {
  const auto path = log_path();
  if (!path) return {};
  // The older generation comes first, which keeps the lines in the order they were written; the
  // rebuild takes `since` and `last` from that order.
  return read_utf8_or_empty(*older_log_path()) + read_utf8_or_empty(*path);
}

void clear_log_files() {
  if (const auto path = log_path()) {
    (void)::unlink(older_log_path()->c_str());
    (void)::unlink(path->c_str());
  }
  // append_log_line takes log_lock() itself, and the mutex is not recursive, so this must not be
  // called with the lock held.
  append_log_line(LogLevel::Info, "log", "cleared by the user");
}

}  // namespace brumlet
