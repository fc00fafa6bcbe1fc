// Guards the knowledge base file itself: its byte layout, the shape of every
// entry, the fixed ids and Linux rows, and the totals that the page and the
// matcher rely on. The reader's own error handling is tested elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.h"

namespace brumlet {
namespace {

// Opens in binary mode so the bytes arrive as stored, which the layout test needs for its exact
// comparison. A file that can't be opened records a failure and yields an empty string, so the
// calling test carries on.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reports a parse failure with the path and the parser's message, then returns an empty array, so
// callers can still loop over the result. The macro is EXPECT because ASSERT can't be used in a
// function that returns a value.
ordered_json parse_file(const std::string& path) {
  auto parsed = parse_strict_json(read_whole_file(path));
  EXPECT_TRUE(parsed.ok()) << path << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? std::move(*parsed) : ordered_json::array();
}

std::string testdata(std::string_view name) {
  return std::string(BRUMLET_EXPLAIN_TESTDATA) + "/" + std::string(name);
}

// Read once, on first use, and shared by reference, so no test depends on another having run
// first.
const std::string& entries_bytes() {
  static const std::string bytes = read_whole_file(BRUMLET_EXPLAIN_ENTRIES);
  return bytes;
}

// Parsed once and kept for the whole run. As each call returns the same object, begin() and end()
// taken from separate calls form a valid range.
const ordered_json& entries() {
  static const ordered_json value = parse_file(BRUMLET_EXPLAIN_ENTRIES);
  return value;
}

bool contains(const ordered_json& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const ordered_json& v) { return v.is_string() && v == text; });
}

// Returns the keys in file order, so comparing the result with a fixed list checks the order as
// well as the names.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items())
    out.push_back(item.key());
  return out;
}

// Compared as an ordered list: a missing, extra or moved field in an entry fails the shape test.
const std::vector<std::string> kFields = {"id",        "title",    "what", "remove", "verdict",
                                          "platforms", "contexts", "keys", "source", "reviewed"};
const std::vector<std::string> kKeyLists = {"names", "prefixes", "paths", "extensions"};

TEST(KnowledgeBaseFile, IsAsciiInTheOneBlankLayoutWithNoFinalLineEnd) {
  const std::string& bytes = entries_bytes();
  ASSERT_FALSE(bytes.empty());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as below 0x80.
    ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80) << "non-ASCII byte at offset " << i;
  }
  EXPECT_EQ(bytes.back(), ']');
  ASSERT_TRUE(entries().is_array());
  // The strict parse keeps key order, so this also pins the field order.
  EXPECT_EQ(entries().dump(1), bytes);
}

TEST(KnowledgeBaseFile, EveryEntryHasTheTenFieldsWithTheirTypes) {
  for (const auto& e : entries()) {
    ASSERT_TRUE(e.is_object());
    const std::string id = e.value("id", std::string("?"));
    // Fatal, since the checks below index a const object, which must already hold the key.
    ASSERT_EQ(keys_of(e), kFields) << id;
    for (const char* field : {"id", "title", "what", "remove", "verdict", "source", "reviewed"}) {
      EXPECT_TRUE(e[field].is_string()) << id << " " << field;
    }
    for (const char* field : {"platforms", "contexts"}) {
      ASSERT_TRUE(e[field].is_array()) << id << " " << field;
      // Platforms and contexts need at least one value each, while a list under "keys" may be
      // empty as long as its members are not.
      EXPECT_FALSE(e[field].empty()) << id << " " << field;
      for (const auto& v : e[field])
        EXPECT_TRUE(v.is_string()) << id << " " << field;
    }
    const ordered_json& keys = e["keys"];
    ASSERT_TRUE(keys.is_object()) << id;
    ASSERT_EQ(keys_of(keys), kKeyLists) << id;
    for (const auto& list : keys.items()) {
      ASSERT_TRUE(list.value().is_array()) << id << " " << list.key();
      for (const auto& v : list.value()) {
        ASSERT_TRUE(v.is_string()) << id << " " << list.key();
        EXPECT_FALSE(v.get<std::string>().empty()) << id << " has an empty " << list.key();
      }
    }
  }
}

