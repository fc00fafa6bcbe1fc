#include "engine/duplicates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "kit/paths.h"
#include "testing/fake_clock.h"
#include "testing/recording_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/trash_home.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using namespace std::chrono_literals;
using testing::Content;
using testing::Symlink;
using testing::TempTree;

// Deterministic bytes; the same seed gives the same file.
std::string bytes(size_t size, char seed) {
  std::string out(size, '\0');
  uint32_t x = static_cast<uint8_t>(seed) * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Groups as "bytesEach: rel rel ..." relative to the root.
std::vector<std::string> describe(const DuplicateScanResult& r, const std::string& root) {
  std::vector<std::string> out;
  for (const DuplicateGroup& g : r.groups) {
    std::string line = std::to_string(g.bytes_each) + ":";
    for (const std::string& p : g.paths)
      line += " " + p.substr(root.size() + 1);
    out.push_back(line);
  }
  return out;
}

DuplicateScanResult scan(const std::string& root) {
  CancelFlag cancel{false};
  NullSink sink;
  auto r = scan_duplicates_job(root, cancel, sink);
  EXPECT_TRUE(r.ok()) << engine_error_display(r.error());
  return r.ok() ? *r : DuplicateScanResult{};
}

struct Case {
  const char* name;
  std::vector<testing::TreeEntry> tree;
  uint64_t scanned;
  uint64_t wasted;
  std::vector<std::string> groups;
};

TEST(ScanDuplicates, FindsCopiesByContent) {
  const std::string near = bytes(200000, 'n');
  std::string near_other = near;
  near_other[150000] ^= 1;  // equal first 128 KiB, different later
  const Case cases[] = {
      {"empty files are ignored", {{"a", Content{""}}, {"b", Content{""}}}, 0, 0, {}},
      {"1,023 bytes is below the floor",
       {{"a", Content{bytes(1023, 'x')}}, {"b", Content{bytes(1023, 'x')}}},
       0,
       0,
       {}},
      {"1,024 bytes is at the floor",
       {{"a", Content{bytes(1024, 'x')}}, {"b", Content{bytes(1024, 'x')}}},
       2,
       1024,
       {"1024: a b"}},
      {"equal size, different content", {{"a", 5000}, {"b", 5000}}, 2, 0, {}},
      {"equal only in the first 128 KiB",
       {{"a", Content{near}}, {"b", Content{near_other}}},
       2,
       0,
       {}},
      {"equal beyond the first 128 KiB",
       {{"a", Content{near}}, {"b", Content{near}}, {"c", Content{near_other}}},
       3,
       200000,
       {"200000: a b"}},
      {"more waste sorts first",
       {{"p/1", Content{bytes(15000, 'p')}},
        {"p/2", Content{bytes(15000, 'p')}},
        {"t/1", Content{bytes(10000, 't')}},
        {"t/2", Content{bytes(10000, 't')}},
        {"t/3", Content{bytes(10000, 't')}}},
       5,
       35000,
       {"10000: t/1 t/2 t/3", "15000: p/1 p/2"}},
      {"paths in component order",
       {{"a-b", Content{bytes(2000, 'o')}}, {"a/b", Content{bytes(2000, 'o')}}},
       2,
       2000,
       {"2000: a/b a-b"}},
      {"a symbolic link is not a copy",
       {{"f", Content{bytes(3000, 's')}}, {"l", Symlink{"f"}}, {"m", Symlink{"."}}},
       1,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const auto& e : c.tree)
      tree.add(e);
    const auto r = scan(tree.root());
    EXPECT_EQ(r.root, tree.root());
    EXPECT_EQ(r.scanned_files, c.scanned);
    EXPECT_EQ(r.wasted_bytes, c.wasted);
    EXPECT_EQ(describe(r, tree.root()), c.groups);
  }
}

// The reply text at 1 and at 4 hashing threads, which must agree, and the
// walked count with the one group's paths relative to the tree.
std::pair<uint64_t, std::vector<std::string>> scan_on_threads(const TempTree& tree,
                                                              const std::string& root) {
  std::string single;
  DuplicateScanResult r;
  for (const char* threads : {"1", "4"}) {
    testing::ScopedEnv env;
    env.set("BRUMLET_HASH_THREADS", threads);
    r = scan(root);
    const std::string text = to_json(r).dump();
    if (single.empty()) single = text;
    EXPECT_EQ(text, single) << threads << " threads";
  }
  EXPECT_LE(r.groups.size(), 1u);
  std::vector<std::string> paths;
  for (const DuplicateGroup& g : r.groups)
    for (const std::string& p : g.paths)
      paths.push_back(p.substr(tree.root().size() + 1));
  return {r.scanned_files, paths};
}

// The trash was walked like any folder: a photo also in the trash came in a
// set with the trash's copy first, so keeping the first copy ticked the
// live photo. ".git" and "node_modules" are still walked.
TEST(ScanDuplicates, FindsNothingInATrashFolder) {
  for (const testing::TrashPlace& place : testing::trash_places()) {
    SCOPED_TRACE(place.name);
    TempTree tree;
    testing::add_trash_home(tree);
    const std::string contents(testing::kTrashHomeFileBytes, 'p');
    tree.add({"home/code/.git/objects/photo", Content{contents}});
    tree.add({"home/code/node_modules/photo", Content{contents}});
    testing::ScopedEnv env;
    place.set_up(tree, env);
    std::vector<std::string> expected = testing::trash_home_paths().live;
    expected.push_back("home/code/.git/objects/photo");
    expected.push_back("home/code/node_modules/photo");
    if (!place.photo_trash_is_home_trash)
      expected.push_back("home/.local/share/Trash/files/photo.jpg");
    std::sort(expected.begin(), expected.end(), path_less);
    const auto [scanned, paths] = scan_on_threads(tree, tree.root());
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(scanned, expected.size());
  }
}

TEST(ScanDuplicates, ARootInATrashFolderFindsNothing) {
  TempTree tree;
  testing::add_trash_home(tree);
  tree.add({"trash-link", Symlink{tree.path("home/.local/share/Trash")}});
  testing::ScopedEnv env;
  testing::trash_places().front().set_up(tree, env);
  for (const testing::TrashRoot& root : testing::trash_roots()) {
    SCOPED_TRACE(root.root);
    const auto [scanned, paths] = scan_on_threads(tree, tree.path(root.root));
    EXPECT_EQ(scanned, root.found.size());
    EXPECT_TRUE(paths.empty());  // one file at most: no copies
  }
}

// On a file system of its own, as an unprivileged user: a view of the home
// trash mounted elsewhere put the trash's photo first in its set, so keeping
// the first copy ticked the live one, and a view of its files folder still
// did; a ".Trash/UID" in a ".Trash" that is not sticky, or another user's
// ".Trash-UID", was taken for a trash.
TEST(ScanDuplicates, KnowsATrashByWhatItIsOnAMountedHome) {
  for (const auto how :
       {testing::TrashMount::AsRootThenNobody, testing::TrashMount::InAUserNamespace}) {
    std::vector<std::string> live = testing::trash_home_paths("UID").live;
    if (how == testing::TrashMount::AsRootThenNobody) live.push_back(testing::kOthersTrashFile);
    std::sort(live.begin(), live.end());
    const std::string view = testing::kTrashView;
    const std::pair<std::string, std::vector<std::string>> rows[] = {
        {"", live}, {view, {}}, {view + "/files", {}}, {testing::kTrashFilesView, {}}};
    std::string expected;
    for (const auto& [root, found] : rows) {
      expected += root + ": " + std::to_string(found.size()) + " files,";
      for (const std::string& path : found)
        expected += " " + path;
      expected += "\n";
    }
    TempTree tree;
    const auto answer = testing::in_a_mounted_trash_home(tree, how, [&](const auto& home) {
      std::string got;
      for (const auto& row : rows) {
        const std::string root = testing::with_uid(row.first, home.uid);
        std::string single;
        DuplicateScanResult r;
        for (const char* threads : {"1", "2", "4", "8"}) {
          testing::ScopedEnv env;
          env.set("BRUMLET_HASH_THREADS", threads);
          CancelFlag cancel{false};
          NullSink sink;
          auto scanned =
              scan_duplicates_job(root.empty() ? tree.root() : tree.path(root), cancel, sink);
          if (!scanned.ok()) return std::string("the scan failed");
          r = std::move(*scanned);
          const std::string text = to_json(r).dump();
          if (single.empty()) single = text;
          if (text != single) got += std::string("another reply at ") + threads + " threads\n";
        }
        std::vector<std::string> paths;
        for (const DuplicateGroup& g : r.groups)
          for (const std::string& p : g.paths)
            paths.push_back(
                testing::uid_as_placeholder(p.substr(tree.root().size() + 1), home.uid));
        std::sort(paths.begin(), paths.end());
        got += row.first + ": " + std::to_string(r.scanned_files) + " files,";
        for (const std::string& path : paths)
          got += " " + path;
        got += "\n";
      }
      return got;
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    if (answer->starts_with("SKIPPED")) {
      std::printf("%s\n", answer->c_str());
      continue;
    }
    EXPECT_EQ(*answer, expected);
  }
}

TEST(ScanDuplicates, AHardLinkIsReportedAsACopy) {
  TempTree tree{{"f", Content{bytes(4096, 'h')}}};
  ASSERT_EQ(::link(tree.path("f").c_str(), tree.path("g").c_str()), 0);
  const auto r = scan(tree.root());
  EXPECT_EQ(r.scanned_files, 2u);
  EXPECT_EQ(describe(r, tree.root()), std::vector<std::string>{"4096: f g"});
}

TEST(ScanDuplicates, KeepsTheThousandMostWastefulGroups) {
  TempTree tree;
  for (int i = 0; i < 1500; ++i) {
    const std::string content = bytes(1024 + i, static_cast<char>(i));
    tree.add({"g" + std::to_string(i) + "/a", Content{content}});
    tree.add({"g" + std::to_string(i) + "/b", Content{content}});
  }
  const auto r = scan(tree.root());
  EXPECT_EQ(r.scanned_files, 3000u);
  ASSERT_EQ(r.groups.size(), 1000u);
  EXPECT_EQ(r.groups.front().bytes_each, 1024u + 1499);
  EXPECT_EQ(r.groups.back().bytes_each, 1024u + 500);
  uint64_t expected = 0;
  for (uint64_t size = 1024 + 500; size <= 1024 + 1499; ++size)
    expected += size;
  EXPECT_EQ(r.wasted_bytes, expected);
  EXPECT_EQ(to_json(r)["groups"][0].dump(), R"({"bytesEach":2523,"paths":[")" +
                                                tree.path("g1499/a") + R"(",")" +
                                                tree.path("g1499/b") + R"("]})");
}

