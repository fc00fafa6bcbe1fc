/*
 * Checks the strict reader, the variant that ends the process, and the embedded knowledge base.
 * The reader tests start from one valid entry, kEntry, and derive their inputs by swapping a piece
 * of its text through replaced, so a case differs from valid input in one known place. Expected
 * errors are compared as whole strings, which pins the prefixes the reader adds as well as the
 * wording. The last two tests work on the embedded text and the shared list instead.
 */
#include "engine/explain/knowledge_base.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brumlet {
namespace {

// The other tests cut and replace pieces of this text literally, so its spacing, line breaks and
// key order matter to them. A change here has to be carried into the fragments they search for.
const std::string kEntry = R"({
  "id": "linux-demo",
  "title": "Demo cache",
  "what": "What it is.",
  "remove": "What removing does.",
  "verdict": "safe",
  "platforms": ["linux", "macos"],
  "contexts": ["cache"],
  "keys": {"names": ["Demo"], "prefixes": ["demo-"], "paths": ["/.demo/"], "extensions": ["dm"]},
  "source": "https://example.org/demo",
  "reviewed": "2026-11"
})";

// Must equal the keys line of kEntry byte for byte, with the two leading spaces and without the
// trailing comma. The case that removes the whole record adds the comma and line break itself.
const std::string kKeysLine =
    R"(  "keys": {"names": ["Demo"], "prefixes": ["demo-"], "paths": ["/.demo/"], "extensions": ["dm"]})";

// Changes the first occurrence alone. A fragment that is not found fails the test and names
// itself, because the unchanged text would otherwise be read as a valid entry and blur the cause.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReadExplanationEntries, ReadsEveryFieldInOrder) {
  // The first `demo"` in the entry ends the id, so the second entry becomes "linux-two" while its
  // source link keeps its ending. The two ids then show that array order is kept.
  auto entries =
      read_explanation_entries("[" + kEntry + "," + replaced(kEntry, "demo\"", "two\"") + "]");
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  const Explanation& e = (*entries)[0];
  EXPECT_EQ(e.id, "linux-demo");
  EXPECT_EQ(e.title, "Demo cache");
  EXPECT_EQ(e.what, "What it is.");
  EXPECT_EQ(e.remove, "What removing does.");
  EXPECT_EQ(e.verdict, "safe");
  EXPECT_THAT(e.platforms, testing::ElementsAre("linux", "macos"));
  EXPECT_THAT(e.contexts, testing::ElementsAre("cache"));
  EXPECT_THAT(e.keys.names, testing::ElementsAre("Demo"));
  EXPECT_THAT(e.keys.prefixes, testing::ElementsAre("demo-"));
  EXPECT_THAT(e.keys.paths, testing::ElementsAre("/.demo/"));
  EXPECT_THAT(e.keys.extensions, testing::ElementsAre("dm"));
  EXPECT_EQ(e.source, "https://example.org/demo");
  EXPECT_EQ(e.reviewed, "2026-11");
  EXPECT_EQ((*entries)[1].id, "linux-two");
}

TEST(ReadExplanationEntries, KeysListsMayBeLeftOut) {
  // The removed fragment includes the comma and space after the list, so what remains is still
  // valid JSON.
  auto without_prefixes =
      read_explanation_entries("[" + replaced(kEntry, R"("prefixes": ["demo-"], )", "") + "]");
  ASSERT_TRUE(without_prefixes.ok()) << without_prefixes.error();
  EXPECT_TRUE((*without_prefixes)[0].keys.prefixes.empty());
  EXPECT_THAT((*without_prefixes)[0].keys.paths, testing::ElementsAre("/.demo/"));

  auto empty_keys =
      read_explanation_entries("[" + replaced(kEntry, kKeysLine, R"(  "keys": {})") + "]");
  ASSERT_TRUE(empty_keys.ok()) << empty_keys.error();
  const Keys& k = (*empty_keys)[0].keys;
  EXPECT_TRUE(k.names.empty() && k.prefixes.empty() && k.paths.empty() && k.extensions.empty());
}

// One refused text: `what` labels a failing case, and `error` is the complete message expected,
// not a part of it.
struct BadCase {
  const char* what;
  std::string text;
  const char* error;
};

