/*
 * Checks the folder search, the reading of process lines and the holding back of targets, mostly
 * with tables of inputs and expected answers. The search runs on temporary trees on disk, because
 * its answer depends on what is a real folder, a link or a file. The root and ps tests change
 * HOME, CARGO_HOME or PATH, or put a small script in the place of ps. Detection and holding back
 * take plain strings, so their cases need neither processes nor files.
 */
#include "engine/dev_caches.h"

#include <gtest/gtest.h>

#include "testing/fake_program.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using testing::FakeProgram;
using testing::ScopedEnv;
using testing::Symlink;
using testing::TempTree;

// Joins the display names with commas, in the set's own order, so a case can state its expected
// tools as one string. An empty set gives "".
std::string show(const DevToolSet& set) {
  std::string out;
  for (DevTool t : set.tools())
    out += (out.empty() ? "" : ",") + std::string(dev_tool_display_name(t));
  return out;
}

TEST(DevCacheRoots, CargoHomeCountsOnlyAsAnAbsolutePath) {
  struct Case {
    std::optional<std::string> cargo_home;
    std::string expected;
  };
  // An unset, an empty and a relative CARGO_HOME must all fall back to the ".cargo" folder under
  // HOME; only "/opt/cargo" is taken as given.
  const Case cases[] = {
      {std::nullopt, "/h/.cargo"},
      {"/opt/cargo", "/opt/cargo"},
      {"", "/h/.cargo"},
      {"registry", "/h/.cargo"},  // relative: would list the working directory
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("HOME", "/h").set("CARGO_HOME", c.cargo_home);
    const auto roots = dev_cache_roots();
    ASSERT_TRUE(roots.has_value());
    EXPECT_EQ(roots->home, "/h");
    EXPECT_EQ(roots->cargo_home, c.expected) << c.cargo_home.value_or("(unset)");
  }
}

TEST(DevCacheRoots, NoneWithoutAHomeFolder) {
  // HOME unset and HOME empty must both count as no home. The identity without a password entry
  // matters, since the user database could otherwise supply a home folder.
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env;
    env.set("HOME", home);
    auto answer =
        testing::run_unprivileged([] { return std::string(dev_cache_roots() ? "roots" : "none"); },
                                  testing::Identity::NoPasswordEntry);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "none");
  }
}

TEST(ScanDevCaches, FindsOnlyRealFoldersInTheFixedOrder) {
  TempTree tree{{"h/.gradle/caches/8.5/transforms/a", 1},
                {"h/.gradle/caches/7.6.1/transforms", Dir{}},
                {"h/.gradle/caches/9.0", Dir{}},  // a version without transforms
                {"h/.gradle/caches/8.x", Dir{}},
                {"h/.gradle/caches/8.", Dir{}},
                {"h/.gradle/caches/.8", Dir{}},
                {"h/.gradle/caches/build-cache-1", Dir{}},
                {"h/.gradle/caches/jars-9", Dir{}},
                {"h/.gradle/caches/modules-2", Dir{}},
                {"h/.gradle/caches/transforms-3", Dir{}},
                {"h/.gradle/caches/transforms-", Dir{}},
                {"h/.gradle/caches/transforms-4", Symlink{"transforms-3"}},
                {"h/.gradle/caches/notes", Dir{}},
                {"elsewhere/_cacache", Dir{}},
                {"h/.npm/_cacache", Symlink{"../../elsewhere/_cacache"}},
                {"cargo/registry/cache", Dir{}},
                {"cargo/registry/src", Content{"a file"}},
                {"cargo/git/checkouts", Dir{}},
                {"h/.cargo/registry/cache", Dir{}}};
  // The Cargo root lies outside "h", so the real "h/.cargo/registry/cache" must not turn up: the
  // scan goes by cargo_home, not by the home folder.
  const DevCacheRoots roots{tree.path("h"), tree.path("cargo")};
  const std::string caches = tree.path("h/.gradle/caches/");
  // What is missing matters as much as what is listed. "8.x", "8." and ".8" are not versions,
  // "transforms-4" and the npm cache are links, and "registry/src" is a file. "7.6.1" stands
  // before "8.5" because the subfolders are sorted, and npm would come between Gradle and Cargo.
  const std::vector<DevCacheItem> expected = {
      {caches + "7.6.1/transforms", "Gradle 7.6.1: generated transforms", DevTool::Gradle},
      {caches + "8.5/transforms", "Gradle 8.5: generated transforms", DevTool::Gradle},
      {caches + "build-cache-1", "Gradle local build cache", DevTool::Gradle},
      {caches + "transforms-", "Gradle: transforms- (generated transforms)", DevTool::Gradle},
      {caches + "transforms-3", "Gradle: transforms-3 (generated transforms)", DevTool::Gradle},
      {tree.path("cargo/registry/cache"), "Cargo downloaded crates", DevTool::Cargo},
      {tree.path("cargo/git/checkouts"), "Cargo git checkouts", DevTool::Cargo},
  };
  EXPECT_EQ(scan_dev_caches(roots), expected);
  std::vector<std::string> paths;
  for (const DevCacheItem& item : expected)
    paths.push_back(item.path);
  // The paths must match the full scan one for one and in the same order, with nothing filtered
  // out.
  EXPECT_EQ(dev_cache_paths(roots), paths);
}

