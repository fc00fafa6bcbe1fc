// Walks at any depth and path length within the open-file limit: the single
// and the parallel walk give every item at every limit and thread count, hold
// no more folder descriptors than half the limit, and never enter a folder
// swapped mid-walk for another or for a link.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fd_budget.h"
#include "kit/walker.h"
#include "testing/deep_tree.h"
#include "testing/fd_limit.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"
#include "testing/walk_line.h"

namespace brumlet {
namespace {

using testing::TempTree;
using testing::walk_line;

// A walk in an unprivileged child whose open-file limit is `limit` (0: as it
// is), on `threads` threads (1: the single walk): its items as a count and a
// digest, its first error item, and the descriptors it held at most, as the
// budget counted them and as sampled open while it ran. On one thread each
// item's folder descriptor is checked to hold it: a folder given up and
// opened again must be the very folder.
struct BudgetRun {
  std::string items;
  size_t budget = 0;
  size_t peak = 0;
  size_t most_open = 0;  // beyond those open before the walk
};

BudgetRun walk_within(const std::string& root, size_t threads, rlim_t limit) {
  const auto outcome = testing::run_unprivileged([&] {
    if (limit != 0) {
      if (std::string why = testing::limit_open_files(limit); !why.empty()) return why;
    }
    ::alarm(120);  // a walk that waits for descriptors ends here
    testing::DescriptorPeak open;
    const size_t before = testing::open_descriptors();
    std::atomic<size_t> filtered{0};
    WalkOptions options;
    // Counting open descriptors costs a call per possible one.
    const bool sampled = limit != 0;
    options.filter = [&](const WalkItem&) {
      if (++filtered % 256 == 0 && sampled) open.sample();
      return true;
    };
    size_t count = 0;
    size_t errors = 0;
    std::string first_error;
    uint64_t digest = 1469598103934665603ULL;
    const auto visit = [&](const WalkItem& item) {
      std::string line = walk_line(item);
      struct stat st {};
      if (threads == 1 && item.depth > 0 && !item.is_error() &&
          ::fstatat(item.parent_fd, std::string(item.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        line += " not in its folder's descriptor";
      for (const char c : line)
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      if (item.is_error() && errors++ == 0) first_error = line.substr(0, 200);
      if (++count % 256 == 0 && sampled) open.sample();
      return WalkStep::Continue;
    };
    if (threads == 1) {
      walk(root, options, visit);
    } else {
      WalkPool pool(threads);
      walk_parallel(pool, root, options, visit);
    }
    const FdBudget& budget = FdBudget::shared();
    return fmt::format("{} items {:x}, {} errors {}\n{} {} {}", count, digest, errors, first_error,
                       budget.limit(), budget.peak(), open.most() - std::min(open.most(), before));
  });
  if (!outcome.ok()) return BudgetRun{outcome.error()};
  BudgetRun run;
  const size_t cut = outcome->rfind('\n');
  run.items = outcome->substr(0, cut);
  std::sscanf(outcome->c_str() + cut + 1, "%zu %zu %zu", &run.budget, &run.peak, &run.most_open);
  return run;
}

// Every depth walks whole at every limit and thread count, giving the items
// a walk without a lowered limit gives, within half the limit.
void walk_depth_table(std::initializer_list<size_t> depths, std::initializer_list<rlim_t> limits,
                      std::initializer_list<size_t> thread_counts) {
  for (const size_t depth : depths) {
    TempTree tree;
    testing::grow_deep_tree(tree.root(), testing::DeepTree{.depth = depth});
    const BudgetRun want = walk_within(tree.root(), 1, 0);
    ASSERT_NE(want.items.find(", 0 errors"), std::string::npos) << want.items;
    for (const rlim_t limit : limits) {
      for (const size_t threads : thread_counts) {
        const auto started = std::chrono::steady_clock::now();
        const BudgetRun got = walk_within(tree.root(), threads, limit);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        SCOPED_TRACE(fmt::format("depth {}, ulimit -n {}, {} threads", depth, limit, threads));
        EXPECT_EQ(got.items, want.items);
        EXPECT_EQ(got.budget, limit / 2);
        EXPECT_LE(got.peak, got.budget);
        EXPECT_LE(got.most_open, got.budget);
        std::printf("depth %zu, ulimit -n %lu, %zu threads: %lld ms, peak %zu of %zu, %zu open\n",
                    depth, static_cast<unsigned long>(limit), threads,
                    static_cast<long long>(ms.count()), got.peak, got.budget, got.most_open);
      }
    }
  }
}

// The single walk held one descriptor per level and gave an EMFILE item
// near the limit; the parallel walk lost whole folders to EMFILE, and so
// depended on its thread count.
TEST(WalkBudget, DeepTreesWalkWholeWithinTheLimitAtAnyThreadCount) {
  walk_depth_table({3000, 10000}, {16, 64, 1024}, {1, 8});
}

// The whole table, by hand (--gtest_also_run_disabled_tests): some minutes.
TEST(WalkBudget, DISABLED_EveryDepthLimitAndThreadCount) {
  walk_depth_table({3000, 10000, 100000}, {16, 24, 40, 64, 256, 1024}, {1, 2, 4, 8});
}

// Twelve chains, each with folders beside it along the way and a file `leaf`
// at its top, so that a walk at a low limit gives descriptors up and opens
// folders again.
void grow_chains(TempTree& tree, const std::string& under, const std::string& leaf) {
  for (int b = 0; b < 12; ++b) {
    const std::string chain = fmt::format("{}/b{}", under, b);
    tree.add({chain + "/" + leaf, 1});
    testing::grow_deep_tree(
        tree.path(chain), testing::DeepTree{.depth = 100, .wide = 0, .side_every = 5, .files = 1});
  }
}

// A folder whose descriptor was given up is opened again through ".." from
// the folder below, or by name; swapped meanwhile for a link or for another
// folder, it is never entered in its place.
TEST(WalkBudget, AFolderSwappedMidWalkIsNeverEntered) {
  enum class Swap { ForALink, ForAFolder, WithTheFolderBelowMovedOut };
  struct Case {
    Swap swap;
    const char* name;
    // What one thread lists: back through ".." it finds the moved folder
    // and lists all of it. With the folder below moved out, ".." leads
    // elsewhere: the swapped folder is listed further only where its own
    // descriptor was kept, else the link by name is not taken and the rest
    // of it is left out with an error item (which one depends on the
    // listing order; the folder cache's own test has both ways).
    const char* single;
  };
  const Case cases[] = {
      {Swap::ForALink, "a link", "bottoms 12, error []"},
      {Swap::ForAFolder, "a folder", "bottoms 12, error []"},
      {Swap::WithTheFolderBelowMovedOut, "a link, the folder below moved out", nullptr},
  };
  for (const Case& c : cases) {
    for (const size_t threads : {size_t{1}, size_t{8}}) {
      SCOPED_TRACE(fmt::format("swapped for {}, {} threads", c.name, threads));
      TempTree tree{{"walked/keep", 1}, {"away/x", 1}};
      grow_chains(tree, "walked/a", "real");
      grow_chains(tree, "outside", "secret");
      // The child may move them: a folder moved to another one has its ".."
      // rewritten too.
      for (const std::string folder : {"", "walked", "walked/a", "away", "outside"})
        tree.chmod(folder, 0777);
      for (int b = 0; b < 12; ++b)
        tree.chmod(fmt::format("walked/a/b{}", b), 0777);
      const std::string a = tree.path("walked/a");
      const auto outcome = testing::run_unprivileged([&] {
        if (std::string why = testing::limit_open_files(16); !why.empty()) return why;
        ::alarm(120);
        std::atomic<bool> tried{false};
        std::atomic<bool> swapped{false};
        WalkOptions options;
        options.filter = [&](const WalkItem& item) {
          if (item.depth < 60 || tried.exchange(true)) return true;
          if (c.swap == Swap::WithTheFolderBelowMovedOut) {
            const std::string_view below = item.path.substr(a.size() + 1);
            const std::string chain(below.substr(0, below.find('/')));
            if (::rename((a + "/" + chain).c_str(), tree.path("away/" + chain).c_str()) != 0)
              return true;
          }
          if (::rename(a.c_str(), tree.path("away/a").c_str()) != 0) return true;
          swapped = c.swap == Swap::ForAFolder
                        ? ::rename(tree.path("outside").c_str(), a.c_str()) == 0
                        : ::symlink(tree.path("outside").c_str(), a.c_str()) == 0;
          return true;
        };
        size_t bottoms = 0;
        std::string entered;
        std::string errors;
        const auto visit = [&](const WalkItem& item) {
          if (item.name == "f") ++bottoms;
          if (item.name == "secret" && entered.empty()) entered = std::string(item.path);
          if (item.is_error()) errors += fmt::format("{} {}", item.name, item.error);
          return WalkStep::Continue;
        };
        bool finished = false;
        if (threads == 1) {
          finished = walk(tree.path("walked"), options, visit);
        } else {
          WalkPool pool(threads);
          finished = walk_parallel(pool, tree.path("walked"), options, visit);
        }
        // More threads open the swapped folder's subfolders by name too,
        // whatever is left of them.
        return fmt::format("swapped {}, finished {}, entered [{}], {}", swapped.load(), finished,
                           entered,
                           threads == 1 && c.single != nullptr
                               ? fmt::format("bottoms {}, error [{}]", bottoms, errors)
                               : "any");
      });
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(*outcome, fmt::format("swapped true, finished true, entered [], {}",
                                      threads == 1 && c.single != nullptr ? c.single : "any"));
    }
  }
}

}  // namespace
}  // namespace brumlet
