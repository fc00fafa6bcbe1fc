#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fd_budget.h"
#include "kit/walker.h"
#include "testing/deep_tree.h"
#include "testing/fd_limit.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/tree_shapes.h"
#include "testing/unprivileged.h"
#include "testing/walk_line.h"

namespace brumlet {
namespace {

using testing::Dir;
using testing::Fifo;
using testing::Symlink;
using testing::TempTree;

// Deep and wide folders, links of every kind, a pipe, and folders nobody may
// list or enter. Some folders hold more entries than one listing piece.
void grow(TempTree& tree, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> folders{""};
  for (int i = 0; i < 60; ++i) {
    const std::string& parent = folders[random() % folders.size()];
    const std::string folder = parent + (parent.empty() ? "" : "/") + fmt::format("d{}", i);
    tree.add({folder, Dir{}});
    folders.push_back(folder);
  }
  for (int i = 0; i < 1500; ++i) {
    const std::string& folder = folders[random() % folders.size()];
    tree.add({folder + (folder.empty() ? "" : "/") + fmt::format("f{}", i), random() % 3});
  }
  for (int i = 0; i < 700; ++i)
    tree.add({fmt::format("wide/w{}", i), 1});
  std::string deep = "deep";
  for (int i = 0; i < 40; ++i)
    deep += fmt::format("/l{}", i);
  tree.add({deep + "/bottom", 5});
  tree.add({"d3/to_folder", Symlink{tree.root() + "/wide"}});
  tree.add({"to_file", Symlink{"wide/w1"}});
  tree.add({"dangling", Symlink{"nothing"}});
  tree.add({"pipe", Fifo{}});
  tree.add({"locked/inside/x", 1});
  tree.add({"search_only/inside", 1});
  tree.chmod("locked", 0);
  tree.chmod("search_only", 0311);
}

using testing::walk_line;

// Folders the caller skips: it sees them, but nothing inside.
bool skipped(const WalkItem& item) {
  return item.kind == EntryKind::Dir && item.depth > 0 &&
         (item.name == "wide" || item.name == "locked" || item.name.ends_with("3"));
}

WalkStep answer(const WalkItem& item, size_t seen, size_t stop_after, bool skip) {
  if (seen == stop_after) return WalkStep::Stop;
  return skip && skipped(item) ? WalkStep::SkipDir : WalkStep::Continue;
}

std::vector<std::string> single(const std::string& root, const WalkOptions& options,
                                size_t stop_after, bool skip = false) {
  std::vector<std::string> seen;
  const bool finished = walk(root, options, [&](const WalkItem& item) {
    seen.push_back(walk_line(item));
    return answer(item, seen.size(), stop_after, skip);
  });
  seen.push_back(finished ? "finished" : "stopped");
  return seen;
}

std::vector<std::string> parallel(WalkPool& pool, const std::string& root,
                                  const WalkOptions& options, size_t stop_after,
                                  bool skip = false) {
  std::vector<std::string> seen;
  const bool finished = walk_parallel(pool, root, options, [&](const WalkItem& item) {
    seen.push_back(walk_line(item));
    return answer(item, seen.size(), stop_after, skip);
  });
  seen.push_back(finished ? "finished" : "stopped");
  return seen;
}

// The first difference, or "same".
std::string compare(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "(end)";
    const std::string g = i < got.size() ? got[i] : "(end)";
    if (w != g) return fmt::format("item {}: want [{}] got [{}]", i, w, g);
  }
  return "same";
}

struct Variant {
  const char* name;
  std::function<void(WalkOptions&)> set;
};

TEST(WalkParallel, GivesTheItemsOfTheSingleWalkInItsOrder) {
  TempTree tree;
  grow(tree, 7);
  const Variant variants[] = {
      {"every", [](WalkOptions&) {}},
      {"files", [](WalkOptions& o) { o.metadata = WalkMetadata::Files; }},
      {"none", [](WalkOptions& o) { o.metadata = WalkMetadata::None; }},
      {"same filesystem", [](WalkOptions& o) { o.same_filesystem = true; }},
      {"depth 2", [](WalkOptions& o) { o.max_depth = 2; }},
      {"filter",
       [](WalkOptions& o) {
         o.filter = [](const WalkItem& item) {
           return item.name != "d5" && item.name != "wide" && !item.name.ends_with("7");
         };
       }},
      {"no filesystem entered",
       [](WalkOptions& o) { o.enter_filesystem = [](const struct statfs&) { return false; }; }},
  };
  const auto outcome = testing::run_unprivileged([&] {
    std::mt19937 random(11);
    for (const Variant& v : variants) {
      WalkOptions options;
      v.set(options);
      for (const size_t stop_after : {size_t{0}, size_t{1}, size_t{900}}) {
        // Skipping folders: nothing of theirs comes, neither items nor errors.
        for (const bool skip : {false, true}) {
          const auto want = single(tree.root(), options, stop_after, skip);
          for (int round = 0; round < 4; ++round) {
            WalkPool pool(2 + random() % 7);
            const std::string diff =
                compare(want, parallel(pool, tree.root(), options, stop_after, skip));
            if (diff != "same") {
              return fmt::format("{}, stop after {}, skip {}, {} threads: {}", v.name, stop_after,
                                 skip, pool.threads(), diff);
            }
          }
        }
      }
    }
    return std::string("same");
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "same");
}

TEST(WalkParallel, GivesTheItemsOfTheSingleWalkOnEveryTreeShape) {
  const Variant variants[] = {
      {"every", [](WalkOptions&) {}},
      {"none", [](WalkOptions& o) { o.metadata = WalkMetadata::None; }},
      {"files, filter",
       [](WalkOptions& o) {
         o.metadata = WalkMetadata::Files;
         o.filter = [](const WalkItem& item) { return !item.name.ends_with("1"); };
       }},
  };
  std::mt19937 random(23);
  for (const testing::TreeShape shape : testing::kTreeShapes) {
    TempTree tree;
    for (const std::string& file : testing::shape_files(shape))
      tree.add({file, 1});
    for (const Variant& v : variants) {
      WalkOptions options;
      v.set(options);
      for (const size_t stop_after : {size_t{0}, size_t{150}}) {
        for (const bool skip : {false, true}) {
          const auto want = single(tree.root(), options, stop_after, skip);
          for (int round = 0; round < 3; ++round) {
            WalkPool pool(2 + random() % 7);
            EXPECT_EQ(compare(want, parallel(pool, tree.root(), options, stop_after, skip)), "same")
                << testing::shape_name(shape) << ", " << v.name << ", stop after " << stop_after
                << ", skip " << skip << ", " << pool.threads() << " threads";
          }
        }
      }
    }
  }
}

TEST(WalkParallel, StartItemsAsTheSingleWalkGivesThem) {
  TempTree tree{{"file", 3}, {"folder/x", 1}, {"link", Symlink{"folder"}}};
  const std::string starts[] = {tree.path("file"), tree.path("link"), tree.path("missing"),
                                tree.root() + "/", std::string("a\0b", 3)};
  WalkPool pool(3);
  for (const std::string& start : starts) {
    EXPECT_EQ(compare(single(start, {}, 0), parallel(pool, start, {}, 0)), "same") << start;
  }
}

// Helpers that run far ahead of a slow caller are held back; the walk must
// neither lose nor reorder anything while they wait, and must not hang.
TEST(WalkParallel, HoldsBackHelpersAheadOfASlowCaller) {
  TempTree tree;
  for (int d = 0; d < 48; ++d) {
    for (int f = 0; f < 500; ++f)
      tree.add({fmt::format("d{}/f{}", d, f), 0});
  }
  const auto want = single(tree.root(), {}, 0);
  WalkPool pool(8);
  std::vector<std::string> got;
  walk_parallel(pool, tree.root(), {}, [&](const WalkItem& item) {
    if (got.size() % 6000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got.push_back(walk_line(item));
    return WalkStep::Continue;
  });
  got.push_back("finished");
  EXPECT_EQ(compare(want, got), "same");
}

// A caller slow at times lets helpers fill the backlog far ahead; they then
// stop, hand back what they have not entered and take work near the walking
// thread. Nothing may be lost, listed twice or reordered on the way, also
// where the caller skips folders.
TEST(WalkParallel, HelpersFarAheadGiveWayInTheSingleWalksOrder) {
  TempTree tree;
  for (const std::string& file : testing::shape_files(testing::TreeShape::Home))
    tree.add({file, 0});
  for (const bool skip : {false, true}) {
    const auto want = single(tree.root(), {}, 0, skip);
    for (const size_t threads : {2, 4, 8}) {
      WalkPool pool(threads);
      std::vector<std::string> got;
      const bool finished = walk_parallel(pool, tree.root(), {}, [&](const WalkItem& item) {
        if (got.size() % 2500 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got.push_back(walk_line(item));
        return answer(item, got.size(), 0, skip);
      });
      got.push_back(finished ? "finished" : "stopped");
      EXPECT_EQ(compare(want, got), "same") << threads << " threads, skip " << skip;
    }
  }
}

// What helpers listed of a skipped folder is dropped and frees its room
// under the cap; otherwise the helpers stay held back and the walk hangs or
// hands out items of a skipped folder.
TEST(WalkParallel, SkippedFoldersGiveBackWhatWasListedOfThem) {
  TempTree tree;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 600; ++f)
      tree.add({fmt::format("d{}/e{}/f{}", d, f % 3, f), 0});
  }
  auto skip = [](const WalkItem& item) {
    return item.kind == EntryKind::Dir && item.depth == 1 && item.name.size() % 2 == 0;
  };
  std::vector<std::string> want;
  walk(tree.root(), {}, [&](const WalkItem& item) {
    want.push_back(walk_line(item));
    return skip(item) ? WalkStep::SkipDir : WalkStep::Continue;
  });
  WalkPool pool(8);
  std::vector<std::string> got;
  walk_parallel(pool, tree.root(), {}, [&](const WalkItem& item) {
    if (got.size() % 3000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    got.push_back(walk_line(item));
    return skip(item) ? WalkStep::SkipDir : WalkStep::Continue;
  });
  EXPECT_EQ(compare(want, got), "same");
}

// The start's entries in the order a listing gives them.
std::vector<std::string> listing_order(const std::string& root) {
  std::vector<std::string> names;
  WalkOptions options;
  options.max_depth = 1;
  walk(root, options, [&](const WalkItem& item) {
    if (item.depth == 1) names.emplace_back(item.name);
    return WalkStep::Continue;
  });
  return names;
}

// A helper listing the folder the caller had just entered ran on past the
// cap while the caller was slow there, and listed the whole folder ahead.
TEST(WalkParallel, KeepsTheCapInTheFolderTheCallerIsIn) {
  TempTree tree{{"a/x", 0}, {"b/x", 0}};
  const std::vector<std::string> order = listing_order(tree.root());
  ASSERT_EQ(order.size(), 2u);
  for (int f = 0; f < 24000; ++f)
    tree.add({fmt::format("{}/f{}", order[1], f), 0});
  for (const size_t threads : {2, 4}) {
    WalkPool pool(threads);
    // Helpers already waiting take the second folder while the caller is in the first.
    walk_parallel(pool, tree.path(order[0]), {},
                  [](const WalkItem&) { return WalkStep::Continue; });
    std::atomic<size_t> listed{0};
    WalkOptions options;
    options.filter = [&](const WalkItem&) {
      ++listed;
      return true;
    };
    size_t visited = 0;
    size_t ahead = 0;
    std::string_view slow_in = order[0];
    walk_parallel(pool, tree.root(), options, [&](const WalkItem& item) {
      ++visited;
      if (!slow_in.empty() && item.depth == 2 &&
          item.path.ends_with(fmt::format("/{}/{}", slow_in, item.name))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slow_in = slow_in == order[0] ? std::string_view(order[1]) : std::string_view();
      }
      ahead = std::max(ahead, listed.load() - visited);
      return WalkStep::Continue;
    });
    EXPECT_EQ(visited, 24005u);
    EXPECT_LE(ahead, 8192 + 2 * 512 * threads) << threads << " threads";
  }
}

// Offering fewer folders than there were idle helpers left the rest asleep
// without a sign that they wanted work: one helper and the walking thread
// listed the whole of a large folder.
TEST(WalkParallel, HelpersLeftIdleByAHandOverGetWorkLater) {
  TempTree tree{{"a/x", 0}, {"b/x", 0}};
  const std::vector<std::string> order = listing_order(tree.root());
  ASSERT_EQ(order.size(), 2u);
  for (int d = 0; d < 30; ++d) {
    for (int e = 0; e < 10; ++e)
      tree.add({fmt::format("{}/d{}/e{}/f", order[1], d, e), 0});
  }
  WalkPool pool(4);
  walk_parallel(pool, tree.path(order[0]), {}, [](const WalkItem&) { return WalkStep::Continue; });
  std::mutex lock;
  std::set<std::thread::id> listers;
  WalkOptions options;
  options.filter = [&](const WalkItem& item) {
    {
      std::lock_guard guard(lock);
      listers.insert(std::this_thread::get_id());
    }
    // Long enough for a helper to take the large folder before the walking thread comes to it.
    const bool first =
        item.depth == 2 && item.path.find(fmt::format("/{}/", order[0])) != std::string_view::npos;
    std::this_thread::sleep_for(first ? std::chrono::milliseconds(20)
                                      : std::chrono::microseconds(200));
    return true;
  };
  walk_parallel(pool, tree.root(), options, [](const WalkItem&) { return WalkStep::Continue; });
  EXPECT_GE(listers.size(), 3u);
}

// A process that may start no more threads (its user's process limit) had
// the walk throw where the single walk lists everything.
TEST(WalkParallel, WalksOnTheThreadsItHasWhenNoMoreStart) {
  TempTree tree;
  grow(tree, 5);
  const auto outcome = testing::run_unprivileged([&] {
    const struct rlimit none { 1, 1 };
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
    try {
      WalkPool pool(4);
      return compare(single(tree.root(), {}, 0), parallel(pool, tree.root(), {}, 0));
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "same");
}

// Eight threads at a limit of 16 on a tree deeper than it, beside a wide
// folder and many small ones: helpers find no room and give folders back,
// idle descriptors are given up and their folders opened again, the walking
// thread gives up the wide folder's, and the items are still those of one
// thread under the same limit.
TEST(WalkParallel, GivesTheItemsOfTheSingleWalkWithinALowLimit) {
  TempTree tree;
  testing::grow_deep_tree(tree.root(), testing::DeepTree{.depth = 300, .side_every = 3});
  for (int i = 0; i < 100; ++i)
    tree.add({fmt::format("x{}/y/z/file", i), 1});
  // Folders of more than a piece inside one another, which the walking
  // thread lists itself, each with a descriptor it holds on the way down.
  std::string wide = "n";
  for (int level = 0; level < 8; ++level, wide += "/n") {
    for (int i = 0; i < 600; ++i)
      tree.add({fmt::format("{}/f{}", wide, i), 0});
  }
  const auto outcome = testing::run_unprivileged([&] {
    if (std::string why = testing::limit_open_files(16); !why.empty()) return why;
    ::alarm(120);
    const auto want = single(tree.root(), {}, 0);
    for (int round = 0; round < 3; ++round) {
      WalkPool pool(8);
      const std::string diff = compare(want, parallel(pool, tree.root(), {}, 0));
      if (diff != "same") return diff;
    }
    const FdBudget& budget = FdBudget::shared();
    if (budget.peak() > budget.limit())
      return fmt::format("held {} of {}", budget.peak(), budget.limit());
    return std::string("same");
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "same");
}

size_t allowed_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  EXPECT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  return static_cast<size_t>(CPU_COUNT(&cpus));
}

TEST(WalkThreads, FromTheVariableWhenItHoldsACount) {
  const size_t fallback = std::min<size_t>(allowed_cpus(), 4);
  const std::pair<const char*, size_t> cases[] = {
      {"1", 1},         {"6", 6},         {"64", 64},       {"0", fallback},
      {"65", fallback}, {"-2", fallback}, {"3x", fallback}, {"", fallback},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", value);
    EXPECT_EQ(walk_threads(), want) << value;
  }
}

// The machine's core count ignored the process's CPU affinity: under
// taskset -c 0 a scan still listed on as many threads as the machine has.
TEST(WalkThreads, WithoutTheVariableFollowTheCpusTheProcessMayRunOn) {
  testing::ScopedEnv env;
  env.set("BRUMLET_WALK_THREADS", std::nullopt);
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  const std::pair<size_t, size_t> cases[] = {{1, 1}, {2, 2}, {6, 4}};  // CPUs, threads
  for (const auto& [count, want] : cases) {
    if (count > allowed.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t i = 0; i < count; ++i)
      CPU_SET(allowed[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(walk_threads(), want) << count << " CPUs";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Each listed folder asked for its file system's type, which costs a
// system call that tells nothing new below the first folder of a device.
TEST(WalkFileSystems, AskedAtTheStartAndWhereTheDeviceChangesOnly) {
  TempTree tree;
  for (const std::string& file : testing::shape_files(testing::TreeShape::OneFilePerFolder))
    tree.add({file, 1});
  WalkPool pool(4);
  const std::pair<const char*, std::function<bool(const std::string&, const WalkOptions&)>>
      walkers[] = {
          {"single",
           [](const std::string& start, const WalkOptions& o) {
             return walk(start, o, [](const WalkItem&) { return WalkStep::Continue; });
           }},
          {"parallel",
           [&](const std::string& start, const WalkOptions& o) {
             return walk_parallel(pool, start, o,
                                  [](const WalkItem&) { return WalkStep::Continue; });
           }},
      };
  for (const auto& [walker, run] : walkers) {
    for (const WalkMetadata metadata :
         {WalkMetadata::Every, WalkMetadata::Files, WalkMetadata::None}) {
      std::atomic<int> asked{0};
      WalkOptions options;
      options.metadata = metadata;
      options.enter_filesystem = [&](const struct statfs&) {
        ++asked;
        return true;
      };
      run(tree.root(), options);
      EXPECT_EQ(asked.load(), 1) << walker << ", metadata " << static_cast<int>(metadata);
    }
    // From / into /proc, another device: asked for both, whatever else is
    // mounted, as nothing else is entered.
    std::mutex lock;
    std::set<long> types;
    WalkOptions options;
    options.metadata = WalkMetadata::None;
    options.max_depth = 2;
    options.filter = [](const WalkItem& item) { return item.depth == 0 || item.path == "/proc"; };
    options.enter_filesystem = [&](const struct statfs& fs) {
      std::lock_guard guard(lock);
      types.insert(static_cast<long>(fs.f_type));
      return true;
    };
    run("/", options);
    EXPECT_EQ(types.size(), 2u) << walker;
    EXPECT_EQ(types.count(PROC_SUPER_MAGIC), 1u) << walker;
  }
}

}  // namespace
}  // namespace brumlet
