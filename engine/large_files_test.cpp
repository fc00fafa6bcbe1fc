/*
 * Checks the large-file finder from end to end: real file trees are built in temporary folders,
 * scanned, and the listed paths, counts and totals compared with values worked out by hand or by a
 * plain walk. Most tests go through a small helper that fails the test when the job reports an
 * error, while those on progress and cancellation call the job directly so that they can pass
 * their own flag, sink or clock. The trash tests repeat each scan at several thread counts and
 * require the same reply text every time. Paths are cut down to the part below the tree before
 * they are compared, since the tree's own location differs between runs.
 */
#include "engine/large_files.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "kit/walker.h"
#include "testing/fake_clock.h"
#include "testing/recording_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/trash_home.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using namespace std::chrono_literals;
using testing::Dir;
using testing::Symlink;
using testing::TempTree;

// A failed scan is recorded as a test failure and gives an empty result, so the caller's later
// checks still run instead of reading a value that is not there.
LargeFileScanResult scan(const std::string& root, uint64_t min_bytes) {
  CancelFlag cancel{false};
  NullSink sink;
  auto r = scan_large_files_job(root, min_bytes, cancel, sink);
  EXPECT_TRUE(r.ok()) << engine_error_display(r.error());
  return r.ok() ? *r : LargeFileScanResult{};
}

// Listed files as "rel bytes", relative to `root`.
std::vector<std::string> listed(const LargeFileScanResult& r, const std::string& root) {
  // The extra 1 drops the slash after the root, so `root` must come without a trailing slash and
  // be the folder that was scanned. The order of the result is kept, which lets callers check the
  // largest-first order too.
  std::vector<std::string> out;
  for (const LargeFile& f : r.files)
    out.push_back(f.path.substr(root.size() + 1) + " " + std::to_string(f.bytes));
  return out;
}

// Only the last dot counts: "backup.tar.gz" is looked up as "gz" and "photo.jpg.bak" as "bak",
// which is in no row. "name." leaves an empty extension and ".bashrc" leaves "bashrc", so both
// fall to "Other".
TEST(LargeFileKinds, ByTheTextAfterTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"Movie.MKV", "Video"},
      {"backup.tar.gz", "Archive"},
      {"README", "Other"},
      {".bashrc", "Other"},
      {"name.", "Other"},
      {"zip", "Archive"},  // no dot: the whole name is the extension
      {"disk.QCOW2", "Installer or disk image"},
      {"scan.Jpeg", "Photo"},
      {"talk.flac", "Audio"},
      {"deck.numbers", "Document"},
      {"ÉTÉ.PDF", "Document"},
      {"photo.jpg.bak", "Other"},
  };
  for (const auto& [name, kind] : cases)
    EXPECT_EQ(large_file_kinds(name), kind) << name;
}

// The two files lie one byte apart around the default limit. Both count as scanned, because the
// job counts a file before it looks at its size, but only the listed one adds to the total.
TEST(ScanLargeFiles, MinBytesIsInclusive) {
  TempTree tree{{"at", 52428800}, {"below", 52428799}};
  const auto r = scan(tree.root(), kDefaultLargeFileMinBytes);
  EXPECT_EQ(listed(r, tree.root()), std::vector<std::string>{"at 52428800"});
  EXPECT_EQ(r.scanned_files, 2u);
  EXPECT_EQ(r.total_bytes, 52428800u);
}

TEST(ScanLargeFiles, SkipsGitAndNodeModulesFoldersButNoOtherSpelling) {
  TempTree tree{{"project/node_modules/x", 5000},
                {"repo/.git/objects/pack", 6000},
                {"web/Node_Modules/y", 7000},
                {"notes/.git", 8000},
                {"link", Symlink{"web/Node_Modules/y"}},
                {"top", 100}};
  const auto r = scan(tree.root(), 1000);
  // A file named .git is a file; only folders of those names are skipped.
  EXPECT_EQ(listed(r, tree.root()),
            (std::vector<std::string>{"notes/.git 8000", "web/Node_Modules/y 7000"}));
  // The two listed files and "top", which is counted though it is below the minimum. The link is
  // not a regular file and is not followed, so it adds nothing.
  EXPECT_EQ(r.scanned_files, 3u);

  // The root itself is not entered under either name.
  const auto inside = scan(tree.path("repo/.git"), 0);
  EXPECT_EQ(inside.scanned_files, 0u);
  EXPECT_TRUE(inside.files.empty());
}