TEST(ReadExplanationEntries, RefusesAnyDeparture) {
  // Left without its closing bracket on purpose: the "later entry" case appends a third element to
  // it, and the end of the test uses it as it stands for a truncated text.
  const std::string two = "[" + kEntry + "," + kEntry;
  // Duplicate keys are reported without "entry 0:", even inside Keys, because the strict parser
  // refuses them before any entry is read. The other errors inside an entry carry its position,
  // and those inside Keys also carry "keys:" and, for a bad list, the list's name.
  const BadCase cases[] = {
      {"missing key",
       "[" +
           replaced(kEntry, R"(,
  "reviewed": "2026-11")",
                    "") +
           "]",
       "entry 0: missing field `reviewed`"},
      {"missing Keys record", "[" + replaced(kEntry, kKeysLine + ",\n", "") + "]",
       "entry 0: missing field `keys`"},
      {"extra key", "[" + replaced(kEntry, R"("reviewed")", R"("notes": "x", "reviewed")") + "]",
       "entry 0: unknown field `notes`, expected one of `id`, `title`, `what`, `remove`, "
       "`verdict`, `platforms`, `contexts`, `keys`, `source`, `reviewed`"},
      {"repeated key", "[" + replaced(kEntry, R"("title")", R"("id": "again", "title")") + "]",
       "duplicate field `id`"},
      {"repeated Keys key",
       "[" + replaced(kEntry, R"("paths": ["/.demo/"])", R"("paths": [], "names": [])") + "]",
       "duplicate field `names`"},
      {"unknown Keys key",
       "[" + replaced(kEntry, R"("extensions")", R"("tags": [], "extensions")") + "]",
       "entry 0: keys: unknown field `tags`, expected one of `names`, `prefixes`, `paths`, "
       "`extensions`"},
      {"number for a text", "[" + replaced(kEntry, R"("Demo cache")", "5") + "]",
       "entry 0: title: invalid type: integer `5`, expected a string"},
      {"text for a list", "[" + replaced(kEntry, R"(["linux", "macos"])", R"("linux")") + "]",
       "entry 0: platforms: invalid type: string \"linux\", expected a sequence"},
      {"number in a list", "[" + replaced(kEntry, R"(["cache"])", "[1]") + "]",
       "entry 0: contexts: invalid type: integer `1`, expected a string"},
      {"Keys not a record",
       "[" +
           replaced(
               kEntry,
               R"({"names": ["Demo"], "prefixes": ["demo-"], "paths": ["/.demo/"], "extensions": ["dm"]})",
               "[]") +
           "]",
       "entry 0: keys: invalid type: sequence, expected struct Keys"},
      {"null Keys list", "[" + replaced(kEntry, R"(["/.demo/"])", "null") + "]",
       "entry 0: keys: paths: invalid type: null, expected a sequence"},
      {"text in a Keys list", "[" + replaced(kEntry, R"(["dm"])", "[true]") + "]",
       "entry 0: keys: extensions: invalid type: boolean `true`, expected a string"},
      {"later entry", two + "," + replaced(kEntry, R"("safe")", "null") + "]",
       "entry 2: verdict: invalid type: null, expected a string"},
      {"entry not a record", "[" + kEntry + ", \"linux-x\"]",
       "entry 1: invalid type: string \"linux-x\", expected struct Explanation"},
      {"not a list", kEntry, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto entries = read_explanation_entries(c.text);
    ASSERT_FALSE(entries.ok()) << c.what;
    EXPECT_EQ(entries.error(), c.error) << c.what;
  }
  // Here just a part of the message is checked, since the rest is the parser's own wording.
  auto truncated = read_explanation_entries(two);
  ASSERT_FALSE(truncated.ok());
  EXPECT_THAT(truncated.error(), testing::HasSubstr("parse error"));
}

TEST(ReadExplanationEntriesOrDie, StopsWithTheReadersDescription) {
  // In this style the child process runs the test binary again from the start up to the death
  // statement, rather than carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string no_reviewed = "[" +
                                  replaced(kEntry, R"(,
  "reviewed": "2026-11")",
                                           "") +
                                  "]";
  // The pattern is anchored at both ends, so standard error must hold this one line and its
  // newline. The dot in the file name is escaped to match literally.
  EXPECT_EXIT(read_explanation_entries_or_die(no_reviewed), testing::ExitedWithCode(101),
              "^explain/entries\\.json is checked by the tests: entry 0: missing field "
              "`reviewed`\n$");
  // A text that reads must come back normally, in the test process itself.
  EXPECT_EQ(read_explanation_entries_or_die("[" + kEntry + "]").size(), 1u);
}

TEST(ExplanationEntries, EmbedsTheSourceFileByteForByte) {
  // Binary mode keeps line endings untranslated, so the comparison is between raw bytes.
  std::ifstream file(BRUMLET_SOURCE_DIR "/engine/explain/entries.json", std::ios::binary);
  ASSERT_TRUE(file.good());
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(explanation_entries_text(), bytes);
}

TEST(ExplanationEntries, LoadsOnceForConcurrentFirstCallers) {
  // Each CTest case is its own process, so these threads race for the load.
  std::vector<const std::vector<Explanation>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element and the vector is never resized meanwhile, so the writes
    // need no lock.
    threads.emplace_back([&seen, i] { seen[i] = &explanation_entries(); });
  }
  // Joining first makes the threads' writes visible to the reads below.
  for (auto& t : threads)
    t.join();
  // Addresses are compared, not contents: a second load would give an equal list at another place.
  for (const auto* list : seen)
    EXPECT_EQ(list, &explanation_entries());
  EXPECT_FALSE(explanation_entries().empty());
}

}  // namespace
}  // namespace brumlet
