/*
 * Checks the junk scan against real files in temporary trees: which folders become roots, which
 * children are listed, how sizes, locked counts, notes and percents come out, and how the job
 * sends events and stops. A typical scan test builds a Home, which points the environment at its
 * tree, and then calls scan(), which runs the whole scan and can record the progress calls. The
 * environment has to be set first, because the roots are read from it afresh on each run. File
 * ages are relative to the real clock, since the scan takes its own time reading; only the
 * throttle test uses a fake clock. Tests about denied access or a missing home run their scan
 * unprivileged and compare a text answer.
 */
#include "engine/junk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "kit/files.h"
#include "kit/paths.h"
#include "testing/fake_clock.h"
#include "testing/fake_program.h"
#include "testing/recording_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using namespace std::chrono_literals;
using testing::Content;
using testing::Dir;
using testing::FakeProgram;
using testing::Fifo;
using testing::ScopedEnv;
using testing::Symlink;
using testing::TempTree;
using testing::TreeEntry;

// 7200 seconds, far beyond the 600 that still count as recent, so a slow test run cannot change
// the outcome.
constexpr auto kOld = std::chrono::hours(2);

// A home folder in a temporary tree: HOME is tree/home, TMPDIR tree/tmp, no
// other XDG folder set, and a fake ps that prints `ps_output`.
struct Home {
  // Only the given entries are created. A test that leaves out home/.cache or tmp therefore gets a
  // category without a root, not an empty folder.
  explicit Home(std::initializer_list<TreeEntry> entries, const std::string& ps_output = "")
      : tree(entries) {
    // The XDG and Cargo variables are cleared so that values from the developer's own session
    // cannot move a root out of the tree. With XDG_CONFIG_HOME unset, user-dirs.dirs is looked up
    // in home/.config, where user_dirs() puts it.
    env.set("HOME", tree.path("home"))
        .set("TMPDIR", tree.path("tmp"))
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("CARGO_HOME", std::nullopt);
    set_ps(ps_output);
  }
  // The output lands inside single quotes as printf's format string. A test passes "\\n" and
  // printf turns it into the line break; a quote or a percent sign in it would be read as syntax.
  void set_ps(const std::string& output) {
    // Destroys the old fake before the new one is built. Assignment alone would do it the other
    // way round, with both alive for a moment.
    ps.reset();
    ps = std::make_unique<FakeProgram>("ps", "printf '" + output + "'");
  }
  std::string path(std::string_view rel) const { return tree.path(rel); }
  // The expected entry for a plain file: its file count is always 1, as scan_root sets it for a
  // file listed directly.
  JunkEntry file(std::string_view rel, uint64_t bytes) const {
    return {path(rel), std::string(file_name(rel)), bytes, 1, false};
  }
  JunkEntry dir(std::string_view rel, uint64_t bytes, uint64_t files) const {
    return {path(rel), std::string(file_name(rel)), bytes, files, true};
  }

  // Members are destroyed in reverse order, so the tree goes last and the folders outlive the
  // environment that points at them.
  TempTree tree;
  ScopedEnv env;
  std::unique_ptr<FakeProgram> ps;
};

// Without an explicit age a file may count as just written and be left out, so files that should
// be listed or summed are made with this.
TreeEntry old(std::string path, uint64_t size) {
  return TreeEntry(std::move(path), size).age(kOld);
}

// The value is written as it is, so a "$HOME" in it reaches the parser unexpanded.
TreeEntry user_dirs(const std::string& value) {
  return {"home/.config/user-dirs.dirs", Content{"XDG_DOWNLOAD_DIR=\"" + value + "\"\n"}};
}

// The reference points into `r`, so the result must be kept in a variable while it is used. An
// unknown id throws, which fails the test at once.
const JunkCategory& category(const JunkScanResult& r, std::string_view id) {
  for (const JunkCategory& c : r.categories) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no category " + std::string(id));
}

struct Call {
  uint8_t percent;
  // A copy, because the callback receives only a view of the text.
  std::string path;
};

