// The scans at any depth, path length and open-file limit: the large-file,
// junk and duplicate scans answer the same at every limit and thread count,
// and hold no more folder descriptors than half the limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/digest_pool.h"
#include "engine/duplicates.h"
#include "engine/junk.h"
#include "engine/large_files.h"
#include "kit/fd.h"
#include "kit/fd_budget.h"
#include "testing/deep_tree.h"
#include "testing/fake_clock.h"
#include "testing/fake_program.h"
#include "testing/fd_limit.h"
#include "testing/recording_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using namespace std::chrono_literals;
using testing::Dir;
using testing::dump_events;
using testing::FakeProgram;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::TempTree;
using testing::TickingClock;
using testing::TreeEntry;

// The first difference between two replies, or "same".
std::string first_difference(const std::string& want, const std::string& got) {
  if (got == want) return "same";
  const size_t at = static_cast<size_t>(
      std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin());
  const size_t from = at < 120 ? 0 : at - 120;
  return fmt::format("from byte {} of {}:\n want {}\n got  {}", from, want.size(),
                     want.substr(from, 240), got.substr(from, 240));
}

// The large-file, junk and duplicate scans of a home whose cache is
// `cache`, with their events, and the budget's peak after them.
std::string scan_replies(const std::string& cache) {
  CancelFlag cancel{false};
  std::string out;
  {
    RecordingSink sink;
    TickingClock clock;
    auto r = scan_large_files_job(cache, 1000, cancel, sink, clock);
    out += (r ? to_json(*r).dump() : engine_error_display(r.error())) + "\n" + dump_events(sink);
  }
  {
    RecordingSink sink;
    TickingClock clock;
    auto r = scan_junk_job(sink, cancel, clock);
    out += (r ? to_json(*r).dump() : engine_error_display(r.error())) + "\n" + dump_events(sink);
  }
  {
    RecordingSink sink;
    TickingClock clock;
    auto r = scan_duplicates_job(cache, cancel, sink, clock);
    out += (r ? to_json(*r).dump() : engine_error_display(r.error())) + "\n" + dump_events(sink);
  }
  return out;
}

// The replies in an unprivileged child at `limit` (0: as it is) on `threads`
// walk threads, each run after the first compared with the first; a run
// held more descriptors than half the limit says so.
std::string scans_within(const std::string& cache, rlim_t limit, size_t threads, int runs = 1) {
  const auto outcome = testing::run_unprivileged([&] {
    if (limit != 0) {
      if (std::string why = testing::limit_open_files(limit); !why.empty()) return why;
    }
    ::alarm(240);  // scans that wait for descriptors end here
    ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", std::to_string(threads));
    const std::string first = scan_replies(cache);
    for (int run = 1; run < runs; ++run) {
      if (const std::string diff = first_difference(first, scan_replies(cache)); diff != "same")
        return fmt::format("run {} differs from the first, {}", run + 1, diff);
    }
    const FdBudget& budget = FdBudget::shared();
    if (budget.peak() > budget.limit())
      return fmt::format("held {} of a budget of {}", budget.peak(), budget.limit());
    return first;
  });
  return outcome.ok() ? *outcome : "failed: " + outcome.error();
}

// A home whose cache holds `deep` (a DeepTree of that depth, when not 0) and
// the folder of the attack at a low limit: 30 files and 100 folders of three
// levels with a file each.
struct ScanHome {
  explicit ScanHome(size_t deep) {
    for (int i = 0; i < 30; ++i)
      tree.add(TreeEntry(fmt::format("home/.cache/app/f{}", i), 2048).age(2h));
    for (int i = 0; i < 100; ++i)
      tree.add(TreeEntry(fmt::format("home/.cache/app/x{}/y/z/file", i), 2048).age(2h));
    tree.add({"tmp", Dir{}});
    if (deep > 0) {
      tree.add({"home/.cache/deep", Dir{}});
      testing::grow_deep_tree(tree.path("home/.cache/deep"), testing::DeepTree{.depth = deep});
    }
    env.set("HOME", tree.path("home"))
        .set("TMPDIR", tree.path("tmp"))
        .set("XDG_CACHE_HOME", std::nullopt)
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("CARGO_HOME", std::nullopt);
  }
  std::string cache() const { return tree.path("home/.cache"); }

  TempTree tree;
  ScopedEnv env;
  FakeProgram ps{"ps", "true"};
};