TEST(ScanDevCaches, LinksAboveTheCandidateAreFollowed) {
  // Here ".npm" is the link and the "_cacache" below it a real folder, the reverse of the npm case
  // in the test before. Only the last component has to be real, so this one is found.
  TempTree tree{{"real_npm/_cacache", Dir{}},
                {"h/.npm", Symlink{"../real_npm"}},
                {"h/.gradle/caches/build-cache-1", Content{"not a folder"}}};
  const auto items = scan_dev_caches({tree.path("h"), tree.path("h/.cargo")});
  // Stops the test before items[0] is read from an empty list. The size of one also shows that the
  // file named "build-cache-1" was skipped.
  ASSERT_EQ(items.size(), 1u);
  // The path is reported through the link as it was built, not resolved to "real_npm".
  EXPECT_EQ(items[0],
            (DevCacheItem{tree.path("h/.npm/_cacache"), "npm download cache", DevTool::Npm}));
}

TEST(FileNameText, LastComponentAsLossyText) {
  // A trailing slash adds no component, the root has none at all, and the invalid byte FF becomes
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(file_name_text("/a/b/"), "b");
  EXPECT_EQ(file_name_text("/"), "");
  EXPECT_EQ(file_name_text("/a/x\xFF"), "x\xEF\xBF\xBD");
}

TEST(RunningDevTools, EachLineAddsTheToolsItShows) {
  struct Case {
    std::string line;
    std::string tools;
  };
  // Each line is run alone, so its answer cannot come from a neighbour. The upper-case "GRADLE"
  // and "Cargo.EXE" depend on the lowering, "rustc.exe.exe" on the repeated removal of the suffix,
  // and "vim cargo.toml" shows that a tool's name among the arguments is not enough.
  const Case cases[] = {
      {"/usr/lib/jvm/bin/java -cp x org.gradle.launcher.daemon.bootstrap.GradleDaemon 8.5",
       "Gradle"},
      {"java org.gradle.wrapper.GradleWrapperMain build", "Gradle"},
      {"/opt/gradle/bin/GRADLE build", "Gradle"},
      {"/Applications/Android Studio.app/Contents/MacOS/studio", "Gradle"},
      {"node /usr/lib/node_modules/npm/bin/npm-cli.js install", "npm"},
      {"npm run build", ""},
      {"npm", ""},
      {"npm --verbose install", ""},
      {"npm run install", ""},  // only the first npm word counts
      {"sudo /usr/bin/npm ci", "npm"},
      {"C:\\nodejs\\npm.cmd cache clean", "npm"},
      {"C:\\Tools\\Cargo.EXE build", "Cargo"},
      {"rustc.exe.exe --version", "Cargo"},
      {"/usr/bin/clang++ -c main.c", "Xcode"},
      {"/Applications/Xcode.app/Contents/MacOS/Xcode", "Xcode"},
      {"python3 -m pip install requests", "pip"},
      {"python3 -m pipx install black", "pip"},
      {"pip3 list", "pip"},
      {"cargo run -m pip", "Cargo,pip"},
      {"/usr/bin/ -m", ""},  // no base name
      {"vim cargo.toml", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(running_dev_tools({c.line})), c.tools) << c.line;
  }
  // Several lines merge into one set: the second cargo line adds nothing, and pip, seen first, is
  // still listed last.
  EXPECT_EQ(show(running_dev_tools({"pip list", "cargo b", "npm i", "cargo t"})), "npm,Cargo,pip");
  EXPECT_TRUE(running_dev_tools({}).empty());
}