// The flag is never set here, and cancellation is the scan's only failure, so a failed result is
// unexpected and throws. Pass `calls` to record the progress calls in order, with the closing
// {100, ""} last.
JunkScanResult scan(std::vector<Call>* calls = nullptr) {
  CancelFlag cancel{false};
  auto result = scan_junk_categories(
      [&](uint8_t p, std::string_view path) {
        if (calls) calls->push_back({p, std::string(path)});
      },
      cancel);
  if (!result) throw std::runtime_error("scan failed");
  return std::move(result).value();
}

// Unset, empty and relative values must all lead to the same defaults; only an absolute path
// replaces them.
TEST(JunkFolders, EnvironmentRules) {
  struct Case {
    std::optional<std::string> xdg_cache;
    std::optional<std::string> tmpdir;
    std::string cache;
    std::string tmp;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/h/.cache", "/tmp"},
      {"/c", "/t", "/c", "/t"},
      {"", "", "/h/.cache", "/tmp"},
      {"rel/c", "rel", "/h/.cache", "/tmp"},  // relative values do not count
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("HOME", "/h").set("XDG_CACHE_HOME", c.xdg_cache).set("TMPDIR", c.tmpdir);
    EXPECT_EQ(user_cache_folder(), c.cache) << c.xdg_cache.value_or("(unset)");
    EXPECT_EQ(temporary_folder(), c.tmp) << c.tmpdir.value_or("(unset)");
  }
}

TEST(JunkFolders, DownloadDirFromUserDirs) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // A value of "$HOME" or "$HOME/" matches but means no download folder, so it also cancels an
  // earlier "/a". A relative, unquoted or unterminated value does not match at all and leaves an
  // earlier line in force. "$HOMEx" must not be taken for "$HOME" followed by x.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/h/Downloads"},
      {"  XDG_DOWNLOAD_DIR =\t\"/data/dl\"  \n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"DL\\\"\\\\x\"", "/h/My \"DL\"\\x"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/a\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/unterminated", std::nullopt},
      {"XDG_DOWNLOAD_DIR=/unquoted", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"/x\"\nXDG_DOCUMENTS_DIR=\"/y\"\nXDG_DOWNLOAD_DIRS=\"/z\"",
       std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/h/b"},  // the last wins
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"rel\"\n", "/a"},  // not a matching line
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_download_dir(c.text, "/h"), c.expected) << c.text;
  }
}

TEST(JunkCategories, RootsFollowTheFolderRules) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;  // "" as value unsets
    std::string user_dirs;                                 // "" for no file
    std::vector<std::string> roots;                        // per row, "" for none
  };
  // Roots that are missing, not folders, or equal to or above the home folder leave their row
  // empty without removing it. The link case expects the link's own path, not its target.
  // home/Downloads exists throughout, yet it becomes a root only when user-dirs.dirs names it.
  const Case cases[] = {
      {"defaults",
       {},
       "$HOME/Downloads",
       {"home/.cache", "tmp", "home/.local/state", "home/Downloads"}},
      {"cache link",
       {{"XDG_CACHE_HOME", "@/cachelink"}},
       "",
       {"cachelink", "tmp", "home/.local/state", ""}},
      {"cache file", {{"XDG_CACHE_HOME", "@/afile"}}, "", {"", "tmp", "home/.local/state", ""}},
      {"cache missing",
       {{"XDG_CACHE_HOME", "@/missing"}},
       "",
       {"", "tmp", "home/.local/state", ""}},
      {"cache is /", {{"XDG_CACHE_HOME", "/"}}, "", {"", "tmp", "home/.local/state", ""}},
      {"cache holds home", {{"XDG_CACHE_HOME", "@"}}, "", {"", "tmp", "home/.local/state", ""}},
      {"tmp is home", {{"TMPDIR", "@/home"}}, "", {"home/.cache", "", "home/.local/state", ""}},
      {"downloads above home", {}, "$HOME/..", {"home/.cache", "tmp", "home/.local/state", ""}},
      {"downloads is home", {}, "$HOME/.", {"home/.cache", "tmp", "home/.local/state", ""}},
      {"absolute downloads",
       {{"XDG_CONFIG_HOME", "@/cfg"}},
       "",
       {"home/.cache", "tmp", "home/.local/state", "dl"}},
  };
  for (const Case& c : cases) {
    Home home{{"home/.cache", Dir{}},
              {"home/.local/state", Dir{}},
              {"home/Downloads", Dir{}},
              {"tmp", Dir{}},
              {"dl", Dir{}},
              {"other/cache", Dir{}},
              {"cachelink", Symlink{"other/cache"}},
              {"afile", 1}};
    // Written in each case, but read only in the last one, where XDG_CONFIG_HOME points at cfg. In
    // the others it shows that a file elsewhere is not picked up.
    home.tree.add({"cfg/user-dirs.dirs", Content{"XDG_DOWNLOAD_DIR=\"" + home.path("dl") + "\""}});
    if (!c.user_dirs.empty()) home.tree.add(user_dirs(c.user_dirs));
    for (const auto& [name, value] : c.env) {
      std::string v = value;
      // A leading "@" stands for the tree's root, whose path is known only at run time: "@/home"
      // becomes the root plus "/home", and "@" alone is the folder that holds home.
      if (v.starts_with("@")) v = home.tree.root() + v.substr(1);
      home.env.set(name, v);
    }
    const auto table = junk_categories();
    ASSERT_EQ(table.size(), 4u);
    std::vector<std::string> fence;
    for (size_t i = 0; i < 4; ++i) {
      std::vector<std::string> expected;
      if (!c.roots[i].empty()) expected.push_back(home.path(c.roots[i]));
      EXPECT_EQ(table[i].roots, expected) << c.label << ": " << table[i].id;
      fence.insert(fence.end(), expected.begin(), expected.end());
    }
    // The fence is built by a second reading of the table, so this also checks that both readings
    // agree and that rows without a root add nothing.
    EXPECT_EQ(fence_roots(), fence) << c.label;
  }
}