TEST(KnowledgeBaseFile, IdsAreTheFixedListInFileOrder) {
  std::istringstream lines(read_whole_file(testdata("expected-ids.txt")));
  std::vector<std::string> expected;
  for (std::string line; std::getline(lines, line);)
    expected.push_back(line);
  // Without this count, two files that both failed to open would give two empty lists, and the
  // comparison below would pass.
  ASSERT_EQ(expected.size(), 311u);

  std::vector<std::string> actual;
  for (const auto& e : entries())
    actual.push_back(e.value("id", std::string()));
  EXPECT_EQ(actual, expected);
  // The set drops repeats, so the sizes agree only if no id occurs twice. This also catches a
  // repeat that the expected list shares.
  EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()).size(), actual.size());
}

TEST(KnowledgeBaseFile, IdsAreLowerCaseWordsAfterTheirGroup) {
  // The closing hyphen keeps the groups apart: "mac-" does not match an id that starts with
  // "mac2-" or "macsys-".
  const std::vector<std::string> groups = {"file-",   "linux-", "mac-", "mac2-",
                                           "macsys-", "win-",   "dev-"};
  for (const auto& e : entries()) {
    const std::string id = e["id"].get<std::string>();
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << id;
    const bool grouped = std::any_of(groups.begin(), groups.end(), [&](const std::string& g) {
      // The strict size test refuses an id that is only its group, such as "dev-".
      return id.size() > g.size() && id.compare(0, g.size(), g) == 0;
    });
    EXPECT_TRUE(grouped) << id;
  }
}

TEST(KnowledgeBaseFile, LinuxEntriesMatchTheirTable) {
  const ordered_json expected = parse_file(testdata("expected-linux-entries.json"));
  ASSERT_EQ(expected.size(), 77u);

  ordered_json actual = ordered_json::array();
  for (const auto& e : entries()) {
    // Entries shared with other platforms count too: 60 for Linux only, 16 for all three and 1
    // with macOS make the 77 rows.
    if (!contains(e["platforms"], "linux")) continue;
    // Only these five fields are compared, so rewording a title or text leaves the table valid.
    // Rows must follow the order of the entries in the file.
    actual.push_back({{"id", e["id"]},
                      {"verdict", e["verdict"]},
                      {"contexts", e["contexts"]},
                      {"platforms", e["platforms"]},
                      {"keys", e["keys"]}});
  }
  // Fatal because the loop below uses one index for both arrays.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "row " << i;
  }
}

TEST(KnowledgeBaseFile, TwoEntriesAreWordForWord) {
  const ordered_json expected = parse_file(testdata("expected-verbatim-entries.json"));
  ASSERT_EQ(expected.size(), 2u);
  for (const auto& want : expected) {
    auto it = std::find_if(entries().begin(), entries().end(),
                           [&](const ordered_json& e) { return e["id"] == want["id"]; });
    ASSERT_NE(it, entries().end()) << want["id"];
    ordered_json got = *it;
    // The expected entries carry no "source", so it is taken out of a copy; the shared entries
    // stay as they were parsed.
    got.erase("source");
    EXPECT_EQ(got, want);
  }
}