// The scan's reply text at 1 and at 4 walking threads, which must agree, and
// the listed paths relative to the tree, sorted.
std::pair<LargeFileScanResult, std::vector<std::string>> scan_on_threads(const TempTree& tree,
                                                                         const std::string& root) {
  // Holds the reply of the first pass, which is then compared with itself; the second pass is the
  // real check. Comparing the whole JSON text covers order, totals and ages as well as paths.
  std::string single;
  LargeFileScanResult r;
  for (const char* threads : {"1", "4"}) {
    testing::ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", threads);
    r = scan(root, 1000);
    const std::string text = to_json(r).dump();
    if (single.empty()) single = text;
    EXPECT_EQ(text, single) << threads << " threads";
  }
  // Cut at the tree's root and not at the scanned `root`, so scans started at different folders
  // can be compared with the same tree-relative lists.
  std::vector<std::string> paths;
  for (const LargeFile& f : r.files)
    paths.push_back(f.path.substr(tree.root().size() + 1));
  std::sort(paths.begin(), paths.end());
  return {r, paths};
}

// The trash was walked like any folder: what was already in it was listed,
// and moving it to the trash again renamed it there.
TEST(ScanLargeFiles, ListsNothingFromATrashFolder) {
  for (const testing::TrashPlace& place : testing::trash_places()) {
    SCOPED_TRACE(place.name);
    TempTree tree;
    testing::add_trash_home(tree);
    testing::ScopedEnv env;
    place.set_up(tree, env);
    std::vector<std::string> expected = testing::trash_home_paths().live;
    // Taken before the photo is added below, so the 2 added there stand for the photo and its
    // restore entry. The entry is counted but not expected in the list, as it does not reach the
    // 1000-byte minimum.
    uint64_t scanned = expected.size();
    if (!place.photo_trash_is_home_trash) {
      expected.push_back("home/.local/share/Trash/files/photo.jpg");
      scanned += 2;  // and its restore entry
    }
    std::sort(expected.begin(), expected.end());
    const auto [r, paths] = scan_on_threads(tree, tree.root());
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(r.scanned_files, scanned);
  }
}

TEST(ScanLargeFiles, ARootInATrashFolderFindsNothing) {
  TempTree tree;
  testing::add_trash_home(tree);
  tree.add({"trash-link", Symlink{tree.path("home/.local/share/Trash")}});
  testing::ScopedEnv env;
  testing::trash_places().front().set_up(tree, env);
  for (const testing::TrashRoot& root : testing::trash_roots()) {
    SCOPED_TRACE(root.root);
    const auto [r, paths] = scan_on_threads(tree, tree.path(root.root));
    EXPECT_EQ(paths, root.found);
    // Equal sizes mean that nothing was merely too small to list: a file met inside a trash folder
    // would raise this count even if it never showed up in the paths.
    EXPECT_EQ(r.scanned_files, root.found.size());
  }
}