// No user-dirs.dirs exists here, so the downloads row has no root; its flag must be reported all
// the same.
TEST(JunkCategories, OnlyIncompleteDownloadsArePreselected) {
  Home home{{"home/.cache", Dir{}}, {"home/.local/state", Dir{}}, {"tmp", Dir{}}};
  std::vector<std::pair<std::string, bool>> flags;
  for (const JunkCategoryDef& row : junk_categories())
    flags.emplace_back(row.id, row.default_selected);
  const std::vector<std::pair<std::string, bool>> expected{
      {"app_caches", false}, {"junk_files", false}, {"logs", false}, {"downloads", true}};
  EXPECT_EQ(flags, expected);
}

TEST(KeepExistingRoots, ExistingFoldersWithoutRepeats) {
  TempTree tree{{"a", Dir{}}, {"b", Dir{}}, {"link", Symlink{"b"}}, {"f", 1}};
  const std::string a = tree.path("a"), b = tree.path("b");
  // Only neighbours are compared. The three spellings of a collapse into the first, b follows, the
  // file and the missing path are dropped, and the next a stays because the last one kept is b.
  // The link is then compared with that a, and is kept under its own name because it leads to a
  // folder.
  EXPECT_EQ(keep_existing_roots({a, a + "/", tree.root() + "//a", b, tree.path("f"),
                                 tree.path("gone"), a, tree.path("link")}),
            (std::vector<std::string>{a, b, a, tree.path("link")}));
}

