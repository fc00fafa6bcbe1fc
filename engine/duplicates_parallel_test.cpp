// The pool's scan against the one-thread scan on the same tree: the same
// reply and the same events, byte for byte, at any thread count, whether it
// reads every device in parallel or as one stream, from memory or not.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/blake3/blake3_impl.h"
#include "engine/digest_pool.h"
#include "engine/duplicates.h"
#include "engine/hash_threads.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/thread_limit.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::TempTree;

std::string bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  for (char& c : out)
    c = static_cast<char>(rng());
  return out;
}

// Moves on by 30 ms at every reading, so the 80 ms rule drops some offered
// events and keeps others, the same ones whenever the readings are the same.
class SteppingClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return now_ += std::chrono::milliseconds(30); }

 private:
  mutable std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

// Copies, same-size files that differ only in their last byte or past the
// first 128 KiB or in their last 1 MiB piece, unreadable members and an
// unreadable folder, and enough small files that the pool's look-ahead wraps.
void build_tree(TempTree& tree) {
  std::mt19937 rng(5);
  for (int i = 0; i < 700; ++i) {
    const size_t size = 1024 + 512 * (rng() % 6);
    tree.add({"small/" + std::to_string(i % 9) + "/" + std::to_string(i),
              Content{bytes(size, static_cast<uint32_t>(rng() % 40))}});
  }
  for (int i = 0; i < 6; ++i) {
    std::string late = bytes(3000, 77);
    if (i % 2) late.back() ^= 1;
    tree.add({"late-small/" + std::to_string(i), Content{late}});
  }
  const std::string mid = bytes(200000, 8);
  for (int i = 0; i < 5; ++i) {
    std::string copy = mid;
    if (i >= 3) copy[190000] ^= 1;
    tree.add({"mid/" + std::to_string(i), Content{copy}});
  }
  const std::string big = bytes(2 * 1048576 + 4321, 9);
  for (int i = 0; i < 4; ++i) {
    std::string copy = big;
    if (i == 3) copy[2 * 1048576 + 10] ^= 1;
    tree.add({"big/" + std::to_string(i), Content{copy}});
  }
  tree.add({"locked/x", Content{mid}});
  tree.chmod("locked", 0000);
  tree.chmod("mid/1", 0000);
  tree.chmod("big/2", 0000);
  tree.chmod("small/3/3", 0000);
  ASSERT_EQ(::link(tree.path("big/0").c_str(), tree.path("big/hard").c_str()), 0);
}

// How a scan reads: `threads` readers of every device; or, with `nowait`,
// every device as a spinning disk, on `threads` cores, where a read of
// memory finds what `nowait` says ("real": what is there; "hit", "miss",
// or "mixed": some pieces of some files).
struct Road {
  unsigned threads;
  const char* nowait = nullptr;
};

std::string describe(const Road& road) {
  return std::to_string(road.threads) +
         (road.nowait ? std::string(" cores, ") + road.nowait : std::string(" threads"));
}

// Sets the hash threads a road stands for: a count of its own, or the
// automatic choice on a made-up disk and core count.
void take_road(testing::ScopedEnv& env, const Road& road) {
  if (road.nowait == nullptr) {
    env.set("BRUMLET_HASH_THREADS", std::to_string(road.threads));
    return;
  }
  env.unset("BRUMLET_HASH_THREADS");
  env.set("BRUMLET_TEST_HASH_DISK", "rotational");
  env.set("BRUMLET_TEST_HASH_CORES", std::to_string(road.threads));
  env.set("BRUMLET_TEST_NOWAIT", road.nowait);
}

// The reply and the events; the flag is set once `cancel_after` events
// were sent, when that is not 0. `flag`, when given, is the scan's flag.
std::string scan_text(const std::string& root, Road road, size_t cancel_after = 0,
                      CancelFlag* flag = nullptr) {
  testing::ScopedEnv env;
  take_road(env, road);
  CancelFlag own{false};
  CancelFlag& cancel = flag != nullptr ? *flag : own;
  struct Sink final : EventSink {
    Sink(CancelFlag& c, size_t n) : cancel(c), left(n) {}
    bool emit(std::string_view name, const ordered_json& payload) override {
      text += std::string(name) + " " + payload.dump() + "\n";
      if (left > 0 && --left == 0) cancel = true;
      return true;
    }
    CancelFlag& cancel;
    size_t left;
    std::string text;
  } sink(cancel, cancel_after);
  SteppingClock clock;
  auto r = scan_duplicates_job(root, cancel, sink, clock);
  return sink.text + (r.ok() ? to_json(*r).dump() : engine_error_display(r.error()));
}

const char* const kNowait[] = {"real", "hit", "miss", "mixed"};

