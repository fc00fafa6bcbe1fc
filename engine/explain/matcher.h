// Picks at most one knowledge-base entry for each item a scan found. Only the
// entries for this platform ("linux") whose contexts hold the query's context
// are candidates; four stages run in order and the first with a winner
// decides: exact name stem, longest name prefix, longest path fragment, and
// for files the extension. Ties keep the entry that comes first in the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/explain/knowledge_base.h"
#include "kit/json.h"
#include "kit/result.h"

namespace brumlet {

struct Query {
  std::string context;  // a knowledge-base context, or "leftover": worked out from path
  std::vector<std::string> names;
  std::string path;
};

struct ExplanationRow {
  std::string id;
  std::string title;
  std::string what;
  std::string remove;
  std::string verdict;
  std::string source_host;
  std::string reviewed;
};

// Trimmed (Unicode White_Space), fully lower-cased, and with at most one of
// ".plist", ".savedstate", ".binarycookies", ".desktop", ".lnk" removed.
std::string explain_name_stem(std::string_view name);
// The stems of `names` in order, empty ones left out.
std::vector<std::string> explain_name_stems(const std::vector<std::string>& names);
// "\" turned into "/", then fully lower-cased.
std::string normalize_match_path(std::string_view path);
bool list_contains(std::string_view text, const std::vector<std::string>& list);
// The host shown for a source link: cut from the text, never parsed as a URL.
std::string source_host(std::string_view link);

// The matcher over one list of entries, which must outlive it. Lower-cased
// keys are worked out once here rather than for every query.
class ExplanationMatcher {
 public:
  explicit ExplanationMatcher(const std::vector<Explanation>& entries);

  // The winning entry, or nullptr.
  const Explanation* match(const Query& query) const;

 private:
  struct Candidate {
    const Explanation* entry;
    std::vector<std::string> name_stems;
    std::vector<std::string> prefixes;
    std::vector<std::string> paths;
  };
  std::vector<Candidate> candidates_;
};

// On the program's knowledge base; the first use loads it.
const ExplanationMatcher& explanation_matcher();
const Explanation* match_explanation(const Query& query);

// The first entry whose id equals `id` byte for byte, any platform; nullptr
// when none does.
const Explanation* explanation_by_id(std::string_view id, const std::vector<Explanation>& entries);
const Explanation* explanation_by_id(std::string_view id);

ExplanationRow explanation_row(const Explanation& entry);
ordered_json explanation_row_json(const ExplanationRow& row);

// The `queries` argument: an array of Query objects (unknown keys ignored) or
// of arrays of one to three values in field order. The error is the reader's
// description of the first bad element.
Result<std::vector<Query>> read_queries(const ordered_json& value);

// One element per query, in order: the row object or null.
ordered_json explain_rows(const std::vector<Query>& queries, const ExplanationMatcher& matcher);

}  // namespace brumlet