TEST(ModifiedRecently, LessThan600WholeSecondsAndNotInTheFuture) {
  const WallTime now = std::chrono::system_clock::now();
  struct Case {
    std::optional<std::chrono::nanoseconds> age;
    bool recent;
  };
  // Ages are cut to whole seconds: 599,999,999,999 ns becomes 599 and is recent, while 600 s is
  // not. One nanosecond in the future is already not recent, which a check on whole seconds alone
  // would miss, since it would cut to 0.
  const Case cases[] = {
      {std::nullopt, false}, {0ns, true},  {599'999'999'999ns, true}, {600s, false}, {601s, false},
      {-1ns, false},         {-1h, false},
  };
  for (const Case& c : cases) {
    const auto modified =
        c.age ? std::optional(now - std::chrono::duration_cast<WallTime::duration>(*c.age))
              : std::nullopt;
    // The -999 only labels the case without a time in a failure message.
    EXPECT_EQ(modified_recently(modified, now), c.recent) << (c.age ? c.age->count() : -999);
  }
}

TEST(MeasureTree, CountsOldRegularFilesWithoutFollowingLinks) {
  TempTree tree{old("outside/big", 100000),
                old("d/a", 100),
                old("d/.hidden", 10),
                old("d/sub/deeper/b", 1000),
                {"d/link", Symlink{"../outside/big"}},
                {"d/linkdir", Symlink{"../outside"}},
                {"d/fifo", Fifo{}},
                TreeEntry("d/recent", 50).age(0s),
                TreeEntry("d/future", 7).age(-1h)};
  CancelFlag cancel{false};
  const auto m = measure_tree(tree.path("d"), std::chrono::system_clock::now(), cancel);
  ASSERT_TRUE(m.ok());
  // 100 + 10 + 1000 + 7 bytes in four files: hidden and nested files count, and so does the one
  // dated in the future. The links, the pipe and the recent file add nothing, and none of them is
  // an error.
  EXPECT_EQ(*m, (TreeMeasure{1117, 4, 0}));
}

// The file's time is read back from disk and `now` is moved around it. The boundary is thus exact
// to the nanosecond, however long the test takes.
TEST(MeasureTree, TheRecencyBoundaryInsideAFolder) {
  TempTree tree{old("d/x", 5)};
  struct stat st {};
  ASSERT_EQ(::lstat(tree.path("d/x").c_str(), &st), 0);
  const WallTime modified(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  CancelFlag cancel{false};
  EXPECT_EQ(measure_tree(tree.path("d"), modified + 600s, cancel)->files, 1u);
  EXPECT_EQ(measure_tree(tree.path("d"), modified + 599'999'999'999ns, cancel)->files, 0u);
  EXPECT_EQ(measure_tree(tree.path("d"), modified - 1ns, cancel)->files, 1u);  // future: counted
}

TEST(MeasureTree, StopsWhenCancelled) {
  TempTree tree{old("d/x", 5)};
  CancelFlag cancel{true};
  // The flag is checked at the first item walked, and the partial sums are discarded in favour of
  // the error.
  const auto m = measure_tree(tree.path("d"), std::chrono::system_clock::now(), cancel);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), EngineError::cancelled());
}

// Names in the order the system lists the folder.
std::vector<std::string> listing_order(const std::string& folder) {
  // The scan sorts by size with a stable sort, so entries of equal size keep this order. It
  // depends on the file system, which is why expected lists cannot simply be written down by name.
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

TEST(ScanJunk, ChildSelection) {
  // Each entry stands for one rule of scan_root. tmp/five is ten seconds short of the limit, so
  // the scan has to start within that time. x.part is a folder and "part" has no dot before the
  // extension, so neither is an incomplete download. The name with İ grows by a byte in lower
  // case, so the extension has to be looked for in the lowered text, not at an offset from the
  // original.
  Home home{old("home/.cache/big/a", 3000),
            old("home/.cache/big/.hidden", 10),
            TreeEntry("home/.cache/fresh/x", 40).age(0s),  // only recent files: not listed
            {"home/.cache/empty/sub", Dir{}},
            old("home/.cache/file.bin", 500),
            TreeEntry("home/.cache/future.bin", 70).age(-1h),
            {"home/.cache/link_f", Symlink{"file.bin"}},
            {"home/.cache/link_d", Symlink{"big"}},
            {"home/.cache/pipe", Fifo{}},
            TreeEntry("tmp/eleven", 11).age(610s),
            TreeEntry("tmp/five", 5).age(590s),
            old("home/.local/state/a.log", 100),
            old("home/.local/state/b.log", 100),
            old("home/.local/state/c.log", 100),
            old("home/.local/state/big.log", 900),
            old("home/Downloads/movie.mkv.part", 20),
            old("home/Downloads/setup.CRDOWNLOAD", 30),
            old("home/Downloads/\xC4\xB0MAGE.TMP", 35),  // İ lower-cases to i + combining dot
            old("home/Downloads/x.part/inner", 999),
            old("home/Downloads/notes.txt", 40),
            old("home/Downloads/part", 45),
            TreeEntry("home/Downloads/new.part", 1).age(0s),
            user_dirs("$HOME/Downloads")};
  std::vector<Call> calls;
  const JunkScanResult r = scan(&calls);

  // big is 3000 + 10 bytes in two files. The single file dated in the future is listed, as it
  // would be counted inside a folder.
  EXPECT_EQ(category(r, "app_caches").entries,
            (std::vector<JunkEntry>{home.dir("home/.cache/big", 3010, 2),
                                    home.file("home/.cache/file.bin", 500),
                                    home.file("home/.cache/future.bin", 70)}));
  EXPECT_EQ(category(r, "junk_files").entries,
            (std::vector<JunkEntry>{home.file("tmp/eleven", 11)}));
  std::vector<JunkEntry> logs{home.file("home/.local/state/big.log", 900)};
  // big.log leads by size; the three files of 100 bytes follow in listing order.
  for (const std::string& n : listing_order(home.path("home/.local/state"))) {
    if (n != "big.log") logs.push_back(home.file("home/.local/state/" + n, 100));
  }
  EXPECT_EQ(category(r, "logs").entries, logs);
  EXPECT_EQ(category(r, "downloads").entries,
            (std::vector<JunkEntry>{home.file("home/Downloads/\xC4\xB0MAGE.TMP", 35),
                                    home.file("home/Downloads/setup.CRDOWNLOAD", 30),
                                    home.file("home/Downloads/movie.mkv.part", 20)}));
  for (const JunkCategory& c : r.categories) {
    EXPECT_EQ(c.locked_count, 0u) << c.id;
    uint64_t sum = 0;
    for (const JunkEntry& e : c.entries)
      sum += e.bytes;
    EXPECT_EQ(c.total_bytes, sum) << c.id;
  }
  // Caches 3010 + 500 + 70, temporary files 11, logs 900 + 3 × 100, downloads 35 + 30 + 20. The
  // developer caches are empty here and add 0.
  EXPECT_EQ(r.total_bytes, 3580u + 11 + 1200 + 85);

  // Every child but links is reported, listed or not.
  std::set<std::string> reported;
  for (const Call& c : calls)
    reported.insert(c.path);
  for (const char* rel :
       {"home/.cache/fresh", "home/.cache/empty", "home/.cache/pipe", "tmp/five",
        "home/Downloads/x.part", "home/Downloads/notes.txt", "home/Downloads/new.part"}) {
    EXPECT_TRUE(reported.count(home.path(rel))) << rel;
  }
  // Links are skipped before the progress call, unlike the pipe and the children dropped for age,
  // type or extension.
  for (const char* rel : {"home/.cache/link_f", "home/.cache/link_d"}) {
    EXPECT_FALSE(reported.count(home.path(rel))) << rel;
  }
}

TEST(ScanJunk, APipeIsReportedButNotListed) {
  // A pipe used to be dropped before its progress call, unlike every other
  // child that is examined and then left out.
  Home home{{"tmp/pipe", Fifo{}}};
  std::vector<Call> calls;
  const JunkScanResult r = scan(&calls);
  std::vector<std::pair<int, std::string>> seen;
  for (const Call& c : calls)
    seen.emplace_back(c.percent, c.path);
  // The percent is 0 and not 25 because home/.cache does not exist: a missing root never counts as
  // visited, so tmp is the first. The developer caches have no item to report, and the scan's
  // closing call follows.
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, std::string>>{{0, home.path("tmp/pipe")}, {100, ""}}));
  EXPECT_TRUE(category(r, "junk_files").entries.empty());
  EXPECT_EQ(category(r, "junk_files").locked_count, 0u);
}

TEST(ScanJunk, PercentPerRootAndTheLagOfAMissingRoot) {
  struct Case {
    bool logs_present;
    std::vector<int> percents;
  };
  // Each row counts at least 1 in the denominator, so it is 4 in both cases. With all roots
  // present the developer caches would get 4 × 100 / 4 = 100, capped at 99. Without the logs only
  // three roots are visited, so downloads get 50 and the developer caches 75.
  const Case cases[] = {{true, {0, 25, 50, 75, 99, 100}}, {false, {0, 25, 50, 75, 100}}};
  for (const Case& c : cases) {
    Home home{old("home/.cache/a", 1), old("tmp/b", 1), old("home/Downloads/c.part", 1),
              old("home/.npm/_cacache/d", 1), user_dirs("$HOME/Downloads")};
    if (c.logs_present) home.tree.add(old("home/.local/state/e", 1));
    std::vector<Call> calls;
    const JunkScanResult r = scan(&calls);
    std::vector<int> seen;
    for (const Call& call : calls) {
      // Folds runs of the same percent, so the number of children under a root does not matter.
      if (seen.empty() || seen.back() != call.percent) seen.push_back(call.percent);
    }
    EXPECT_EQ(seen, c.percents) << c.logs_present;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, "");
    EXPECT_EQ(category(r, "logs").entries.size(), c.logs_present ? 1u : 0u);
    // A root that does not exist is absent, not locked.
    EXPECT_EQ(category(r, "logs").locked_count, 0u);
  }
}