void scan_depth_table(std::initializer_list<size_t> depths, std::initializer_list<rlim_t> limits,
                      std::initializer_list<size_t> thread_counts) {
  for (const size_t depth : depths) {
    ScanHome home(depth);
    const std::string want = scans_within(home.cache(), 0, 1);
    ASSERT_EQ(want.find("failed: "), std::string::npos) << want;
    // The bottom's file, its path past PATH_MAX, is listed and grouped.
    std::string bottom = home.cache() + "/deep";
    for (size_t level = 0; level < depth; ++level)
      bottom += "/d";
    bottom = "\"" + bottom + "/f\"";
    const size_t listed = want.find(bottom);
    ASSERT_NE(listed, std::string::npos);
    ASSERT_NE(want.find(bottom, listed + 1), std::string::npos);
    for (const rlim_t limit : limits) {
      for (const size_t threads : thread_counts) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(first_difference(want, scans_within(home.cache(), limit, threads)), "same")
            << "depth " << depth << ", ulimit -n " << limit << ", " << threads << " threads";
        std::printf("depth %zu, ulimit -n %lu, %zu threads: %lld ms\n", depth,
                    static_cast<unsigned long>(limit), threads,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
      }
    }
  }
}

// At a limit below the depth, the large-file and junk scans lost what lay
// below an EMFILE item at one thread but not at two to eight, and the
// duplicate finder lost it at every thread count.
TEST(ScanLimits, ScansOfDeepTreesAnswerAsWithoutALimit) {
  scan_depth_table({3000, 10000}, {16, 64, 1024}, {1, 8});
}

// The whole table, by hand (--gtest_also_run_disabled_tests): some minutes.
TEST(ScanLimits, DISABLED_ScansAtEveryDepthLimitAndThreadCount) {
  scan_depth_table({3000, 10000, 100000}, {16, 24, 40, 64, 256, 1024}, {1, 2, 4, 8});
}

// At a limit of 16 to 40, scans on two to eight threads lost whole folders
// to EMFILE now and then, while one thread read all of them.
TEST(ScanLimits, AShallowHomeAtALowLimitAnswersAsWithOneThread) {
  ScanHome home(0);
  const std::string want = scans_within(home.cache(), 0, 1);
  ASSERT_EQ(want.find("failed: "), std::string::npos) << want;
  for (const rlim_t limit : {16, 24, 40}) {
    EXPECT_EQ(first_difference(want, scans_within(home.cache(), limit, 1)), "same") << limit;
    for (const size_t threads : {2, 4, 8}) {
      EXPECT_EQ(first_difference(want, scans_within(home.cache(), limit, threads, 6)), "same")
          << "ulimit -n " << limit << ", " << threads << " threads";
    }
  }
}

// UBSan checks a dynamic type it has not seen yet (its cache is small)
// through a pipe of its own, which a spent open-file limit refuses, and
// then reports a false mismatch: cases that spend the limit on purpose run
// in the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS() GTEST_SKIP() << "UBSan's type check needs descriptors"
#else
#define SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS() (void)0
#endif

// The duplicate scan of `root` on `threads` hash threads in an unprivileged
// child with `free` descriptors left under its open-file limit (0: as it
// is): the reply, or why there is none.
std::string duplicates_within(const std::string& root, size_t free, unsigned threads) {
  const auto outcome = testing::run_unprivileged([&] {
    ScopedEnv env;
    env.set("BRUMLET_HASH_THREADS", std::to_string(threads));
    auto scan = [&] {
      CancelFlag cancel{false};
      RecordingSink sink;
      TickingClock clock;
      auto r = scan_duplicates_job(root, cancel, sink, clock);
      return r ? to_json(*r).dump() : engine_error_display(r.error());
    };
    if (free != 0) {
      const rlim_t limit = testing::limit_leaving_free(free);
      if (std::string why = testing::limit_open_files(limit); !why.empty()) return why;
    }
    ::alarm(240);
    return scan();
  });
  return outcome.ok() ? *outcome : "failed: " + outcome.error();
}

