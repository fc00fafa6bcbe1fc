// The explanation knowledge base: the entries compiled into the program from
// explain/entries.json, read once per process with the strict reader. A text
// that does not read is a build fault, so the program stops on it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace brumlet {

struct Keys {
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
  std::vector<std::string> paths;
  std::vector<std::string> extensions;
};

struct Explanation {
  std::string id;
  std::string title;
  std::string what;
  std::string remove;
  std::string verdict;
  std::vector<std::string> platforms;
  std::vector<std::string> contexts;
  Keys keys;
  std::string source;
  std::string reviewed;
};

// Every entry in file order, shared and read-only. The first call reads the
// embedded text; concurrent first callers wait for that one read.
const std::vector<Explanation>& explanation_entries();

// The embedded text itself.
std::string_view explanation_entries_text();

// Reads a knowledge-base text: every entry with exactly its ten keys, Keys
// lists optional. The error names the entry by position.
Result<std::vector<Explanation>> read_explanation_entries(std::string_view text);

// As read_explanation_entries, but a text that does not read ends the
// process with status 101 and the reader's description on standard error.
std::vector<Explanation> read_explanation_entries_or_die(std::string_view text);

}  // namespace brumlet