TEST(HoldBackRunningToolPaths, DropsTargetsOfRunningToolsOnly) {
  struct Case {
    std::vector<std::string> targets;
    DevToolSet running;
    std::vector<std::string> kept;
    uint64_t held;
  };
  const std::string npm = "/home/u/.npm/_cacache";
  const std::string zip = "/home/u/Downloads/a.zip";
  // The targets come in pairs or variants that differ in one point: the same path with its tool
  // running or not, a folder itself or something below it, and the spellings with capitals or
  // backslashes. A Cargo path is kept while only npm runs, since just the path's own tool counts.
  const Case cases[] = {
      {{npm, zip}, {DevTool::Npm}, {zip}, 1},
      {{npm, zip}, {}, {npm, zip}, 0},
      {{"/home/u/.gradle/caches"}, {DevTool::Gradle}, {"/home/u/.gradle/caches"}, 0},
      {{"/home/u/.gradle/caches/8.5/transforms"}, {DevTool::Gradle}, {}, 1},
      {{"/opt/cargo/registry/cache"}, {DevTool::Cargo}, {"/opt/cargo/registry/cache"}, 0},
      {{"/home/u/.cargo/git/checkouts", "/home/u/.cargo/registry/src"}, {DevTool::Cargo}, {}, 2},
      {{"/home/u/.cargo/git/checkouts"}, {DevTool::Npm}, {"/home/u/.cargo/git/checkouts"}, 0},
      {{"C:\\Users\\U\\AppData\\Local\\pip\\cache"}, {DevTool::Pip}, {}, 1},
      {{"/Users/u/Library/Developer/Xcode/DerivedData"}, {DevTool::Xcode}, {}, 1},
      {{"/srv/npm-cache/x"}, {DevTool::Npm}, {}, 1},
      {{"/HOME/U/.NPM/X"}, {DevTool::Npm}, {}, 1},
      {{"/HOME/U/.NPM/X", zip}, {DevTool::Cargo}, {"/HOME/U/.NPM/X", zip}, 0},  // kept as given
      {{}, {DevTool::Npm}, {}, 0},
  };
  for (const Case& c : cases) {
    const auto out = hold_back_running_tool_paths(c.targets, c.running);
    // The first target labels a failure; the check for an empty list keeps the last case from
    // indexing into nothing.
    EXPECT_EQ(out.kept, c.kept) << (c.targets.empty() ? "" : c.targets[0]);
    EXPECT_EQ(out.held_back, c.held) << (c.targets.empty() ? "" : c.targets[0]);
  }
}

TEST(ProcessCommandLines, RunsPsFromPathAndSplitsItsOutput) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  };
  // The first script echoes its arguments, which pins the exact call to ps. The second has CRLF
  // ends, blank lines and no final newline: outer white space goes, the space inside "a b" stays,
  // and "last" is still read. In the third, octal 377 is the byte FF, replaced by U+FFFD. The
  // fourth shows that error output is left out and that exit status 3 does not discard "out".
  const Case cases[] = {
      {R"(echo "$@")", {"-axo command="}},
      {R"(printf ' a b \r\n\r\n\t\n  c\r\nlast')", {"a b", "c", "last"}},
      {R"(printf 'x\377y\n')", {"x\xEF\xBF\xBDy"}},
      {R"(echo out; echo err >&2; exit 3)", {"out"}},
  };
  for (const Case& c : cases) {
    FakeProgram ps("ps", c.script);
    EXPECT_EQ(process_command_lines(), c.lines) << c.script;
  }
}

TEST(ProcessCommandLines, EmptyWhenPsCannotBeRun) {
  TempTree empty;
  ScopedEnv env;
  // PATH names just an empty folder, so no ps can be found there.
  env.set("PATH", empty.root());
  EXPECT_TRUE(process_command_lines().empty());
  // The empty list passes through detection as an empty set, with no special case needed between
  // the two calls.
  EXPECT_TRUE(running_dev_tools(process_command_lines()).empty());
}

}  // namespace
}  // namespace brumlet
