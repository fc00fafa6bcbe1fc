/*
 * Tests the matcher from its text helpers up to whole JSON rows. Most tests run on a small fixture
 * whose entries are ordered and worded so that a wrong tie, stage order or filter changes the id
 * that wins. The last two use the knowledge base built into the program, so their expected ids
 * depend on its contents. expect_matches runs the query tables for the stage test and for both of
 * those.
 */
#include "engine/explain/matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brumlet {
namespace {

// One input and its exact expected output, shared by the tables for the three text helpers.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(ExplainNameStem, TrimsLowersAndDropsOneKnownSuffix) {
  // The cases also pin the order of the steps. Lower-casing comes before the suffix test, so
  // ".DESKTOP" is removed, and trimming comes before the removal, so the blank in "foo .desktop"
  // survives.
  const TextCase cases[] = {
      {"  Thumbnails \t", "thumbnails"},
      {"org.kde.plasmashell.desktop", "org.kde.plasmashell"},
      {"Org.Gnome.SettingsDaemon.Power.DESKTOP", "org.gnome.settingsdaemon.power"},
      {"com.app.plist", "com.app"},
      {"a.savedState", "a"},
      {"Cookies.binarycookies", "cookies"},
      {"Spotify.lnk", "spotify"},
      {"a.desktop.plist", "a.desktop"},  // one suffix only
      {"a.plist.desktop", "a.plist"},
      {".desktop", ".desktop"},  // not longer than the suffix
      {"x.desktop", "x"},
      {"foo .desktop", "foo "},  // not trimmed again
      {"\u0085\u00A0ÄRGER\u2003", "ärger"},
      {"İstanbul", "i\u0307stanbul"},  // full lower-casing, not the Turkish rule
      {"   ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(explain_name_stem(c.input), c.expected) << c.input;
  // The blank and the empty name vanish rather than leave empty stems, so two of the four names
  // remain, in their order.
  EXPECT_THAT(explain_name_stems({" ", "A.desktop", "", "b"}), testing::ElementsAre("a", "b"));
}

TEST(NormalizeMatchPath, TurnsBackslashesAndLowerCases) {
  // The umlauts show that lower-casing reaches beyond ASCII, and the drive letter shows that a
  // Windows path gets no treatment besides slashes and case.
  const TextCase cases[] = {
      {R"(C:\Users\Bob\AppData\Local)", "c:/users/bob/appdata/local"},
      {"/Home/ÄÖ/Library/Caches", "/home/äö/library/caches"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_match_path(c.input), c.expected) << c.input;
}

TEST(SourceHost, CutsTheHostFromTheText) {
  const TextCase cases[] = {
      {"https://www.example.org/docs/a", "example.org"},
      {"https://wiki.example.org?x=1", "wiki.example.org"},
      {"https://example.org#top", "example.org"},
      {"https://www.", ""},
      {"https://www", "www"},
      {"https://WWW.example.org/", "WWW.example.org"},
      {"https://user@example.org:8443/p", "user@example.org:8443"},
      {"example.org/path", "example.org"},
      {"www.example.org?q", "example.org"},
      {"a://b://c/d", "b:"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_host(c.input), c.expected) << c.input;
}

// Builds a complete entry from the parts that matching looks at. The parameter id is moved from
// first, so the texts below are built from e.id. The platform defaults to "linux", without which
// the matcher would leave the entry out.
Explanation entry(std::string id, std::vector<std::string> contexts, Keys keys,
                  std::vector<std::string> platforms = {"linux"}) {
  Explanation e;
  e.id = std::move(id);
  e.title = "Title of " + e.id;
  e.what = "What " + e.id + " is.";
  e.remove = "Removing " + e.id + ".";
  e.verdict = "check";
  e.platforms = std::move(platforms);
  e.contexts = std::move(contexts);
  e.keys = std::move(keys);
  e.source = "https://www.example.org/" + e.id;
  e.reviewed = "2026-11";
  return e;
}

// This helper and the three after it fill a single list of Keys, so an entry built with one of
// them can win in just the stage that reads that list.
Keys names(std::vector<std::string> list) {
  Keys k;
  k.names = std::move(list);
  return k;
}
Keys prefixes(std::vector<std::string> list) {
  Keys k;
  k.prefixes = std::move(list);
  return k;
}
Keys paths(std::vector<std::string> list) {
  Keys k;
  k.paths = std::move(list);
  return k;
}
Keys extensions(std::vector<std::string> list) {
  Keys k;
  k.extensions = std::move(list);
  return k;
}
// Adds extensions to keys that already hold another list, for an entry that could be tried in two
// stages.
Keys with_extensions(Keys k, std::vector<std::string> list) {
  k.extensions = std::move(list);
  return k;
}

// Entries in the order that decides ties.
const std::vector<Explanation>& fixture() {
  // The order carries meaning: "mac-dup" and "logs-dup" stand before "dup-first", so a matcher
  // that ignored platform or context would return them. The keys of "path-long" and
  // "path-long-too" are both 13 bytes long, which makes a real tie. The list is static because
  // matchers and results point into it.
  static const auto* entries = new std::vector<Explanation>{
      entry("mac-dup", {"cache"}, names({"dup"}), {"macos", "windows"}),
      entry("logs-dup", {"logs"}, names({"dup"})),
      entry("dup-first", {"cache"}, names({"other", "Dup.desktop"})),
      entry("dup-second", {"cache"}, names({"dup"})),
      entry("pre-short", {"cache"}, prefixes({"Pre-"})),
      entry("pre-long", {"cache"}, prefixes({"pre-lo"})),
      entry("pre-long-too", {"cache"}, prefixes({"pre-lx", "PRE-LO"})),
      entry("path-short", {"cache"}, paths({"/.tool/"})),
      entry("path-long", {"cache"}, paths({R"(/.Tool\Cache/)"})),
      entry("path-long-too", {"cache"}, paths({"/h/.tool/cach"})),
      entry("exact-late", {"cache"}, with_extensions(names({"pre-long"}), {"iso"})),
      entry("file-named", {"file"}, names({"README"})),
      entry("file-iso", {"file"}, extensions({"ISO"})),
      entry("file-iso-too", {"file"}, extensions({"iso", "gz"})),
      entry("file-gz", {"file"}, extensions({"gz"})),
      entry("probe-data", {"data"}, names({"probe"})),
      entry("probe-startup", {"startup"}, names({"probe"})),
      entry("probe-logs", {"logs"}, names({"probe"})),
      entry("probe-cache", {"cache"}, names({"probe"})),
  };
  return *entries;
}

// A query with the id that should win. Ids are compared rather than addresses, so the tables also
// work on the built-in entries.
struct MatchCase {
  Query query;
  const char* expected;  // nullptr: no entry
};

// Runs a table of queries against one matcher. The label spells out the whole query, since the
// loop gives no other hint which row failed.
void expect_matches(const ExplanationMatcher& matcher, const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    const Explanation* got = matcher.match(c.query);
    const std::string label =
        c.query.context + " " + testing::PrintToString(c.query.names) + " " + c.query.path;
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << label << " gave " << (got ? got->id : "");
    } else {
      // This assertion leaves the helper, not the calling test: the remaining rows are skipped,
      // but the test goes on after the call.
      ASSERT_NE(got, nullptr) << label;
      EXPECT_EQ(got->id, c.expected) << label;
    }
  }
}

TEST(MatchExplanation, StagesAndTiesOnAFixture) {
  const ExplanationMatcher matcher(fixture());
  // For "pre-lots" the keys "Pre-" (4 bytes), "pre-lo" and "PRE-LO" (6 each) fit, and the second
  // of the equal ones does not replace "pre-long". "Pre-Long" fits the same prefixes, yet goes to
  // "exact-late" because the exact stage runs first. "a.iso" in context "cache" finds nothing
  // although "exact-late" lists "iso", because extensions count for files alone. "a.iso " keeps
  // its blank in the extension and so misses "iso".
  expect_matches(
      matcher, {
                   // Stage 1: the earlier entry wins, other platforms and contexts never count,
                   // and key names are stemmed like query names.
                   {{"cache", {"DUP "}, ""}, "dup-first"},
                   {{"cache", {"nothing", "dup.plist"}, ""}, "dup-first"},
                   {{"logs", {"dup"}, ""}, "logs-dup"},
                   // Stage 1 before stage 2, even for a later entry.
                   {{"cache", {"Pre-Long"}, ""}, "exact-late"},
                   // Stage 2: longest prefix; at equal length the earlier entry stays.
                   {{"cache", {"pre-lots"}, ""}, "pre-long"},
                   {{"cache", {"zzz", "pre-x"}, ""}, "pre-short"},
                   {{"cache", {"pre-"}, ""}, "pre-short"},
                   {{"cache", {"pre"}, ""}, nullptr},
                   // Stage 2 before stage 3.
                   {{"cache", {"pre-x"}, "/h/.tool/cache"}, "pre-short"},
                   // Stage 3: the path with "/" appended; longest fragment; first at equal length.
                   {{"cache", {"cache"}, "/h/.tool/cache"}, "path-long"},
                   {{"cache", {}, R"(D:\H\.TOOL\x)"}, "path-short"},
                   {{"cache", {}, "/h/.tool"}, "path-short"},
                   {{"cache", {}, "/h/.toolbox/"}, nullptr},
                   // Stage 4 only for files: the first name as given, its last extension.
                   {{"file", {"a.Iso"}, ""}, "file-iso"},
                   {{"file", {"backup.Tar.GZ"}, ""}, "file-iso-too"},
                   {{"file", {"Readme"}, ""}, "file-named"},
                   {{"file", {"LICENSE", "b.iso"}, ""}, nullptr},
                   {{"file", {"a.iso "}, ""}, nullptr},
                   {{"file", {"notes."}, ""}, nullptr},
                   {{"file", {}, ""}, nullptr},
                   {{"cache", {"a.iso"}, ""}, nullptr},
                   // Contexts compare exactly.
                   {{"Cache", {"dup"}, ""}, nullptr},
                   {{"app", {"dup"}, ""}, nullptr},
               });
}

TEST(MatchExplanation, LeftoverContextComesFromThePath) {
  // Four fixture entries share the name key "probe" and differ in context, so the winning id tells
  // which context was worked out from the path.
  const ExplanationMatcher matcher(fixture());
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Library/Caches/app", "probe-cache"},
      {"/home/u/Library/Caches", "probe-data"},  // no "/" appended for this test
      {R"(C:\Users\u\Library\HTTPStorages\app)", "probe-cache"},
      {"/home/u/library/webkit/app", "probe-cache"},
      {"/home/u/Library/Logs/app", "probe-logs"},
      {"/u/Library/Logs/Library/Caches/x", "probe-cache"},  // caches is tested first
      {"/home/u/Library/LaunchAgents/a.plist", "probe-startup"},
      {"/Library/LaunchDaemons/a.plist", "probe-startup"},
      {"/home/u/.config/app", "probe-data"},
      {"", "probe-data"},
  };
  for (const auto& [path, expected] : cases) {
    // The query names the context "leftover", which no fixture entry lists, so a match can come
    // about just through the replaced context. An empty path falls through to "data".
    const Explanation* got = matcher.match({"leftover", {"probe"}, path});
    ASSERT_NE(got, nullptr) << path;
    EXPECT_EQ(got->id, expected) << path;
  }
}

TEST(ExplainRows, OneElementPerQueryInCompactOrder) {
  const ExplanationMatcher matcher(fixture());
  EXPECT_EQ(explain_rows({{"temp", {"x"}, ""}, {"logs", {"dup"}, ""}}, matcher).dump(),
            R"([null,{"id":"logs-dup","title":"Title of logs-dup","what":"What logs-dup is.",)"
            R"("remove":"Removing logs-dup.","verdict":"check","sourceHost":"example.org",)"
            R"("reviewed":"2026-11"}])");
  // No queries give an empty array, not null, because the result starts out as an array.
  EXPECT_EQ(explain_rows({}, matcher).dump(), "[]");
}

TEST(ExplanationById, MatchesBytesExactlyOverEveryPlatform) {
  // This entry is for macOS and Windows, so the matcher drops it, but the lookup by id still finds
  // it.
  ASSERT_NE(explanation_by_id("mac-dup", fixture()), nullptr);
  EXPECT_EQ(explanation_by_id("mac-dup", fixture())->id, "mac-dup");
  EXPECT_EQ(explanation_by_id("Mac-Dup", fixture()), nullptr);
  EXPECT_EQ(explanation_by_id("mac-dup ", fixture()), nullptr);
  EXPECT_EQ(explanation_by_id("", fixture()), nullptr);
}

// The argument as JSON text and the complete error expected for it.
struct ReadCase {
  const char* queries;
  const char* error;  // nullptr: reads
};

TEST(ReadQueries, ObjectAndArrayFormsAndTheirErrors) {
  // Covers the accepted shapes: an object with an unknown key, an object with just the required
  // context, and arrays of one, two and three values. The array values fill context, names and
  // path from the front.
  auto ok = parse_strict_json(R"([
    {"context": "cache", "names": ["a", "b"], "path": "/p", "extra": 1},
    {"context": "file"},
    ["startup"],
    ["logs", ["n"]],
    ["temp", [], "/q"]
  ])");
  ASSERT_TRUE(ok.ok());
  auto read = read_queries(*ok);
  ASSERT_TRUE(read.ok()) << read.error();
  // The count is asserted before the elements are indexed, as an index past the end would be
  // undefined behaviour.
  ASSERT_EQ(read->size(), 5u);
  EXPECT_EQ((*read)[0].context, "cache");
  EXPECT_THAT((*read)[0].names, testing::ElementsAre("a", "b"));
  EXPECT_EQ((*read)[0].path, "/p");
  EXPECT_TRUE((*read)[1].names.empty());
  EXPECT_EQ((*read)[1].path, "");
  EXPECT_EQ((*read)[2].context, "startup");
  EXPECT_THAT((*read)[3].names, testing::ElementsAre("n"));
  EXPECT_EQ((*read)[4].path, "/q");