// Tallies every value under a labelled key, then compares the tallies with a fixed table. Adding
// or changing an entry usually moves several rows at once, and they must still add up: the four
// verdicts give 140 + 79 + 49 + 43 = 311.
TEST(KnowledgeBaseFile, TotalsOverAllEntries) {
  std::map<std::string, int> counts;
  for (const auto& e : entries()) {
    counts["verdict " + e["verdict"].get<std::string>()]++;
    std::vector<std::string> platforms;
    for (const auto& p : e["platforms"]) {
      counts["platform " + p.get<std::string>()]++;
      platforms.push_back(p.get<std::string>());
    }
    // Sorted so that the order within an entry does not matter: windows, macos and macos, windows
    // both count as "only macos windows".
    std::sort(platforms.begin(), platforms.end());
    std::string combination = "only";
    for (const auto& p : platforms)
      combination += " " + p;
    counts[combination]++;
    for (const auto& c : e["contexts"])
      counts["context " + c.get<std::string>()]++;
    counts["with " + std::to_string(e["contexts"].size()) + " contexts"]++;
  }
  const std::pair<const char*, int> expected[] = {
      {"verdict check", 140},    {"verdict safe-rebuilds", 79},
      {"verdict safe", 49},      {"verdict keep", 43},
      {"platform macos", 189},   {"platform windows", 81},
      {"platform linux", 77},    {"context cache", 111},
      {"context startup", 65},   {"context app", 49},
      {"context file", 35},      {"context data", 31},
      {"context logs", 17},      {"context temp", 5},
      {"only macos", 169},       {"only windows", 62},
      {"only linux", 60},        {"only linux macos windows", 16},
      {"only macos windows", 3}, {"only linux macos", 1},
      {"with 1 contexts", 310},  {"with 3 contexts", 1},
  };
  int checked = 0;
  for (const auto& [label, count] : expected) {
    // Indexing adds a missing label with a count of zero, so an expected label the file never uses
    // fails here.
    EXPECT_EQ(counts[label], count) << label;
    ++checked;
  }
  EXPECT_EQ(entries().size(), 311u);
  // After the loop the map holds all 22 expected labels, so a larger size means the file has a
  // value that no row names.
  EXPECT_EQ(counts.size(), static_cast<size_t>(checked)) << "a value outside the expected sets";

  // The totals allow one entry with several contexts, so the first match is that entry.
  const auto multi = std::find_if(entries().begin(), entries().end(),
                                  [](const ordered_json& e) { return e["contexts"].size() > 1; });
  ASSERT_NE(multi, entries().end());
  EXPECT_EQ((*multi)["contexts"], ordered_json({"cache", "data", "logs"}));
  EXPECT_FALSE(contains((*multi)["platforms"], "linux"));
}

TEST(KnowledgeBaseFile, ValuesComeFromTheirSets) {
  const std::set<std::string> verdicts = {"check", "safe-rebuilds", "safe", "keep"};
  const std::set<std::string> platforms = {"macos", "windows", "linux"};
  const std::set<std::string> contexts = {"cache", "startup", "app", "file",
                                          "data",  "logs",    "temp"};
  for (const auto& e : entries()) {
    const std::string id = e["id"].get<std::string>();
    EXPECT_TRUE(verdicts.count(e["verdict"].get<std::string>())) << id;
    for (const auto& p : e["platforms"])
      EXPECT_TRUE(platforms.count(p.get<std::string>())) << id;
    for (const auto& c : e["contexts"])
      EXPECT_TRUE(contexts.count(c.get<std::string>())) << id;
    // One value for the whole file: a new review month has to be set in all entries and here
    // together.
    EXPECT_EQ(e["reviewed"], "2026-11") << id;
  }
}

TEST(KnowledgeBaseFile, TextsAndSourcesAreWellFormed) {
  for (const auto& e : entries()) {
    const std::string id = e["id"].get<std::string>();
    const std::string title = e["title"].get<std::string>();
    EXPECT_GE(title.size(), 3u) << id;
    // Sizes are in bytes, which equal characters here because the layout test admits only ASCII.
    EXPECT_LE(title.size(), 36u) << id;
    for (const char* field : {"title", "what", "remove"}) {
      const std::string text = e[field].get<std::string>();
      EXPECT_FALSE(text.empty()) << id << " " << field;
      EXPECT_TRUE(
          std::none_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
          << id << " " << field;
      EXPECT_TRUE(text.front() != ' ' && text.back() != ' ') << id << " " << field;
    }
    const std::string source = e["source"].get<std::string>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(source.rfind("https://", 0), 0u) << id << ": " << source;
    // The prefix alone is 8 characters long, so something must follow it.
    EXPECT_GT(source.size(), 8u) << id;
    // Stricter than the check on the texts: the limit includes 0x20, so a source may not contain a
    // blank either.
    EXPECT_TRUE(
        std::none_of(source.begin(), source.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        << id << ": " << source;
  }
}

TEST(KnowledgeBaseFile, LinuxKeepEntriesEndByAskingToLeaveThemEnabled) {
  for (const auto& e : entries()) {
    if (e["verdict"] != "keep" || !contains(e["platforms"], "linux")) continue;
    const std::string remove = e["remove"].get<std::string>();
    // The blank before "Leave" means other text has to come first; the closing sentence alone does
    // not pass.
    const bool ends_so =
        remove.ends_with(" Leave this enabled.") || remove.ends_with(" Leave these enabled.");
    EXPECT_TRUE(ends_so) << e["id"] << ": " << remove;
  }
}

}  // namespace
}  // namespace brumlet
