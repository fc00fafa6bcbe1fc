// The program's own files: the data directory and how they are read and
// written. Whole files go to a sibling that is renamed into place, so a
// reader never sees half a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace brumlet {

// The user's configuration folder joined with "Brumlet"; none without one.
std::optional<std::string> data_dir();

// The data directory joined with `name`; none without a data directory.
std::optional<std::string> data_file(std::string_view name);

// Creates the folder and its missing parents, each 0700.
EngineResult<void> make_private_dirs(const std::string& path);

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// Writes all of `text`, repeating interrupted and short writes.
EngineResult<void> write_all(int fd, std::string_view text);

enum class Durability { Plain, Flushed };

// Writes `text` to `temp_path` (0666 before the umask) and renames it over
// `path`. Flushed: the data reaches the disk before the rename.
EngineResult<void> replace_file(const std::string& path, const std::string& temp_path,
                                std::string_view text, Durability durability = Durability::Plain);

}  // namespace brumlet
