/*
 * Works out the user's folders from environment variables, with the home folder as the base when a
 * variable is unset, empty or relative. The configuration folder in turn leads to the program's
 * data folder and to user-dirs.dirs, which is read for the download folder. A missing base passes
 * upward as none, so callers never get a path built on an empty home.
 */
#include "kit/places.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "kit/files.h"
#include "kit/paths.h"

namespace brumlet {
namespace {

// A user-dirs.dirs file is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxUserDirsBytes = 1 << 20;

// A folder variable counts only when it holds an absolute path.
std::optional<std::string> absolute_env(const char* name) {
  auto value = env_value(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return value;
}

std::optional<std::string> below_home(std::string_view name) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return join_path(*home, name);
}

// Stops at the end of the line at the latest, so `i` stays a valid start for substr.
void skip_blanks(std::string_view line, size_t& i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
    ++i;
}

// One XDG_DOWNLOAD_DIR="..." line: none when the line is something else;
// an empty text when it names no download folder.
std::optional<std::string> download_line(std::string_view line, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  size_t i = 0;
  skip_blanks(line, i);
  if (line.substr(i, kKey.size()) != kKey) return std::nullopt;
  i += kKey.size();
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  skip_blanks(line, i);
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  bool closed = false;
  for (; i < line.size(); ++i) {
    // A backslash makes the next byte literal, so an escaped quote doesn't end the value.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value.push_back(line[i]);
    }
  }
  if (!closed) return std::nullopt;
  // With home "/h", "$HOME/Fetched" gives "/h/Fetched". "$HOMEX" is another name and is refused.
  if (std::string_view(value).starts_with("$HOME")) {
    std::string_view rest = std::string_view(value).substr(5);
    // The home folder itself, written "$HOME" or "$HOME/", counts as no download folder.
    if (rest.empty()) return std::string();
    if (rest[0] != '/') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return std::string();
    return join_path(home, rest);
  }
  if (!value.empty() && value[0] == '/') return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  // sysconf answers -1 when it has no fixed limit; the buffer then starts at 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the call is repeated with twice the room. A user
    // without an entry leaves `found` null.
    if (rc != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text is copied out before that goes.
  return std::string(found->pw_dir);
}

std::optional<std::string> user_config_folder() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
  return below_home(".config");
}

std::optional<std::string> user_cache_folder() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return xdg;
  return below_home(".cache");
}

std::optional<std::string> user_data_folder() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  return below_home(".local/share");
}

std::string temporary_folder() {
  return absolute_env("TMPDIR").value_or("/tmp");
}

std::optional<std::string> parse_download_dir(std::string_view user_dirs, std::string_view home) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start < user_dirs.size()) {
    size_t end = user_dirs.find('\n', start);
    if (end == std::string_view::npos) end = user_dirs.size();
    if (auto value = download_line(user_dirs.substr(start, end - start), home)) {
      // The last line that parses wins: a later "$HOME" clears a folder found before, while a line
      // giving none leaves it alone.
      found = value->empty() ? std::nullopt : std::move(value);
    }
    // Without a final newline, `end` is the text's size and this step ends the loop.
    start = end + 1;
  }
  return found;
}

std::optional<std::string> download_folder() {
  const auto home = home_folder();
  const auto config = user_config_folder();
  if (!home || !config) return std::nullopt;
  const auto text = read_whole_file(join_path(*config, "user-dirs.dirs"), kMaxUserDirsBytes);
  if (!text) return std::nullopt;
  return parse_download_dir(*text, *home);
}

std::optional<std::string> cargo_home() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  // Asked only once a home is known: CARGO_HOME alone is not enough.
  if (auto cargo = absolute_env("CARGO_HOME")) return cargo;
  return join_path(*home, ".cargo");
}

std::optional<std::string> data_dir() {
  auto config = user_config_folder();
  if (!config) return std::nullopt;
  return join_path(*config, "Brumlet");
}

std::optional<std::string> data_file(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return join_path(*dir, name);
}

}  // namespace brumlet
