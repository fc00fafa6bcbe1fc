// The scans that list folders on several threads must answer exactly as
// with one: the same reply and the same events, byte for byte.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/junk.h"
#include "engine/large_files.h"
#include "testing/fake_clock.h"
#include "testing/fake_program.h"
#include "testing/recording_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/tree_shapes.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using namespace std::chrono_literals;
using testing::Dir;
using testing::dump_events;
using testing::FakeProgram;
using testing::Fifo;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::Symlink;
using testing::TempTree;
using testing::TickingClock;
using testing::TreeEntry;

// Deep and wide folders of old files with many equal sizes, links, a pipe,
// skipped and unreadable folders, and a few files too recent to count.
void grow(TempTree& tree, const std::string& under, uint32_t seed) {
  // The engine's raw output is fixed by the C++ standard, so a seed grows the same tree with every
  // standard library. Taking it modulo keeps that, which a library distribution would not promise.
  std::mt19937 random(seed);
  std::vector<std::string> folders{under};
  // A new folder picks its parent among all those made so far, `under` included, so the nesting is
  // uneven: folders[0] is `under` itself, and d7 may sit inside d3 or directly below it.
  for (int i = 0; i < 50; ++i) {
    const std::string folder = folders[random() % folders.size()] + fmt::format("/d{}", i);
    tree.add({folder, Dir{}});
    folders.push_back(folder);
  }
  // 2048 fills three of the eight slots and 1500 two, so many files tie on size and their order in
  // a reply cannot come from size alone.
  const uint64_t sizes[] = {0, 700, 1500, 1500, 2048, 2048, 2048, 4000};
  for (int i = 0; i < 1400; ++i) {
    const std::string& folder = folders[random() % folders.size()];
    tree.add(TreeEntry(folder + fmt::format("/f{}.bin", i), sizes[random() % 8]).age(2h));
  }
  // Six hundred files of one size and age in a single folder, against the chain of thirty nested
  // folders below, which holds one file at its end.
  for (int i = 0; i < 600; ++i)
    tree.add(TreeEntry(under + fmt::format("/wide/w{}.mkv", i), 2048).age(30h));
  std::string deep = under + "/deep";
  for (int i = 0; i < 30; ++i)
    deep += fmt::format("/l{}", i);
  tree.add(TreeEntry(deep + "/bottom.iso", 4000).age(50h));
  tree.add(TreeEntry(under + "/d1/fresh", 4000));
  tree.add(TreeEntry(under + "/d2/node_modules/big", 4000).age(2h));
  tree.add(TreeEntry(under + "/d2/.git/objects/pack", 4000).age(2h));
  tree.add({under + "/d3/to_wide", Symlink{tree.path(under + "/wide")}});
  tree.add({under + "/to_file", Symlink{"wide/w1.mkv"}});
  tree.add({under + "/pipe", Fifo{}});
  tree.add(TreeEntry(under + "/locked/inside/x", 4000).age(2h));
  tree.add(TreeEntry(under + "/search_only/x", 4000).age(2h));
  // The modes change last, once the files inside exist, since a folder without permissions could
  // refuse them. Mode 0 bars both listing and entering; 0311 lets the folder be entered but not
  // listed.
  tree.chmod(under + "/locked", 0);
  tree.chmod(under + "/search_only", 0311);
}

// `env` lives until the returned string is built, so the whole scan runs with the thread count
// set.
template <class Scan>
std::string with_threads(size_t threads, const Scan& scan) {
  ScopedEnv env;
  env.set("BRUMLET_WALK_THREADS", std::to_string(threads));
  return scan();
}

// Runs `scan` with one thread and then many times with random counts; the
// first reply that differs, or "same".
template <class Scan>
std::string differences(const Scan& scan, uint32_t seed) {
  const std::string want = with_threads(1, scan);
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    // Gives 2 to 8 threads. The counts come from the seed, so a failing round can be run again.
    const size_t threads = 2 + random() % 7;
    const std::string got = with_threads(threads, scan);
    if (got != want) {
      // The form of mismatch that takes both ends stops at the shorter string, so a reply that is
      // merely cut off differs at its own length.
      const size_t at = static_cast<size_t>(
          std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin());
      // Shows up to 120 bytes before the difference and 120 from it on: a difference at byte 500
      // prints bytes 380 to 619. `from` is never past the end of either string, so substr cannot
      // throw.
      const size_t from = at < 120 ? 0 : at - 120;
      return fmt::format("{} threads, from byte {}:\n want {}\n got  {}", threads, from,
                         want.substr(from, 240), got.substr(from, 240));
    }
  }
  return "same";
}