TEST(ScanJunk, UnreadableThingsAreCountedAsLocked) {
  Home home{old("home/.cache/c/ok", 100),
            old("home/.cache/c/locked/x", 5),
            old("tmp/hidden", 5),
            old("home/Downloads/a.part", 5),
            old("home/Downloads/b.part", 5),
            old("home/.local/state/s.log", 5),
            old("home/.npm/_cacache/small", 100),
            old("home/.npm/_cacache/locked/y", 5),
            user_dirs("$HOME/Downloads")};
  // Permissions are taken away only once the files are in place. A folder's own mode does not stop
  // stat on it, which needs access to its parents only, so tmp and Downloads still pass as roots
  // and fail later, in the walk.
  home.tree.chmod("home/.cache/c/locked", 0);
  home.tree.chmod("tmp", 0);                // the root cannot be listed
  home.tree.chmod("home/Downloads", 0444);  // listed, but no child can be read
  home.tree.chmod("home/.npm/_cacache/locked", 0);
  // Root ignores permission bits, so the scan has to run as an ordinary user. Its result comes
  // back as one line of text per category.
  auto answer = testing::run_unprivileged([] {
    std::string out;
    for (const JunkCategory& c : scan().categories) {
      out += c.id + " " + std::to_string(c.locked_count);
      for (const JunkEntry& e : c.entries)
        out += " " + e.name + ":" + std::to_string(e.bytes) + "/" + std::to_string(e.files);
      out += "\n";
    }
    return out;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  // A folder that cannot be opened counts once, whatever it holds: the 5 bytes in c/locked show up
  // nowhere, and c is listed with the rest. Downloads gives 2 because its names can be read but
  // neither file can be examined.
  EXPECT_EQ(*answer,
            "app_caches 1 c:100/1\n"
            "junk_files 1\n"
            "logs 0 s.log:5/1\n"
            "downloads 2\n"
            "dev_caches 1\n");  // counted although the cache is too small to list
}

TEST(ScanJunk, DeveloperCachesTheSizeLimitAndHeldTools) {
  // One cache is exactly at the limit of 10,000,000 bytes and is listed; the other is one byte
  // short and is not.
  Home home{old("home/.npm/_cacache/blob", 10'000'000),
            old("home/.cargo/registry/cache/crate", 9'999'999)};
  const JunkEntry npm{home.path("home/.npm/_cacache"), "npm download cache", 10'000'000, 1, true};
  struct Case {
    std::string ps;
    std::vector<JunkEntry> entries;
    std::optional<std::string> note;
    // Whether the cargo cache shows up in the progress calls. It is measured even though it proves
    // too small to list, but a running tool's cache is passed over before any measuring.
    bool cargo_measured;
  };
  // The last case ends a line in CR LF and gives cargo by its full path; both tools must still be
  // recognised.
  const Case cases[] = {
      {"", {npm}, std::nullopt, true},
      {"cargo build\\n",
       {npm},
       "Cargo is running, so its caches are not listed. Quit it and scan "
       "again to include them.",
       false},
      {"npm install\\r\\n/usr/bin/cargo build\\n",
       {},
       "npm and Cargo are running, so their caches are not listed. Quit them and scan again to "
       "include them.",
       false},
  };
  for (const Case& c : cases) {
    // The tree stays the same throughout; only the list of running processes changes between
    // scans.
    home.set_ps(c.ps);
    std::vector<Call> calls;
    const JunkScanResult r = scan(&calls);
    ASSERT_EQ(r.categories.size(), 5u);
    const JunkCategory& dev = r.categories.back();
    EXPECT_EQ(dev.id, "dev_caches");
    EXPECT_EQ(dev.entries, c.entries) << c.ps;
    EXPECT_EQ(dev.note, c.note) << c.ps;
    EXPECT_FALSE(dev.default_selected);
    bool cargo_reported = false;
    for (const Call& call : calls)
      cargo_reported |= call.path == home.path("home/.cargo/registry/cache");
    EXPECT_EQ(cargo_reported, c.cargo_measured) << c.ps;
  }
}

TEST(ScanJunk, WithoutAHomeFolderOnlyTheFourCategories) {
  TempTree tree{old("tmp/t", 3)};
  ScopedEnv env;
  env.set("HOME", std::nullopt)
      .set("TMPDIR", tree.path("tmp"))
      .set("XDG_CACHE_HOME", std::nullopt)
      .set("XDG_CONFIG_HOME", std::nullopt);
  // Unsetting HOME is not enough, because the home folder may also come from the user's password
  // entry. This identity has none.
  auto answer = testing::run_unprivileged(
      [] {
        std::string out = user_cache_folder() ? "cache " : "";
        for (const JunkCategory& c : scan().categories)
          out += c.id + ":" + std::to_string(c.entries.size()) + " ";
        return out;
      },
      testing::Identity::NoPasswordEntry);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // No "cache" prefix, as there is no home to derive that folder from. The four table rows are
  // still sent, and TMPDIR works without a home; the fifth category is missing because its roots
  // need one.
  EXPECT_EQ(*answer, "app_caches:0 junk_files:1 logs:0 downloads:0 ");
}

// The ids of the page's table of explanation contexts (ui/screens/selection.ts),
// where an id without a row silently reads as "cache".
std::set<std::string> page_context_ids() {
  const std::string path = std::string(BRUMLET_SOURCE_DIR) + "/ui/screens/selection.ts";
  auto text = read_whole_file(path, 1 << 20);
  if (!text) return {};
  const size_t name = text->find("junkCategoryContexts");
  // A search that starts from npos finds nothing, so a missing name or opening brace ends with
  // `close` at npos too. The table has to be flat, because the first closing brace is taken as its
  // end.
  const size_t open = text->find('{', name);
  const size_t close = text->find('}', open);
  if (name == std::string::npos || close == std::string::npos) return {};
  const std::string table = text->substr(open + 1, close - open - 1);
  // Matches a key, quoted or bare, followed by a colon and the start of a quoted value; group 1 is
  // the key. A row such as logs: "x" gives logs, and a row whose value is not a string literal is
  // not found.
  const std::regex row(R"re(["']?([A-Za-z0-9_]+)["']?\s*:\s*["'])re");
  std::set<std::string> ids;
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    ids.insert((*it)[1]);
  return ids;
}

TEST(ScanJunk, ThePageHasAContextForEveryCategory) {
  // Every category's folder exists, so each one is sent.
  Home home{old("home/.cache/c", 1), old("tmp/t", 1), old("home/.local/state/s.log", 1),
            old("home/Downloads/d.part", 1)};
  const std::set<std::string> page = page_context_ids();
  // An empty set means the table could not be found or read, which would otherwise appear below as
  // a missing row for each category.
  ASSERT_FALSE(page.empty()) << "no table of contexts found in ui/screens/selection.ts";
  const JunkScanResult r = scan();
  ASSERT_GE(r.categories.size(), 5u);
  for (const JunkCategory& c : r.categories)
    EXPECT_TRUE(page.contains(c.id)) << c.id << " has no context row on the page";
}

TEST(DevCachesNote, NamesTheHeldToolsInTheirOwnOrder) {
  struct Case {
    DevToolSet held;
    std::optional<std::string> note;
  };
  // The sets are filled in a different order from the expected text, so the order must come from
  // the set. With three tools the second is joined by a comma and the last by "and"; a single tool
  // switches the sentence to "is", "its" and "it".
  const Case cases[] = {
      {{}, std::nullopt},
      {{DevTool::Npm, DevTool::Xcode},
       "Xcode and npm are running, so their caches are not listed. Quit them and scan again to "
       "include them."},
      {{DevTool::Cargo},
       "Cargo is running, so its caches are not listed. Quit it and scan again to include them."},
      {{DevTool::Npm, DevTool::Gradle, DevTool::Xcode},
       "Xcode, Gradle and npm are running, so their caches are not listed. Quit them and scan "
       "again to include them."},
      {{DevTool::Pip, DevTool::Cargo, DevTool::Npm, DevTool::Gradle, DevTool::Xcode},
       "Xcode, Gradle, npm, Cargo and pip are running, so their caches are not listed. Quit them "
       "and scan again to include them."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dev_caches_note(c.held), c.note);
  }
}

TEST(JunkScanResultJson, KeysInOrderAndNoteOnlyWhenPresent) {
  JunkScanResult r;
  r.categories.push_back({"logs",
                          "Logs",
                          5,
                          2,
                          {{"/h/a\xEF\xBF\xBD", "a\xEF\xBF\xBD", 5, 1, false}},
                          true,
                          std::nullopt});
  r.categories.push_back({"dev_caches", "Developer caches", 0, 0, {}, false, "N."});
  r.total_bytes = 5;
  // Compared as text, since comparing parsed objects would not show the order of the keys. The
  // replacement character sits in ordinary literals between the raw ones, because escapes are not
  // processed inside a raw string.
  EXPECT_EQ(to_json(r).dump(),
            R"({"categories":[{"id":"logs","name":"Logs","totalBytes":5,"lockedCount":2,)"
            R"("entries":[{"path":"/h/a)"
            "\xEF\xBF\xBD"
            R"(","name":"a)"
            "\xEF\xBF\xBD"
            R"(","bytes":5,"files":1,"isDir":false}],"defaultSelected":true},)"
            R"({"id":"dev_caches","name":"Developer caches","totalBytes":0,"lockedCount":0,)"
            R"("entries":[],"defaultSelected":false,"note":"N."}],"totalBytes":5})");
  EXPECT_EQ(to_json(ScanProgress{42, "/x"}).dump(), R"({"percent":42,"currentPath":"/x"})");
}

