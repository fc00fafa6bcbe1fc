// Where the user's folders and the program's data folder are. Every answer is
// read from the environment at the call, never cached: tests and the window
// change HOME and XDG_* while the process runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brumlet {

// HOME when set and not empty; else the password database's home of the
// current user id when not empty; else none.
std::optional<std::string> home_folder();

// XDG_CONFIG_HOME when it is an absolute path, else the home folder's
// ".config"; none without either.
std::optional<std::string> user_config_folder();

// XDG_CACHE_HOME when it is an absolute path, else the home folder's
// ".cache"; none without either.
std::optional<std::string> user_cache_folder();

// XDG_DATA_HOME when it is an absolute path, else the home folder's
// ".local/share"; none without either.
std::optional<std::string> user_data_folder();

// TMPDIR counts only as an absolute path: a relative one would make the
// working directory a folder that a clean may empty. Else "/tmp".
std::string temporary_folder();

// The download folder that user-dirs.dirs in the configuration folder names;
// none without a home folder, the file or the key. No fixed-name fallback.
std::optional<std::string> download_folder();

// The download folder named by a user-dirs.dirs text, for the given home.
std::optional<std::string> parse_download_dir(std::string_view user_dirs, std::string_view home);

// CARGO_HOME when it is an absolute path, else the home folder's ".cargo";
// none without a home folder.
std::optional<std::string> cargo_home();

// The user's configuration folder joined with "Brumlet"; none without one.
std::optional<std::string> data_dir();

// The data directory joined with `name`; none without a data directory.
std::optional<std::string> data_file(std::string_view name);

}  // namespace brumlet