// Sixteen readers sharing the two to four descriptors left (as at -n 6 to 8
// with nothing inherited) each gave up a copy after losing the race for a
// closed one 200 times in a row, or when the others had all closed theirs
// just before it looked; or when the C library held a descriptor for a
// moment on a new worker's first allocation.
TEST(ScanLimits, DuplicatesOnManyHashThreadsAtALowLimitKeepEveryCopy) {
  SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS();
  TempTree tree;
  for (int folder = 0; folder < 40; ++folder)
    for (int copy = 0; copy < 50; ++copy)
      tree.add(
          TreeEntry(fmt::format("d{}/c{}", folder, copy),
                    testing::Content{std::string(1024 + 37 * folder, char('a' + folder % 26))}));
  const std::string want = duplicates_within(tree.root(), 0, 1);
  ASSERT_EQ(want.find("failed: "), std::string::npos) << want;
  ASSERT_EQ(want.find("\"groups\":[]"), std::string::npos) << want;
  for (const size_t free : {2, 3, 4}) {
    for (int run = 0; run < 3; ++run)
      EXPECT_EQ(first_difference(want, duplicates_within(tree.root(), free, 16)), "same")
          << free << " descriptors free, run " << run + 1;
  }
}

// A reader the kernel refuses a descriptor while a walk holds folders waits
// for one to come back, and ends at Stop; where nothing it could wait for
// holds a descriptor, it drops the file at once. It dropped the file at
// once in every case, since no other reader held one.
TEST(ScanLimits, ADigestReaderRefusedWhileAWalkHoldsFoldersWaitsForOneBack) {
  SKIP_WHERE_UBSAN_NEEDS_DESCRIPTORS();
  TempTree tree;
  tree.add(TreeEntry("f", 2048));
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("f").c_str(), &st), 0);
  enum class Then { GiveAFolderBack, Stop, NothingHeld };
  const struct {
    Then then;
    unsigned threads;
    const char* want;
  } cases[] = {
      {Then::GiveAFolderBack, 1, "ok"},   {Then::GiveAFolderBack, 4, "ok"},
      {Then::Stop, 1, "not read"},        {Then::Stop, 4, "not read"},
      {Then::NothingHeld, 1, "not read"}, {Then::NothingHeld, 4, "not read"},
  };
  for (const auto& c : cases) {
    const auto outcome = testing::run_unprivileged([&]() -> std::string {
      if (std::string why = testing::limit_open_files(16); !why.empty()) return why;
      ::alarm(60);  // a reader that waits without an end
      ScopedEnv env;
      env.set("BRUMLET_HASH_THREADS", std::to_string(c.threads));
      DigestFiles files;
      files.add(tree.path("f"), st.st_dev);
      const std::vector<uint32_t> order{0};
      const std::vector<size_t> plans;
      CancelFlag cancel{false};
      // Started first: a thread's start is checked like a new type.
      std::unique_ptr<DigestSource> source;
      std::atomic<bool> started{false}, go{false};
      std::atomic<int> read{-1};
      std::thread reader([&] {
        started = true;
        while (!go)
          std::this_thread::yield();
        if (source != nullptr) read = source->prefix(0).read == Digest::Read::Ok;
      });
      while (!started)
        std::this_thread::yield();
      // A walk's folders, then the rest of the limit held elsewhere.
      auto open_root = [] { return UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
      struct HeldFolder {
        BudgetUnit unit;
        UniqueFd fd;
      };
      std::vector<HeldFolder> folders;
      if (c.then != Then::NothingHeld) {
        for (int i = 0; i < 2; ++i) {
          BudgetUnit unit = BudgetUnit::take(FdBudget::shared());
          folders.push_back({std::move(unit), open_root()});
        }
        if (!folders.back().unit || !folders.back().fd.valid()) {
          go = true;
          reader.join();
          return "no folder held";
        }
      }
      std::vector<UniqueFd> rest;
      for (UniqueFd fd = open_root(); fd.valid(); fd = open_root())
        rest.push_back(std::move(fd));
      // A pool's readers start at once.
      source = open_digest_source(files, order, plans, cancel);
      go = true;
      // Whether the reader was refused before this or after, the answer is
      // the same; the pause only lets it be refused first.
      std::this_thread::sleep_for(50ms);
      if (c.then == Then::GiveAFolderBack) {
        folders.front().fd.reset();  // closed before its room is given back, as a walk does
        folders.front().unit.reset();
      }
      if (c.then == Then::Stop) cancel = true;
      reader.join();
      return read == 1 ? "ok" : "not read";
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, c.want) << static_cast<int>(c.then) << ", " << c.threads << " threads";
  }
}

}  // namespace
}  // namespace brumlet