TEST(ScanJunkJob, ThrottledEventsThenOneFinalEvent) {
  Home home{old("home/.cache/a", 1), old("home/.cache/b", 1), old("tmp/c", 1), old("tmp/d", 1)};
  testing::FakeClock clock;  // never moves: only the first offer passes the throttle
  testing::RecordingSink sink;
  // The job must not treat a refused event as a failure: the scan still has to finish and return
  // its result.
  sink.refuse();  // failed emissions change nothing
  CancelFlag cancel{false};
  const auto result = scan_junk_job(sink, cancel, clock);
  ASSERT_TRUE(result.ok()) << engine_error_display(result.error());
  EXPECT_EQ(category(*result, "junk_files").entries.size(), 2u);
  const auto events = sink.events();
  // With the clock standing still, the later files and the scan's own closing call are all held
  // back by the throttle. The second event is the one the job sends past it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "scan-progress");
  EXPECT_EQ(events[0].payload["percent"], 0);
  // Only the folder is checked, because a or b may be listed first.
  EXPECT_TRUE(
      events[0].payload["currentPath"].get<std::string>().starts_with(home.path("home/.cache/")));
  EXPECT_EQ(events[1].name, "scan-progress");
  EXPECT_EQ(events[1].payload.dump(), R"({"percent":100,"currentPath":""})");
}

// Sets the flag at the first event, which comes just before the folder is measured.
class CancellingSink final : public EventSink {
 public:
  explicit CancellingSink(CancelFlag& flag) : flag_(flag) {}
  // Runs inside the scan's progress call, so the flag is already set when the measuring walk
  // checks its first item.
  bool emit(std::string_view, const ordered_json&) override {
    ++count;
    flag_.store(true);
    return true;
  }
  int count = 0;

 private:
  // Not owned: the flag has to be declared before the sink and outlive it.
  CancelFlag& flag_;
};

TEST(ScanJunkJob, CancelledWhileMeasuringAFolder) {
  Home home{};
  for (int i = 0; i < 2000; ++i)
    home.tree.add(old("home/.cache/big/f" + std::to_string(i), 10));
  CancelFlag cancel{false};
  CancellingSink sink(cancel);
  // The single event is the offer for the folder big. measure_tree then stops at its first item,
  // scan_root passes the error on, and the job returns before it reaches its final event.
  const auto result = scan_junk_job(sink, cancel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::cancelled());
  EXPECT_EQ(sink.count, 1);  // no final event
}

}  // namespace
}  // namespace brumlet