  // Unlike knowledge-base errors, these carry neither position nor key, since read_query passes
  // the reader's text on unchanged. The array form is stricter about extras than the object form:
  // a fourth value is refused, whereas an unknown key is skipped.
  const ReadCase cases[] = {
      {R"({"context": "cache"})", "invalid type: map, expected a sequence"},
      {R"("cache")", "invalid type: string \"cache\", expected a sequence"},
      {R"([{"names": []}])", "missing field `context`"},
      {R"([{"context": 1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"context": null}])", "invalid type: null, expected a string"},
      {R"([{"context": "cache", "names": "a"}])",
       "invalid type: string \"a\", expected a sequence"},
      {R"([{"context": "cache", "names": null}])", "invalid type: null, expected a sequence"},
      {R"([{"context": "cache", "names": ["a", 2]}])",
       "invalid type: integer `2`, expected a string"},
      {R"([{"context": "cache", "path": ["/p"]}])", "invalid type: sequence, expected a string"},
      {R"([[]])", "invalid length 0, expected struct Query with 3 elements"},
      {R"([["cache", [], "/p", 1]])", "invalid length 4, expected fewer elements in array"},
      {R"([[1]])", "invalid type: integer `1`, expected a string"},
      {R"([["cache", "a"]])", "invalid type: string \"a\", expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct Query"},
      // One bad element fails them all.
      {R"([{"context": "cache"}, {"context": "cache", "path": 1}])",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict_json(c.queries);
    // The text itself must parse, so that the failure checked below comes from read_queries and
    // not from the JSON parser.
    ASSERT_TRUE(value.ok()) << c.queries;
    auto read = read_queries(*value);
    ASSERT_FALSE(read.ok()) << c.queries;
    EXPECT_EQ(read.error(), c.error) << c.queries;
  }
}

// The program's own knowledge base.
TEST(MatchExplanation, OnTheBuiltInKnowledgeBase) {
  // The name "thumbnails" is tried under several contexts to show that a known name does not match
  // outside its entry's contexts. The row of blanks leaves no stem and has no path, so each stage
  // comes up empty.
  expect_matches(
      explanation_matcher(),
      {
          {{"cache", {"thumbnails"}, "/home/u/.cache/thumbnails"}, "linux-thumbnails"},
          {{"cache", {"Thumbnails "}, "/home/u/.cache/Thumbnails "}, "linux-thumbnails"},
          {{"leftover", {"thumbnails"}, "/home/u/Library/Caches/thumbnails"}, "linux-thumbnails"},
          {{"startup", {"gnome-keyring-ssh.desktop"}, ""}, "linux-gnome-keyring"},
          {{"Cache", {"thumbnails"}, ""}, nullptr},
          {{"app", {"thumbnails"}, ""}, nullptr},
          {{"data", {"thumbnails"}, ""}, nullptr},
          {{"temp", {"thumbnails"}, ""}, nullptr},
          {{"unknown", {"thumbnails"}, ""}, nullptr},
          {{"cache", {"  "}, ""}, nullptr},
      });
  // The overload without a list searches the built-in entries, and it neither trims nor folds
  // case, unlike name matching.
  const Explanation* thumbnails = explanation_by_id("linux-thumbnails");
  ASSERT_NE(thumbnails, nullptr);
  EXPECT_EQ(thumbnails->title, "Thumbnail cache");
  EXPECT_EQ(explanation_by_id("Linux-Thumbnails"), nullptr);
  EXPECT_EQ(explanation_by_id("linux-thumbnails "), nullptr);

  // Runs the whole way from JSON text over queries to rows, using the array form. The query
  // without a match comes first, so a dropped null would shift the second row and show.
  auto queries =
      parse_strict_json(R"([["cache", ["nothing-like-it"]], ["cache", ["thumbnails"]]])");
  ASSERT_TRUE(queries.ok());
  auto read = read_queries(*queries);
  ASSERT_TRUE(read.ok()) << read.error();
  const ordered_json rows = explain_rows(*read, explanation_matcher());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_null());
  EXPECT_EQ(rows[1]["id"], "linux-thumbnails");
  // The expected host is worked out from the entry's own link, so a changed link in the data does
  // not break this check.
  EXPECT_EQ(rows[1]["sourceHost"], source_host(thumbnails->source));
}