// Runs a hook on each event the job sends, then records it.
class HookSink final : public EventSink {
 public:
  explicit HookSink(std::function<void(const ordered_json&)> hook) : hook_(std::move(hook)) {}
  bool emit(std::string_view name, const ordered_json& payload) override {
    hook_(payload);
    return recorded_.emit(name, payload);
  }
  std::vector<testing::RecordingSink::Event> events() const { return recorded_.events(); }

 private:
  std::function<void(const ordered_json&)> hook_;
  testing::RecordingSink recorded_;
};

// 64 equal files of one size, so the first hashing event comes once they are
// all read; a hook set there acts before anything of the larger sizes is read.
void add_sixty_four(TempTree& tree) {
  for (int i = 0; i < 64; ++i)
    tree.add({"many/" + std::to_string(i), Content{bytes(1500, 'm')}});
}

TEST(ScanDuplicates, CancellingWhileHashingStopsBeforeTheNextWholeFileRead) {
  struct {
    size_t size;
    bool cancelled;  // only files longer than the first bytes are read again
  } const cases[] = {{131072, false}, {131073, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // One size group of 64, so the first hashing event comes after its
    // first-bytes pass and before any whole-content read.
    TempTree tree{{"x/a", Content{bytes(c.size, 'c')}}, {"x/b", Content{bytes(c.size, 'c')}}};
    for (int i = 0; i < 62; ++i)
      tree.add({"other/" + std::to_string(i), static_cast<uint64_t>(c.size)});
    CancelFlag cancel{false};
    HookSink sink([&](const ordered_json&) { cancel = true; });
    auto r = scan_duplicates_job(tree.root(), cancel, sink);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"phase":"hashing","scannedFiles":64,"hashedFiles":64,"totalToHash":64})");
    if (c.cancelled) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), EngineError::cancelled());
    } else {
      ASSERT_TRUE(r.ok()) << engine_error_display(r.error());
      EXPECT_EQ(describe(*r, tree.root()),
                std::vector<std::string>{std::to_string(c.size) + ": x/a x/b"});
    }
  }
}

