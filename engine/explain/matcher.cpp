/*
 * Finds the knowledge-base entry that explains a scanned item and turns it into a JSON row.
 * ExplanationMatcher normalizes the entries' keys once at construction, and match puts the query
 * through the same helpers, so both sides compare in one form. Incoming JSON passes through
 * read_queries, then explain_rows calls match per query and builds a row or null. Candidates hold
 * pointers into the entry list rather than copies, so results stay valid as long as that list
 * does.
 */
#include "engine/explain/matcher.h"

#include <algorithm>

#include "kit/text.h"

namespace brumlet {
namespace {

// Folds A to Z and compares other bytes as they are. The extension stage needs it because
// extension keys are taken raw from the entry, so "ISO" has to meet the already lower-cased "iso".
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "leftover" items come from another platform's folder layout, so their kind
// is read from the path. No "/" is appended here: ".../Library/Caches" alone
// is data.
std::string leftover_context(std::string_view path) {
  const std::string p = normalize_match_path(path);
  // The order decides for a path that holds several of these folders:
  // "/u/Library/Logs/Library/Caches/x" is "cache", not "logs". The fragments are written in lower
  // case because p already is.
  if (contains(p, "/library/caches/") || contains(p, "/library/httpstorages/") ||
      contains(p, "/library/webkit/")) {
    return "cache";
  }
  if (contains(p, "/library/logs/")) return "logs";
  if (contains(p, "/library/launchagents/") || contains(p, "/library/launchdaemons/")) {
    return "startup";
  }
  return "data";
}

// The extension of the first name as given (not its stem), lower-cased;
// empty when there is none.
std::string first_name_extension(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const std::string& name = names.front();
  const size_t dot = name.rfind('.');
  // The last dot counts, so "backup.Tar.GZ" gives "gz", and "notes." gives nothing. A leading dot
  // counts too: ".bashrc" gives "bashrc".
  if (dot == std::string::npos || dot + 1 == name.size()) return {};
  return lower_full(std::string_view(name).substr(dot + 1));
}

}  // namespace

std::string explain_name_stem(std::string_view name) {
  std::string stem = lower_full(trim_white_space(name));
  for (std::string_view suffix : {".plist", ".savedstate", ".binarycookies", ".desktop", ".lnk"}) {
    // The strict comparison keeps a name that is just a suffix, such as ".desktop", from becoming
    // empty. The break limits the loop to one removal: "a.desktop.plist" loses ".plist" and stays
    // "a.desktop", where a further pass would leave "a".
    if (stem.size() > suffix.size() && std::string_view(stem).ends_with(suffix)) {
      stem.resize(stem.size() - suffix.size());
      break;
    }
  }
  return stem;
}

std::vector<std::string> explain_name_stems(const std::vector<std::string>& names) {
  std::vector<std::string> stems;
  stems.reserve(names.size());
  for (const std::string& name : names) {
    std::string stem = explain_name_stem(name);
    // A blank name has an empty stem, which would otherwise equal an empty key stem in the exact
    // stage.
    if (!stem.empty()) stems.push_back(std::move(stem));
  }
  return stems;
}

// Path keys and query paths both go through here, so the key "/.Tool\Cache/" is found in
// "/h/.tool/cache/".
std::string normalize_match_path(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return lower_full(slashed);
}

bool list_contains(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string source_host(std::string_view link) {
  std::string_view rest = link;
  if (const size_t scheme_end = link.find("://"); scheme_end != std::string_view::npos) {
    rest = link.substr(scheme_end + 3);
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

ExplanationMatcher::ExplanationMatcher(const std::vector<Explanation>& entries) {
  for (const Explanation& entry : entries) {
    // Entries for other platforms are dropped once here, so match never meets them. The rest keep
    // their order, which settles ties.
    if (!list_contains("linux", entry.platforms)) continue;
    Candidate c{&entry, {}, {}, {}};
    // Unlike query stems, empty key stems are kept, but they cannot win because the query side
    // holds none.
    for (const std::string& name : entry.keys.names)
      c.name_stems.push_back(explain_name_stem(name));
    for (const std::string& prefix : entry.keys.prefixes)
      c.prefixes.push_back(lower_full(prefix));
    for (const std::string& path : entry.keys.paths)
      c.paths.push_back(normalize_match_path(path));
    candidates_.push_back(std::move(c));
  }
}

const Explanation* ExplanationMatcher::match(const Query& query) const {
  const std::string context =
      query.context == "leftover" ? leftover_context(query.path) : query.context;
  std::vector<const Candidate*> fitting;
  for (const Candidate& c : candidates_) {
    if (list_contains(context, c.entry->contexts)) fitting.push_back(&c);
  }
  if (fitting.empty()) return nullptr;
  const std::vector<std::string> stems = explain_name_stems(query.names);

  // Entries form the outer loop, so the earliest fitting entry wins whatever the order of the
  // query's names.
  for (const Candidate* c : fitting) {
    for (const std::string& key : c->name_stems) {
      if (list_contains(key, stems)) return c->entry;
    }
  }

  // Strictly longer replaces, so at equal length the earlier entry stays.
  const Explanation* best = nullptr;
  // The length belongs to the key, not to the name. For "pre-lots", the prefix "pre-lo" with 6
  // bytes beats "pre-" with 4.
  size_t best_length = 0;
  for (const Candidate* c : fitting) {
    for (const std::string& prefix : c->prefixes) {
      const bool fits = std::any_of(stems.begin(), stems.end(), [&](const std::string& s) {
        return std::string_view(s).starts_with(prefix);
      });
      if (fits && (best == nullptr || prefix.size() > best_length)) {
        best = c->entry;
        best_length = prefix.size();
      }
    }
  }
  // Leaving here lets the path stage reuse both variables: past this point best is still null and
  // best_length still 0.
  if (best != nullptr) return best;

  if (!query.path.empty()) {
    // The added "/" lets the fragment "/.tool/" match the folder "/h/.tool" itself, while
    // "/h/.toolbox" still does not match.
    const std::string q = normalize_match_path(query.path) + "/";
    for (const Candidate* c : fitting) {
      for (const std::string& fragment : c->paths) {
        if (contains(q, fragment) && (best == nullptr || fragment.size() > best_length)) {
          best = c->entry;
          best_length = fragment.size();
        }
      }
    }
    if (best != nullptr) return best;
  }

  // This stage reads the first name unstemmed, since stemming would drop endings such as ".lnk"
  // that are extensions here. A leftover item never gets this far, as its context is never "file".
  if (context == "file") {
    const std::string extension = first_name_extension(query.names);
    if (extension.empty()) return nullptr;
    for (const Candidate* c : fitting) {
      for (const std::string& key : c->entry->keys.extensions) {
        if (ascii_iequal(key, extension)) return c->entry;
      }
    }
  }
  return nullptr;
}

// The entries are loaded inside the initializer and are never destroyed either, so the pointers
// the matcher holds stay valid until the process ends.
const ExplanationMatcher& explanation_matcher() {
  static const auto* matcher = new ExplanationMatcher(explanation_entries());  // never destroyed
  return *matcher;
}

const Explanation* match_explanation(const Query& query) {
  return explanation_matcher().match(query);
}

// The result points into `entries`, so the caller must keep that list alive and unchanged while
// using it.
const Explanation* explanation_by_id(std::string_view id, const std::vector<Explanation>& entries) {
  for (const Explanation& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const Explanation* explanation_by_id(std::string_view id) {
  return explanation_by_id(id, explanation_entries());
}

ExplanationRow explanation_row(const Explanation& entry) {
  // The values are positional and must follow the field order of ExplanationRow. The members are
  // all strings, so the compiler would not notice two swapped ones.
  return {entry.id,      entry.title,   entry.what,
          entry.remove,  entry.verdict, source_host(entry.source),
          entry.reviewed};
}

ordered_json explanation_row_json(const ExplanationRow& row) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // output.
  ordered_json out = ordered_json::object();
  out["id"] = row.id;
  out["title"] = row.title;
  out["what"] = row.what;
  out["remove"] = row.remove;
  out["verdict"] = row.verdict;
  out["sourceHost"] = row.source_host;
  out["reviewed"] = row.reviewed;
  return out;
}

namespace {

Result<Query> read_query(const ordered_json& value) {
  // The key list doubles as the order for the array form, where ["temp", [], "/q"] fills context,
  // names and path.
  auto reader = RecordReader::open(value, "Query", {"context", "names", "path"}, UnknownKeys::Skip,
                                   /*allow_array=*/true);
  if (!reader) return fail(std::move(reader).error());
  Query query;
  auto context = reader->required("context", read_text);
  if (!context) return fail(std::move(context).error());
  query.context = std::move(*context);
  // Left out means empty; null is a wrong type like any other.
  auto names = reader->or_empty("names", read_text_list);
  if (!names) return fail(std::move(names).error());
  query.names = std::move(*names);
  auto path = reader->or_empty("path", read_text);
  if (!path) return fail(std::move(path).error());
  query.path = std::move(*path);
  return query;
}

}  // namespace

Result<std::vector<Query>> read_queries(const ordered_json& value) {
  return read_list<Query>(value, read_query);
}

ordered_json explain_rows(const std::vector<Query>& queries, const ExplanationMatcher& matcher) {
  ordered_json rows = ordered_json::array();
  for (const Query& query : queries) {
    // A query without a match still adds an element, so the row at index i belongs to the query at
    // index i.
    const Explanation* entry = matcher.match(query);
    rows.push_back(entry != nullptr ? explanation_row_json(explanation_row(*entry))
                                    : ordered_json(nullptr));
  }
  return rows;
}

}  // namespace brumlet