TEST(MatchExplanation, OnTheFullKnowledgeBase) {
  // Needs these entries to be present in the built-in data. For "backup.tar.gz" the extension
  // stage sees just "gz", and "README" and "notes." have no extension to look up.
  expect_matches(explanation_matcher(),
                 {
                     {{"startup", {"org.kde.plasmashell.desktop"}, ""}, "linux-plasmashell"},
                     {{"startup", {"org.gnome.SettingsDaemon.Power.desktop"}, ""},
                      "linux-gnome-settings-daemon"},
                     {{"cache", {"_cacache"}, "/home/u/.npm/_cacache"}, "dev-npm-cache"},
                     {{"cache", {"cache"}, "/home/u/.cargo/registry/cache"}, "dev-cargo-cache"},
                     {{"file", {"Ubuntu.ISO"}, ""}, "file-iso"},
                     {{"file", {"backup.tar.gz"}, ""}, "file-tar-archive"},
                     {{"file", {"README"}, ""}, nullptr},
                     {{"file", {"notes."}, ""}, nullptr},
                     {{"file", {}, ""}, nullptr},
                 });
  ASSERT_NE(explanation_by_id("win-inetcache"), nullptr);
  // The first and last ids pin the file order that settles ties. An entry added at either end of
  // the data means changing them here.
  EXPECT_EQ(explanation_entries().front().id, "file-dmg");
  EXPECT_EQ(explanation_entries().back().id, "dev-pip-cache-windows");
}

}  // namespace
}  // namespace brumlet