TEST(ScanDuplicates, CancelledBeforeTheWalkEndsAtOnce) {
  TempTree tree{{"a", Content{bytes(2000, 'a')}}, {"b", Content{bytes(2000, 'a')}}};
  CancelFlag cancel{true};
  testing::RecordingSink sink;
  auto r = scan_duplicates_job(tree.root(), cancel, sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), EngineError::cancelled());
  EXPECT_TRUE(sink.events().empty());
}

TEST(ScanDuplicates, ARootThatNamesNoFolderFindsNothing) {
  TempTree tree{{"a", Content{bytes(2000, 'a')}}, {"b", Content{bytes(2000, 'a')}}};
  // A root with a NUL used to be walked as the text before it, and
  // reported copies under paths that do not exist.
  for (const std::string& root : {tree.path("missing"), tree.root() + '\0' + "/x"}) {
    const auto r = scan(root);
    EXPECT_EQ(r.root, root);
    EXPECT_EQ(r.scanned_files, 0u);
    EXPECT_TRUE(r.groups.empty());
  }
}

TEST(ScanDuplicates, AFifoInPlaceOfAWalkedFileIsUnreadableAtOnce) {
  TempTree tree{{"y/a", Content{bytes(3000, 'f')}}, {"y/b", Content{bytes(3000, 'f')}}};
  add_sixty_four(tree);
  // Several readers would read y/b ahead of the event that swaps it.
  testing::ScopedEnv env;
  env.set("BRUMLET_HASH_THREADS", "1");
  CancelFlag cancel{false};
  HookSink sink([&](const ordered_json&) {
    ::unlink(tree.path("y/b").c_str());
    tree.add({"y/b", testing::Fifo{}});
  });
  // A blocking open of the pipe would hang here, out of reach of the flag.
  auto r = scan_duplicates_job(tree.root(), cancel, sink);
  ASSERT_TRUE(r.ok()) << engine_error_display(r.error());
  EXPECT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->groups[0].bytes_each, 1500u);
}