// First-bytes digests of files of one size, which the readers hash
// together: groups of 1, N - 1, N and N + 1 files for N lanes, around the
// block and chunk edges and the first-bytes limit, on every road and at
// every vector width. In each group after the first, one member opens but
// fails on its read (/proc/self/mem, a regular file that cannot be read at
// its start): only it is unreadable.
TEST(DigestSource, FilesOfOneSizeOnEveryRoadAtEveryWidth) {
  const size_t lengths[] = {1024,       1025,   1087,   2048,  2049, 7 * 1024 + 1000,
                            65536 + 64, 131071, 131072, 131073};
  const size_t widths[] = {0, 4, 8, 16};
  const Road roads[] = {{1}, {4}, {4, "miss"}, {4, "hit"}};
  TempTree tree;
  DigestFiles files;
  std::vector<uint32_t> order;
  std::vector<std::string> want;  // hex, or empty for an unreadable member
  struct stat st {};
  for (const size_t length : lengths) {
    for (const size_t group : {1, 3, 4, 5, 7, 8, 9}) {
      for (size_t k = 0; k < group; ++k) {
        const std::string name = fmt::format("{}-{}/{}", length, group, k);
        if (k == 1) {
          ASSERT_EQ(::stat("/proc/self/mem", &st), 0);
          order.push_back(files.add("/proc/self/mem", st.st_dev));
          want.emplace_back();
          continue;
        }
        const std::string content =
            bytes(length, static_cast<uint32_t>(length * 31 + group * 7 + k));
        tree.add({name, Content{content}});
        ASSERT_EQ(::stat(tree.path(name).c_str(), &st), 0);
        order.push_back(files.add(tree.path(name), st.st_dev));
        Blake3 hasher;
        const size_t prefix = std::min(length, kDuplicatePrefixBytes);
        hasher.update(content.data(), prefix / 2);
        hasher.update(content.data() + prefix / 2, prefix - prefix / 2);
        want.push_back(to_hex(hasher.finalize()));
      }
    }
  }
  for (const size_t lanes : widths) {
#if defined(__x86_64__)
    if ((lanes == 16 && !__builtin_cpu_supports("avx512vl")) ||
        (lanes == 8 && !__builtin_cpu_supports("avx2")) ||
        (lanes == 4 && !__builtin_cpu_supports("sse4.1")))
      continue;
#else
    if (lanes != 0) continue;
#endif
    blake3_detail::limit_lanes(lanes);
    for (const Road& road : roads) {
      testing::ScopedEnv env;
      take_road(env, road);
      CancelFlag cancel{false};
      const std::vector<size_t> plans;
      auto source = open_digest_source(files, order, plans, cancel);
      for (size_t p = 0; p < order.size(); ++p) {
        const Digest d = source->prefix(order[p]);
        EXPECT_EQ(d.read == Digest::Read::Ok ? to_hex(d.value) : "", want[p])
            << files.path(order[p]) << ", " << describe(road) << ", " << blake3_backend();
      }
    }
  }
  blake3_detail::limit_lanes(16);
}