// On a file system of its own, as an unprivileged user: a view of the home
// trash mounted elsewhere was walked like any folder, and a view of its files
// folder still was, while a ".Trash/UID" in a ".Trash" that is not sticky, or
// another user's ".Trash-UID", was taken for a trash and left out.
TEST(ScanLargeFiles, KnowsATrashByWhatItIsOnAMountedHome) {
  for (const auto how :
       {testing::TrashMount::AsRootThenNobody, testing::TrashMount::InAUserNamespace}) {
    const bool others_trash = how == testing::TrashMount::AsRootThenNobody;
    std::vector<std::string> live = testing::trash_home_paths("UID").live;
    if (others_trash) live.push_back(testing::kOthersTrashFile);
    const std::string view = testing::kTrashView;
    const std::pair<std::string, std::vector<std::string>> rows[] = {
        {"", live},
        {view, {}},
        {view + "/files", {}},
        {testing::kTrashFilesView, {}},
        {"home/guest", others_trash ? std::vector<std::string>{testing::kOthersTrashFile}
                                    : std::vector<std::string>{}},
    };
    // One line per root, with "UID" left as a placeholder. The scan uses the real user id and
    // turns it back into the placeholder in its output, so both texts can be compared whatever the
    // id is.
    std::string expected;
    for (const auto& [root, found] : rows) {
      std::vector<std::string> sorted = found;
      std::sort(sorted.begin(), sorted.end());
      expected += root + ":";
      for (const std::string& path : sorted)
        expected += " " + path;
      expected += "\n";
    }
    TempTree tree;
    const auto answer = testing::in_a_mounted_trash_home(tree, how, [&](const auto& home) {
      std::string got;
      for (const auto& row : rows) {
        const std::string root = testing::with_uid(row.first, home.uid);
        got += row.first + ":";
        std::string single;
        std::vector<std::string> paths;
        for (const char* threads : {"1", "2", "4", "8"}) {
          testing::ScopedEnv env;
          env.set("BRUMLET_WALK_THREADS", threads);
          CancelFlag cancel{false};
          NullSink sink;
          const auto r = scan_large_files_job(root.empty() ? tree.root() : tree.path(root), 1000,
                                              cancel, sink);
          // Spelled as a std::string because the lambda's return type is deduced, and every return
          // must agree with `got`.
          if (!r.ok()) return std::string("the scan failed");
          const std::string text = to_json(*r).dump();
          if (single.empty()) single = text;
          // A differing reply is written into the text, so the final comparison fails and names
          // the thread count.
          if (text != single) got += std::string(" (another reply at ") + threads + " threads)";
          paths.clear();
          for (const LargeFile& f : r->files)
            paths.push_back(
                testing::uid_as_placeholder(f.path.substr(tree.root().size() + 1), home.uid));
        }
        std::sort(paths.begin(), paths.end());
        for (const std::string& path : paths)
          got += " " + path;
        got += "\n";
      }
      return got;
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    // A setup that cannot be run here is printed and passed over, and the loop still tries the
    // other one.
    if (answer->starts_with("SKIPPED")) {
      std::printf("%s\n", answer->c_str());
      continue;
    }
    EXPECT_EQ(*answer, expected);
  }
}

// The sizes fix the order, largest first: "future", "h49", "h23". 49 hours are 176400 seconds,
// which divided by 86400 gives 2 whole days, and 23 hours give 0. Both ages lie at least an hour
// from a day boundary, so the time the test takes does not matter.
TEST(ScanLargeFiles, AgeInWholeDaysAndNullForTheFuture) {
  TempTree tree;
  tree.add(testing::TreeEntry("h23", 10).age(23h));
  tree.add(testing::TreeEntry("h49", 20).age(49h));
  tree.add(testing::TreeEntry("future", 30).age(-1h));
  const auto r = scan(tree.root(), 0);
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].name, "future");
  EXPECT_EQ(r.files[0].modified_days_ago, std::nullopt);
  EXPECT_EQ(r.files[1].modified_days_ago, 2u);
  EXPECT_EQ(r.files[2].modified_days_ago, 0u);
  const auto json = to_json(r.files[0]);
  EXPECT_EQ(json.dump(),
            R"({"path":")" + tree.path("future") +
                R"(","name":"future","bytes":30,"modifiedDaysAgo":null,"kind":"Other"})");
}

// Sizes run from 100 to 180 in steps of 10. The files of 120 bytes and more number 466, so 34 of
// the 67 files of 110 bytes are kept, and which ones depends on walk order alone.
TEST(ScanLargeFiles, KeepsTheFiveHundredLargestInStableOrder) {
  TempTree tree;
  // Few sizes, so ties cross the cut at 500.
  for (int i = 0; i < 600; ++i)
    tree.add({"d" + std::to_string(i % 7) + "/f" + std::to_string(i),
              static_cast<uint64_t>(100 + 10 * (i % 9))});
  tree.add({"small", 99});
  const auto r = scan(tree.root(), 100);
  // The expected list: every qualifying file in walk order, stably sorted.
  std::vector<std::pair<uint64_t, std::string>> all;
  walk(tree.root(), {}, [&](const WalkItem& item) {
    if (item.kind == EntryKind::File && item.st->st_size >= 100)
      all.emplace_back(item.st->st_size, std::string(item.path));
    return WalkStep::Continue;
  });
  // Compares sizes only; a comparison that also looked at the path would order ties by name and no
  // longer by the walk.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  all.resize(500);
  uint64_t total = 0;
  std::vector<std::string> expected;
  for (const auto& [bytes, path] : all) {
    total += bytes;
    expected.push_back(path);
  }
  std::vector<std::string> got;
  for (const LargeFile& f : r.files)
    got.push_back(f.path);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(r.total_bytes, total);
  // The 600 files and "small", which is counted but misses the minimum by one byte.
  EXPECT_EQ(r.scanned_files, 601u);
}

