// Running totals of all cleans, kept in lifetime.json. When the file is
// missing or unreadable the totals are rebuilt from the log's INFO "[clean]"
// lines and written back at once, so a loss costs one rebuild.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.h"

namespace brumlet {

struct Lifetime {
  uint64_t freed_bytes = 0;
  uint64_t binned_bytes = 0;
  uint64_t cleans = 0;
  std::optional<std::string> since;
  std::optional<std::string> last;
  bool from_log = false;

  bool operator==(const Lifetime&) const = default;
};

ordered_json to_json(const Lifetime& l);

// Missing keys take their defaults, unknown keys are skipped, repeated keys
// refused; the array form holds up to six values in order.
Result<Lifetime> read_lifetime(const ordered_json& value);

std::optional<std::string> lifetime_path();

// Serialises every load and update of lifetime.json. Never destroyed.
std::mutex& lifetime_lock();

// Hold lifetime_lock(). Reads the file, or rebuilds from the log and saves;
// `saved`, when given, says whether it saved, and so whether a flush is due.
Lifetime load_lifetime(bool* saved = nullptr);

// Best effort: through a fresh sibling, then renamed; not flushed. For the
// rebuild, whose totals the log holds anyway.
void save_lifetime(const Lifetime& l);

// Best effort: flushes lifetime.json, at the `path` lifetime_path() gave,
// to the disk. Called without the lock, never on the main route: on a busy
// disk a flush takes seconds, and the lock is one that lifetime_stats takes
// there. The caller reads the path, so a task that flushes reads no
// environment of its own.
void flush_lifetime(const std::string& path);

// Adds one clean; every total stops at the largest u64.
void note_clean_time(Lifetime& l, std::string_view timestamp, bool permanent, uint64_t bytes);

// The totals that the clean lines of a log text add up to.
Lifetime rebuild_from_log_text(std::string_view log_text);

// After a clean that freed bytes or removed items. The new totals reach the
// disk before they replace the file, with the lock free meanwhile; a
// lifetime_stats in that time answers the totals before this clean.
void record_clean_in_lifetime(bool permanent, uint64_t freed_bytes);

}  // namespace brumlet