TEST(WalkDifferential, LargeFilesAnswerAsFromOneThread) {
  TempTree tree;
  grow(tree, "root", 3);
  const std::string root = tree.path("root");
  // Root may list a folder whatever its mode, so the locked folders would not refuse it. The scan
  // therefore runs without privileges, and its verdict comes back as a string to be checked
  // outside.
  const auto outcome = testing::run_unprivileged([&] {
    return differences(
        [&] {
          // Flag, sink and clock are new for each run, so that nothing left by one run reaches the
          // next and only the thread count varies.
          CancelFlag cancel{false};
          RecordingSink sink;
          TickingClock clock;
          auto r = scan_large_files_job(root, 1000, cancel, sink, clock);
          // A failure becomes text as well, so the comparison covers errors and the events sent
          // before them.
          return (r ? to_json(*r).dump() : engine_error_display(r.error())) + "\n" +
                 dump_events(sink);
        },
        5);
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "same");
}

TEST(WalkDifferential, JunkScanAnswersAsFromOneThread) {
  TempTree tree;
  grow(tree, "home/.cache", 8);
  grow(tree, "tmp/build", 9);
  tree.add(TreeEntry("home/.local/state/app/log.txt", 300).age(2h));
  ScopedEnv env;
  // These settings stay in force for all thirteen runs; with_threads adds only the thread count on
  // top of them.
  env.set("HOME", tree.path("home"))
      .set("TMPDIR", tree.path("tmp"))
      .set("XDG_CACHE_HOME", std::nullopt)
      .set("XDG_CONFIG_HOME", std::nullopt)
      .set("CARGO_HOME", std::nullopt);
  // A fake ps keeps the real process list, which may change between two runs, out of the
  // comparison.
  FakeProgram ps("ps", "true");
  const auto outcome = testing::run_unprivileged([&] {
    return differences(
        [&] {
          CancelFlag cancel{false};
          RecordingSink sink;
          TickingClock clock;
          auto r = scan_junk_job(sink, cancel, clock);
          return (r ? to_json(*r).dump() : engine_error_display(r.error())) + "\n" +
                 dump_events(sink);
        },
        6);
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "same");
}

TEST(WalkDifferential, LargeFilesAnswerAsFromOneThreadOnEveryTreeShape) {
  for (const testing::TreeShape shape : testing::kTreeShapes) {
    TempTree tree;
    const uint64_t sizes[] = {700, 1500, 2048, 4000};
    size_t i = 0;
    // Sizes go round by file: the first gets 700, the fourth 4000 and the fifth 700 again.
    for (const std::string& file : testing::shape_files(shape))
      tree.add(TreeEntry("root/" + file, sizes[i++ % 4]).age(2h));
    const std::string root = tree.path("root");
    EXPECT_EQ(differences(
                  [&] {
                    CancelFlag cancel{false};
                    RecordingSink sink;
                    TickingClock clock;
                    auto r = scan_large_files_job(root, 1000, cancel, sink, clock);
                    return (r ? to_json(*r).dump() : engine_error_display(r.error())) + "\n" +
                           dump_events(sink);
                  },
                  7),
              "same")
        << testing::shape_name(shape);
  }
}

// Cancels from the first progress event; the very next item must end the
// job, however many threads list ahead.
class CancellingSink final : public EventSink {
 public:
  // Keeps a reference, so the flag must outlive the sink; the test below declares the flag first.
  explicit CancellingSink(CancelFlag& cancel) : cancel_(cancel) {}
  // Returns true so that the flag, not a refused event, is what ends the scan.
  bool emit(std::string_view, const ordered_json&) override {
    ++events;
    cancel_.store(true);
    return true;
  }
  int events = 0;

 private:
  CancelFlag& cancel_;
};

TEST(WalkDifferential, CancellationEndsTheLargeFileScanAtTheNextItem) {
  TempTree tree;
  grow(tree, "root", 4);
  for (const size_t threads : {1, 2, 5, 8}) {
    ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", std::to_string(threads));
    // The sink leaves its flag set, so each thread count needs a new one.
    CancelFlag cancel{false};
    CancellingSink sink(cancel);
    TickingClock clock;
    const auto r = scan_large_files_job(tree.path("root"), 0, cancel, sink, clock);
    ASSERT_FALSE(r.ok()) << threads;
    EXPECT_EQ(engine_error_display(r.error()), "operation cancelled");
    // One event sets the flag; a second would mean that the scan went on reporting after it.
    EXPECT_EQ(sink.events, 1) << threads;
  }
}

}  // namespace
}  // namespace brumlet