// Runs a hook on each event the job sends, then records it.
class HookSink final : public EventSink {
 public:
  explicit HookSink(std::function<void()> hook) : hook_(std::move(hook)) {}
  // The hook runs while the job is still inside its send, so what it changes is already in force
  // when the job goes on to the next file.
  bool emit(std::string_view name, const ordered_json& payload) override {
    hook_();
    return recorded_.emit(name, payload);
  }
  std::vector<testing::RecordingSink::Event> events() const { return recorded_.events(); }

 private:
  std::function<void()> hook_;
  testing::RecordingSink recorded_;
};

// Offers fall at files 512, 1024 and 1536, and here only the hook moves the clock. With 1023 files
// the second offer is never reached. At 79 ms per sent event the later offers come too early and
// are dropped, which leaves the clock standing; at 80 ms each one is just due.
TEST(ScanLargeFiles, ProgressEvery512thFileUnderThe80MsRule) {
  struct {
    size_t files;                    // how many of them are present
    std::chrono::milliseconds step;  // how far the clock moves at each sent event
    std::vector<uint64_t> sent;
  } const cases[] = {
      {1023, 80ms, {512}},
      {1536, 79ms, {512}},
      {1536, 80ms, {512, 1024, 1536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    TempTree sized;
    for (size_t i = 0; i < c.files; ++i)
      sized.add({"p/" + std::to_string(i), 1});
    testing::FakeClock clock;
    CancelFlag cancel{false};
    HookSink sink([&] { clock.advance(c.step); });
    auto r = scan_large_files_job(sized.root(), 0, cancel, sink, clock);
    ASSERT_TRUE(r.ok());
    std::vector<uint64_t> sent;
    for (const auto& e : sink.events()) {
      EXPECT_EQ(e.name, "large-progress");
      EXPECT_EQ(e.payload.size(), 2u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.payload["currentPath"].get<std::string>().rfind(sized.root() + "/p/", 0), 0u);
      sent.push_back(e.payload["scannedFiles"].get<uint64_t>());
    }
    EXPECT_EQ(sent, c.sent);  // and no final event
  }
}

TEST(ScanLargeFiles, CancellationEndsTheWalkWithoutAFinalEvent) {
  TempTree tree;
  for (int i = 0; i < 1100; ++i)
    tree.add({"c/" + std::to_string(i), 1});
  CancelFlag cancel{false};
  // The flag is set during the event for file 512. That file is still finished, and the next item
  // the walk hands over reads the flag and stops, so the files kept so far are dropped and the
  // error is returned.
  HookSink sink([&] { cancel = true; });
  auto r = scan_large_files_job(tree.root(), 0, cancel, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EngineError::cancelled());
  ASSERT_EQ(sink.events().size(), 1u);  // the one at 512; none after the cancel
}

TEST(ScanLargeFiles, ARootThatNamesNoFolderFindsNothing) {
  TempTree tree{{"a", 3000}};
  // A root with a NUL used to be walked as the text before it, and listed
  // files under paths that do not exist.
  for (const std::string& root : {tree.path("missing"), tree.root() + '\0' + "/x"}) {
    // The two roots take different ways to the same answer: the missing one goes through the walk,
    // the one with a NUL returns before it. The NUL is added as a char because a "\0" literal
    // would append nothing.
    const auto r = scan(root, 0);
    EXPECT_EQ(r.root, root);
    EXPECT_EQ(r.scanned_files, 0u);
    EXPECT_TRUE(r.files.empty());
  }
}

TEST(ScanLargeFiles, DoesNotDescendIntoKernelFileSystems) {
  for (const char* root : {"/proc", "/sys"}) {
    // The minimum is 0 so that even files reporting no size, common in these file systems, would
    // be listed if the walk went in.
    const auto r = scan(root, 0);  // /proc/kcore alone would claim 128 TiB
    EXPECT_EQ(r.scanned_files, 0u) << root;
    EXPECT_TRUE(r.files.empty()) << root;
  }
}

TEST(ScanLargeFiles, UnreadableFoldersAreSkippedSilently) {
  TempTree tree{{"open/a", 3000}, {"locked/b", 4000}};
  tree.chmod("locked", 0000);
  // Root ignores permission bits and could read the locked folder, so the scan has to run without
  // privileges. Its outcome is brought back as one line of text: the count, then the listed files.
  auto answer = testing::run_unprivileged([&] {
    const auto r = scan(tree.root(), 0);
    std::string out = std::to_string(r.scanned_files);
    for (const std::string& line : listed(r, tree.root()))
      out += " | " + line;
    return out;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "1 | open/a 3000");
}

}  // namespace
}  // namespace brumlet