TEST(ScanDuplicatesInParallel, GivesTheOneThreadReplyAndEventsAtAnyThreadCount) {
  TempTree tree;
  build_tree(tree);
  auto answer = testing::run_unprivileged([&] {
    const std::string single = scan_text(tree.root(), {1});
    if (single.find("\"groups\":[{") == std::string::npos) return "no groups found:\n" + single;
    std::mt19937 rng(std::random_device{}());
    std::vector<Road> roads;
    for (int round = 0; round < 16; ++round)
      roads.push_back({2 + static_cast<unsigned>(rng() % 15)});
    // The stream with no other core to hash on, and with several.
    for (const char* nowait : kNowait) {
      roads.push_back({1, nowait});
      roads.push_back({2 + static_cast<unsigned>(rng() % 15), nowait});
    }
    for (const Road& road : roads) {
      const std::string other = scan_text(tree.root(), road);
      if (other != single)
        return "differs on " + describe(road) + ":\n" + other + "\nvs\n" + single;
    }
    return std::string("same");
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "same");
}

// Cancelling at each event in turn: wherever it lands, both scans stop at
// the same point with the same events.
TEST(ScanDuplicatesInParallel, CancelsAtTheSamePointAsOneThread) {
  TempTree tree;
  build_tree(tree);
  std::mt19937 rng(3);
  for (size_t after = 1; after <= 12; ++after) {
    const unsigned threads = 1 + rng() % 8;
    const Road road{threads, after % 3 == 0 ? nullptr : kNowait[after % 4]};
    EXPECT_EQ(scan_text(tree.root(), road, after), scan_text(tree.root(), {1}, after))
        << "cancelled after " << after << " events, " << describe(road);
  }
}

// A process that may start no more readers, or only some of those asked
// for, had the scan throw from the pool, or end the program with the
// readers that had started.
TEST(ScanDuplicatesInParallel, GivesTheOneThreadAnswerOnTheReadersThatStart) {
  TempTree tree;
  build_tree(tree);
  // On one stream the stream starts first: with 1 more it has no worker to
  // hash for it, with 2 one.
  const struct {
    unsigned more;  // threads that may still start
    Road road;
    size_t cancel_after;  // events, or 0
  } cases[] = {{0, {4}, 0},          {1, {4}, 0},          {2, {4}, 0},
               {2, {64}, 0},         {1, {4}, 3},          {2, {64}, 6},
               {0, {4, "miss"}, 0},  {1, {4, "miss"}, 0},  {2, {4, "miss"}, 0},
               {3, {4, "mixed"}, 0}, {2, {64, "miss"}, 6}, {3, {4, "mixed"}, 3}};
  for (const auto& c : cases) {
    auto answer = testing::run_unprivileged([&] {
      const std::string single = scan_text(tree.root(), {1}, c.cancel_after);
      if (std::string why = testing::limit_threads(c.more); !why.empty()) return why;
      const std::string limited = scan_text(tree.root(), c.road, c.cancel_after);
      return limited == single ? std::string("same") : limited + "\nvs\n" + single;
    });
    if (!answer.ok()) {
      ADD_FAILURE() << answer.error() << ", " << c.more << " more, " << describe(c.road);
      continue;
    }
    EXPECT_EQ(*answer, "same") << c.more << " more, " << describe(c.road) << ", cancelled after "
                               << c.cancel_after;
  }
}

// The hashing of whole-content pieces held back until the stream stops
// reading: without a bound it read on past the end of a file. A cancel
// while it reads one ends the scan.
TEST(ScanDuplicatesOnOneStream, HoldsAtMostTwoPiecesPerCoreReadAndNotHashed) {
  const std::string content = bytes(8 * kDuplicatePieceBytes + 1234, 11);
  std::string other = content;
  other.back() ^= 1;
  TempTree tree{{"a", Content{content}}, {"b", Content{content}}, {"c", Content{other}}};
  const std::string single = scan_text(tree.root(), {1});
  ASSERT_NE(single.find("\"groups\":[{"), std::string::npos) << single;
  const struct {
    unsigned cores;
    bool cancel;  // at the first piece hashed
  } cases[] = {{1, false}, {3, false}, {2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores" + (c.cancel ? ", cancelled" : ""));
    CancelFlag cancel{false};
    std::mutex mutex;
    std::condition_variable stopped;
    size_t most = 0;  // held at a pause that opened the gate or after
    size_t bound = 0;
    bool open = c.cancel;
    StreamProbe probe;
    probe.paused = [&](size_t held, size_t limit) {
      std::lock_guard<std::mutex> lock(mutex);
      bound = limit;
      // First bytes alone are less than a piece.
      if (held > kDuplicatePieceBytes) open = true;
      if (open) most = std::max(most, held);
      stopped.notify_all();
    };
    probe.hashing_piece = [&] {
      if (c.cancel) cancel = true;
      std::unique_lock<std::mutex> lock(mutex);
      stopped.wait(lock, [&] { return open; });
    };
    set_stream_probe(&probe);
    const std::string text = scan_text(tree.root(), {c.cores, "miss"}, 0, &cancel);
    set_stream_probe(nullptr);
    if (c.cancel) {
      EXPECT_EQ(text, "operation cancelled");
      continue;
    }
    EXPECT_EQ(text, single);
    EXPECT_EQ(bound, 2 * c.cores * kDuplicatePieceBytes);
    EXPECT_GT(most, kDuplicatePieceBytes);
    EXPECT_LE(most, bound);
  }
}

TEST(HashThreads, TheVariableForcesACountAndIsIgnoredWhenNotOne) {
  const struct {
    const char* value;
    unsigned forced;
  } cases[] = {{"8", 8}, {"1", 1}, {"0", 0}, {"", 0}, {"-2", 0}, {"4x", 0}, {"1000", 64}};
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    env.set("BRUMLET_HASH_THREADS", std::string(c.value));
    EXPECT_EQ(forced_hash_threads(), c.forced) << '"' << c.value << '"';
  }
}

TEST(HashThreads, ADeviceWithNoDiskBehindItIsReadAsOneStream) {
  // Major 0 numbers memory and stacked file systems, which have no queue.
  EXPECT_FALSE(reads_in_parallel(makedev(0, 4242)));
}

}  // namespace
}  // namespace brumlet
