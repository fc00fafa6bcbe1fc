/*
 * Keeps the running totals of cleans: loads them from lifetime.json, or recounts them from the log
 * when the file does not read, and adds each finished clean. Recount and live record both add
 * through note_clean_time, so they follow the same arithmetic. record_clean_in_lifetime takes its
 * own writers' mutex first and lifetime_lock() second, once to load and once to replace the file;
 * keep that order.
 */
#include "src/lifetime.h"

#include <limits>
#include <vector>

#include "kit/files.h"
#include "kit/places.h"
#include "kit/text.h"
#include "src/log.h"

namespace brumlet {
namespace {

// Six short values; anything larger is not ours and is rebuilt from the log.
constexpr size_t kMaxLifetimeBytes = 1 << 20;

// Compares before adding, because the sum itself would wrap: with a at 615 below the maximum and b
// = 1000, 1000 > 615 gives the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return b > max - a ? max : a + b;
}

Result<std::optional<std::string>> read_optional_text(const ordered_json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(invalid_type_text(v, "a string or null"));
  return std::optional(v.get<std::string>());
}

// The words are views into `line` and live only as long as its text. White space may be several
// bytes long, so it is skipped by the length white_space_at returns.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    if (const size_t ws = white_space_at(line, i); ws > 0) {
      i += ws;
      continue;
    }
    const size_t start = i;
    while (i < line.size() && white_space_at(line, i) == 0)
      ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// An optional "+" and one or more digits that fit in 64 bits.
std::optional<uint64_t> log_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests whether value * 10 + digit still fits. For 18446744073709551615 the last step compares
    // 1844674407370955161 with the same number and passes; a final 6 lowers the bound by one and
    // is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_clean_line(const std::vector<std::string_view>& words) {
  if (words.size() < 3 || words[1] != "INFO" || words[2] != "[clean]") return false;
  const std::string_view stamp = words[0];
  // The size test comes first and makes the fixed indices valid. Only the shape counts; the digits
  // are not checked.
  return stamp.size() == 20 && stamp[4] == '-' && stamp[10] == 'T' && stamp[19] == 'Z';
}

// When a field is repeated the last one counts, and an unreadable number clears an earlier good
// one: "freed=9B freed=xB" leaves `freed` empty, and the line is dropped.
void count_line(Lifetime& totals, std::string_view line) {
  const auto words = words_of(line);
  if (!is_clean_line(words)) return;
  std::optional<std::string_view> mode;
  std::optional<uint64_t> freed;
  std::optional<uint64_t> removed;
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.size() < 5) continue;
    if (w.starts_with("mode=")) {
      mode = w.substr(5);
    } else if (w.size() == 5) {
      continue;
    } else if (w.starts_with("freed=") && w.size() > 6 && w.back() == 'B') {
      // Cuts off the six bytes of "freed=" and the final "B": "freed=1024B" has 11 bytes, so 4 are
      // taken, "1024".
      freed = log_number(w.substr(6, w.size() - 7));
    } else if (w.starts_with("removed=")) {
      removed = log_number(w.substr(8));
    }
  }
  if (!freed || !mode || (*mode != "trash" && *mode != "permanent")) return;
  // A clean that did nothing is not counted. Without a readable removed= the line still counts,
  // even at zero bytes.
  if (*freed == 0 && removed && *removed == 0) return;
  note_clean_time(totals, words[0], *mode == "permanent", *freed);
}

}  // namespace

ordered_json to_json(const Lifetime& l) {
  ordered_json j;
  j["freedBytes"] = l.freed_bytes;
  j["binnedBytes"] = l.binned_bytes;
  j["cleans"] = l.cleans;
  j["since"] = l.since ? ordered_json(*l.since) : ordered_json(nullptr);
  j["last"] = l.last ? ordered_json(*l.last) : ordered_json(nullptr);
  j["fromLog"] = l.from_log;
  return j;
}

