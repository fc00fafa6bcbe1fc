/*
 * Turns the JSON text embedded in the program into a list of Explanation records and keeps one
 * copy for the process. Control runs from explanation_entries through
 * read_explanation_entries_or_die into read_explanation_entries, which parses the text, requires
 * an array at the root and hands its elements to read_explanation. Errors travel back as text that
 * gains a position or key on the way up, so a null list inside Keys ends as "entry 0: keys: paths:
 * invalid type: null, expected a sequence".
 */
#include "engine/explain/knowledge_base.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kit/json.h"

namespace brumlet {
namespace embedded {
extern const unsigned char explanation_entries_json[];
extern const std::size_t explanation_entries_json_size;
}  // namespace embedded

namespace {

Result<Keys> read_keys(const ordered_json& value) {
  auto reader = RecordReader::open(value, "Keys", {"names", "prefixes", "paths", "extensions"},
                                   UnknownKeys::Refuse);
  if (!reader) return fail(std::move(reader).error());
  Keys keys;
  std::vector<std::string>* lists[] = {&keys.names, &keys.prefixes, &keys.paths, &keys.extensions};
  const std::string_view names[] = {"names", "prefixes", "paths", "extensions"};
  // The two arrays run in parallel, so names[i] must stay the JSON key of lists[i]. A list left
  // out becomes empty, while one that is present with a wrong type, null included, fails the
  // record.
  for (size_t i = 0; i < 4; ++i) {
    auto list = reader->or_empty(names[i], read_text_list);
    if (!list) return fail(fmt::format("{}: {}", names[i], list.error()));
    *lists[i] = std::move(*list);
  }
  return keys;
}

// A bad value's text names its key; a missing key's text already does.
template <class T, class Read>
Result<void> take(const RecordReader& reader, std::string_view key, Read&& read, T& out) {
  auto taken = reader.required_into(key, read, out);
  // A key that holds null counts as present, so its error gets the key in front, as in "verdict:
  // invalid type: null, expected a string".
  if (!taken && reader.find(key) != nullptr) {
    return fail(fmt::format("{}: {}", key, taken.error()));
  }
  return taken;
}

Result<Explanation> read_explanation(const ordered_json& value) {
  auto reader = RecordReader::open(value, "Explanation",
                                   {"id", "title", "what", "remove", "verdict", "platforms",
                                    "contexts", "keys", "source", "reviewed"},
                                   UnknownKeys::Refuse);
  if (!reader) return fail(std::move(reader).error());
  Explanation e;
  BRUMLET_TRY_VOID(take(*reader, "id", read_text, e.id));
  BRUMLET_TRY_VOID(take(*reader, "title", read_text, e.title));
  BRUMLET_TRY_VOID(take(*reader, "what", read_text, e.what));
  BRUMLET_TRY_VOID(take(*reader, "remove", read_text, e.remove));
  BRUMLET_TRY_VOID(take(*reader, "verdict", read_text, e.verdict));
  BRUMLET_TRY_VOID(take(*reader, "platforms", read_text_list, e.platforms));
  BRUMLET_TRY_VOID(take(*reader, "contexts", read_text_list, e.contexts));
  BRUMLET_TRY_VOID(take(*reader, "keys", read_keys, e.keys));
  BRUMLET_TRY_VOID(take(*reader, "source", read_text, e.source));
  BRUMLET_TRY_VOID(take(*reader, "reviewed", read_text, e.reviewed));
  return e;
}

}  // namespace

std::string_view explanation_entries_text() {
  // The length comes from the separate size constant, so the bytes need no terminator. The view
  // points at static data and stays valid for the whole run.
  return {reinterpret_cast<const char*>(embedded::explanation_entries_json),
          embedded::explanation_entries_json_size};
}

Result<std::vector<Explanation>> read_explanation_entries(std::string_view text) {
  auto root = parse_strict_json(text);
  if (!root) return fail(std::move(root).error());
  if (!root->is_array()) return fail(invalid_type_text(*root, "a sequence"));
  std::vector<Explanation> entries;
  entries.reserve(root->size());
  for (const ordered_json& element : *root) {
    auto entry = read_explanation(element);
    // Earlier elements have all been pushed by now, so the size is the zero-based index of the
    // failing one: a bad third element gives "entry 2".
    if (!entry) return fail(fmt::format("entry {}: {}", entries.size(), entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<Explanation> read_explanation_entries_or_die(std::string_view text) {
  auto entries = read_explanation_entries(text);
  if (!entries) {
    const std::string message =
        fmt::format("explain/entries.json is checked by the tests: {}\n", entries.error());
    std::fwrite(message.data(), 1, message.size(), stderr);
    // _Exit runs no exit handlers or destructors and need not flush streams, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*entries);
}

// The matcher keeps pointers into this vector and hands them to its callers, so the vector must
// not be changed or replaced once built.
const std::vector<Explanation>& explanation_entries() {
  // Never destroyed: detached threads may still read it on the way out.
  static const auto* entries =
      new std::vector<Explanation>(read_explanation_entries_or_die(explanation_entries_text()));
  return *entries;
}

}  // namespace brumlet