TEST(ScanDuplicates, UnreadableMembersDropOutOfTheirGroup) {
  TempTree tree{{"three/a", Content{bytes(2048, '3')}}, {"three/b", Content{bytes(2048, '3')}},
                {"three/c", Content{bytes(2048, '3')}}, {"two/a", Content{bytes(4096, '2')}},
                {"two/b", Content{bytes(4096, '2')}},   {"locked/x", Content{bytes(4096, '2')}}};
  tree.chmod("three/b", 0000);
  tree.chmod("two/b", 0000);
  tree.chmod("locked", 0000);
  auto answer = testing::run_unprivileged([&] {
    const auto r = scan(tree.root());
    std::string out = std::to_string(r.scanned_files) + " " + std::to_string(r.wasted_bytes);
    for (const std::string& line : describe(r, tree.root()))
      out += " | " + line;
    return out;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The unreadable files still count as walked; the locked folder is not.
  EXPECT_EQ(*answer, "5 2048 | 2048: three/a three/c");
}

TEST(ScanDuplicates, DoesNotDescendIntoKernelFileSystems) {
  for (const char* root : {"/proc", "/sys"})
    EXPECT_EQ(scan(root).scanned_files, 0u) << root;
}

TEST(ScanDuplicates, WalkingEventsEvery256FilesUnder80MsRule) {
  TempTree tree;
  for (int i = 0; i < 1000; ++i)
    tree.add({"w/" + std::to_string(i), static_cast<uint64_t>(1024 + i)});
  tree.add({"w/small", 100});
  struct {
    std::chrono::milliseconds step;  // how far the clock moves at each sent event
    std::vector<uint64_t> sent;
  } const cases[] = {{0ms, {256}}, {79ms, {256}}, {80ms, {256, 512, 768}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.count());
    testing::FakeClock clock;
    CancelFlag cancel{false};
    HookSink sink([&](const ordered_json&) { clock.advance(c.step); });
    auto r = scan_duplicates_job(tree.root(), cancel, sink, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->scanned_files, 1000u);
    std::vector<uint64_t> sent;
    for (const auto& e : sink.events()) {
      EXPECT_EQ(e.name, "dup-progress");
      EXPECT_EQ(e.payload["phase"], "walking");
      EXPECT_EQ(e.payload["hashedFiles"], 0);
      EXPECT_EQ(e.payload["totalToHash"], 0);
      sent.push_back(e.payload["scannedFiles"].get<uint64_t>());
    }
    EXPECT_EQ(sent, c.sent);  // and no final event
  }
}

}  // namespace
}  // namespace brumlet