Result<Lifetime> read_lifetime(const ordered_json& value) {
  auto reader = RecordReader::open(
      value, "Lifetime", {"freedBytes", "binnedBytes", "cleans", "since", "last", "fromLog"},
      UnknownKeys::Skip, /*allow_array=*/true);
  if (!reader) return fail(reader.error());
  Lifetime l;
  std::string error;
  // A missing key keeps its default; null is a value, and only the two
  // timestamps accept it.
  auto take = [&](std::string_view key, auto read, auto& field) {
    const ordered_json* v = reader->find(key);
    // The first error stops all later fields, so the one reported belongs to the earliest bad
    // field in the order of the calls below.
    if (!error.empty() || v == nullptr) return;
    auto r = read(*v);
    if (r) {
      field = std::move(*r);
    } else {
      error = r.error();
    }
  };
  take("freedBytes", read_u64, l.freed_bytes);
  take("binnedBytes", read_u64, l.binned_bytes);
  take("cleans", read_u64, l.cleans);
  take("since", read_optional_text, l.since);
  take("last", read_optional_text, l.last);
  take("fromLog", read_bool, l.from_log);
  if (!error.empty()) return fail(std::move(error));
  return l;
}

std::optional<std::string> lifetime_path() {
  return data_file("lifetime.json");
}

std::mutex& lifetime_lock() {
  static auto* lock = new std::mutex();  // never destroyed
  return *lock;
}

void note_clean_time(Lifetime& l, std::string_view timestamp, bool permanent, uint64_t bytes) {
  if (permanent) {
    l.freed_bytes = saturating_add(l.freed_bytes, bytes);
  } else {
    l.binned_bytes = saturating_add(l.binned_bytes, bytes);
  }
  l.cleans = saturating_add(l.cleans, 1);
  // `since` is set once and `last` on every call, so they follow the order of calls, not the
  // dates: log lines out of order give a `since` later than `last`.
  if (!l.since) l.since = std::string(timestamp);
  l.last = std::string(timestamp);
}

Lifetime rebuild_from_log_text(std::string_view text) {
  Lifetime totals;
  totals.from_log = true;
  size_t start = 0;
  while (start < text.size()) {
    const size_t feed = text.find('\n', start);
    const size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return right before a line feed belongs to the line ending.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    count_line(totals, line);
    start = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  return totals;
}

// Each step must succeed for the stored record to be used; a missing path, a file too large, bad
// UTF-8, bad JSON or a wrong type all end in the rebuild below.
Lifetime load_lifetime(bool* saved) {
  if (saved != nullptr) *saved = false;
  if (const auto path = lifetime_path()) {
    if (auto text = read_whole_file(*path, kMaxLifetimeBytes); text && is_valid_utf8(*text)) {
      if (auto value = parse_strict_json(*text)) {
        if (auto record = read_lifetime(*value)) return std::move(*record);
      }
    }
  }
  Lifetime rebuilt = rebuild_from_log_text(read_log_text());
  save_lifetime(rebuilt);
  if (saved != nullptr) *saved = true;
  return rebuilt;
}

namespace {

std::string lifetime_text(const Lifetime& l) {
  // By default dump throws on text that is not UTF-8; `replace` writes a replacement character
  // instead.
  return to_json(l).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// Only a rebuild saves this way: what it writes is the log's, so a crash
// before the flush loses nothing the next rebuild cannot find again.
void save_lifetime(const Lifetime& l) {
  const auto path = lifetime_path();
  if (!path) return;
  (void)make_private_dirs(*data_dir());
  (void)replace_file(*path, lifetime_text(l), 0666, Durability::Plain, Links::Follow);
}

void flush_lifetime(const std::string& path) {
  (void)flush_file(path, Links::Follow);
}

void record_clean_in_lifetime(bool permanent, uint64_t freed_bytes) {
  // One record at a time, and the lifetime lock free while the new totals
  // reach the disk: lifetime_stats takes that lock on the main route.
  static auto* writers = new std::mutex();  // never destroyed
  // Held from the load to the commit. Otherwise two cleans could load the same totals and the
  // later commit would lose the earlier clean.
  std::lock_guard one_writer(*writers);
  Lifetime l;
  {
    std::lock_guard lock(lifetime_lock());
    // This may rebuild from the log, so a line already logged for this same clean would be counted
    // there and once more by note_clean_time.
    l = load_lifetime();
  }
  note_clean_time(l, format_utc_timestamp(unix_now_seconds()), permanent, freed_bytes);
  const auto path = lifetime_path();
  if (!path) return;
  (void)make_private_dirs(*data_dir());
  auto prepared =
      prepare_replacement(*path, lifetime_text(l), 0666, Durability::Flushed, Links::Follow);
  // On failure the stored totals stay as they were, without this clean.
  if (!prepared) return;
  // Only the replacement itself needs the lock; the slow write and flush are already done.
  std::lock_guard lock(lifetime_lock());
  (void)prepared->commit();
}

}  // namespace brumlet
