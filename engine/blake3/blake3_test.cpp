#include "engine/blake3/blake3.h"

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/blake3/blake3_impl.h"
#include "kit/fd.h"
#include "testing/temp_tree.h"
#include "testing/thread_limit.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

std::vector<uint8_t> pattern(size_t length) {
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i)
    data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

struct Vector {
  size_t length;
  std::string hex;
};

std::vector<Vector> load_vectors() {
  std::ifstream in(BRUMLET_BLAKE3_VECTORS);
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    fields >> v.length >> v.hex;
    out.push_back(v);
  }
  return out;
}

// Feeds the input in pieces of random length, some empty, some spanning
// chunks, some long enough for the vector code to start at any chunk.
Blake3Digest hash_in_pieces(const std::vector<uint8_t>& data, std::mt19937& rng) {
  Blake3 hasher;
  size_t done = 0;
  std::uniform_int_distribution<size_t> small(0, 3 * 1024 + 7), large(0, 40000);
  while (done < data.size()) {
    const size_t n = std::min(rng() % 2 ? small(rng) : large(rng), data.size() - done);
    hasher.update(data.data() + done, n);
    done += n;
  }
  return hasher.finalize();
}

bool have_lanes(size_t lanes) {
#if defined(__x86_64__)
  switch (lanes) {
    case 16:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case 8:
      return __builtin_cpu_supports("avx2");
    case 4:
      return __builtin_cpu_supports("sse4.1");
  }
#endif
  return lanes == 0;
}

// Restores the widest code when a case ends.
struct LanesLimit {
  explicit LanesLimit(size_t lanes) { blake3_detail::limit_lanes(lanes); }
  ~LanesLimit() { blake3_detail::limit_lanes(16); }
};

// The same digests from every vector width this processor has, and from the
// portable code alone.
TEST(Blake3, KnownDigestsWholeAndInPiecesAtEveryWidth) {
  const auto vectors = load_vectors();
  ASSERT_GE(vectors.size(), 30u);
  const struct {
    size_t lanes;
    const char* backend;
  } widths[] = {{0, "portable"}, {4, "sse4.1"}, {8, "avx2"}, {16, "avx512"}};
  int checked = 0;
  for (const auto& width : widths) {
    if (!have_lanes(width.lanes)) continue;
    LanesLimit limit(width.lanes);
    ASSERT_STREQ(blake3_backend(), width.backend);
    std::mt19937 rng(7);
    for (const Vector& v : vectors) {
      const auto data = pattern(v.length);
      EXPECT_EQ(to_hex(Blake3::hash(data.data(), data.size())), v.hex)
          << v.length << " whole, " << width.backend;
      for (int round = 0; round < 8; ++round)
        EXPECT_EQ(to_hex(hash_in_pieces(data, rng)), v.hex)
            << v.length << " in pieces, " << width.backend;
    }
    ++checked;
  }
  RecordProperty("widths_checked", checked);
}

// Groups of inputs of one length through the lane path, against the
// incremental hasher: every length to 2,048 and k * 1,024 + t for k = 2 and
// 7 and every t, in groups of 1, N - 1, N and N + 1 inputs for a width of N
// lanes, each input of its own content and exactly its length long, so that
// a read past its end shows under AddressSanitizer.
TEST(Blake3, InputsOfOneLengthAcrossTheLanesAtEveryWidth) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 2048; ++n)
    lengths.push_back(n);
  for (size_t k : {2, 7})
    for (size_t t = 0; t <= 1024; ++t)
      if (k * 1024 + t > 2048) lengths.push_back(k * 1024 + t);
  std::vector<size_t> widths;
  for (const size_t lanes : {0, 4, 8, 16})
    if (have_lanes(lanes)) widths.push_back(lanes);
  const size_t most = std::max<size_t>(widths.back(), 2) + 1;
  for (const size_t length : lengths) {
    std::vector<std::vector<uint8_t>> inputs(most, std::vector<uint8_t>(length));
    std::vector<Blake3Digest> want(most);
    std::vector<const uint8_t*> at(most);
    for (size_t k = 0; k < most; ++k) {
      for (size_t i = 0; i < length; ++i)
        inputs[k][i] = static_cast<uint8_t>((i * 7 + k * 13 + i / 1024) % 251);
      Blake3 hasher;
      hasher.update(inputs[k].data(), length / 3);
      hasher.update(inputs[k].data() + length / 3, length - length / 3);
      want[k] = hasher.finalize();
      at[k] = inputs[k].data();
    }
    for (const size_t lanes : widths) {
      LanesLimit limit(lanes);
      const size_t n = std::max<size_t>(lanes, 2);
      for (const size_t group : {size_t{1}, n - 1, n, n + 1}) {
        std::vector<Blake3Digest> got(group);
        blake3_hash_many(at.data(), group, length, got.data());
        for (size_t k = 0; k < group; ++k)
          ASSERT_EQ(to_hex(got[k]), to_hex(want[k])) << "length " << length << ", input " << k
                                                     << " of " << group << ", " << blake3_backend();
      }
    }
  }
  RecordProperty("widths_checked", static_cast<int>(widths.size()));
}

// Files through the piece reader: the known digests on one thread, and
// files of several pieces, around piece boundaries and the size where more
// threads start, equal to the in-memory digest at any thread count.
TEST(Blake3, FilesOnOneAndSeveralThreads) {
  testing::TempTree tree;
  std::mt19937 rng(11);
  for (const Vector& v : load_vectors()) {
    const auto data = pattern(v.length);
    const std::string name = "v" + std::to_string(v.length);
    tree.add({name, testing::Content{std::string(data.begin(), data.end())}});
    UniqueFd fd(::open(tree.path(name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    Blake3Digest digest{};
    ASSERT_EQ(blake3_file(fd.get(), 4, nullptr, digest), FileHashStatus::Ok);
    EXPECT_EQ(to_hex(digest), v.hex) << v.length;
  }
  constexpr size_t kMiB = 1 << 20;
  const size_t lengths[] = {3 * kMiB,
                            3 * kMiB + 1,
                            kBlake3ParallelBytes - 1,
                            kBlake3ParallelBytes,
                            kBlake3ParallelBytes + 1,
                            13 * kMiB + 1025};
  for (size_t length : lengths) {
    std::string bytes(length, '\0');
    for (char& c : bytes)
      c = static_cast<char>(rng());
    const auto expected = to_hex(Blake3::hash(bytes.data(), bytes.size()));
    const std::string name = "big" + std::to_string(length);
    tree.add({name, testing::Content{bytes}});
    UniqueFd fd(::open(tree.path(name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      Blake3Digest digest{};
      ASSERT_EQ(blake3_file(fd.get(), threads, nullptr, digest), FileHashStatus::Ok);
      EXPECT_EQ(to_hex(digest), expected) << length << " on " << threads << " threads";
    }
  }
}

TEST(Blake3, FileHashingStopsAndReportsReadErrors) {
  testing::TempTree tree;
  tree.add({"big", testing::Content{std::string(kBlake3ParallelBytes + 5, 'x')}});
  UniqueFd fd(::open(tree.path("big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::atomic<bool> stop{true};
  for (unsigned threads : {1u, 4u}) {
    Blake3Digest digest{};
    EXPECT_EQ(blake3_file(fd.get(), threads, &stop, digest), FileHashStatus::Stopped) << threads;
  }
  // A folder opens but cannot be read.
  UniqueFd dir(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  Blake3Digest digest{};
  EXPECT_EQ(blake3_file(dir.get(), 1, nullptr, digest), FileHashStatus::ReadError);
}

// A process that may start no more threads, or only some of those asked
// for, had blake3_file throw, or end the program with helpers still running.
TEST(Blake3, FilesHashOnTheThreadsThatStartUnderAProcessLimit) {
  testing::TempTree tree;
  std::mt19937 rng(12);
  std::string bytes(13 * (1 << 20) + 1025, '\0');
  for (char& c : bytes)
    c = static_cast<char>(rng());
  tree.add({"big", testing::Content{bytes}});
  const auto expected = to_hex(Blake3::hash(bytes.data(), bytes.size()));
  UniqueFd fd(::open(tree.path("big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const struct {
    unsigned more;  // threads that may still start
    unsigned threads;
  } cases[] = {{0, 4}, {0, 64}, {1, 4}, {2, 8}, {2, 64}};
  for (const auto& c : cases) {
    const auto outcome = testing::run_unprivileged([&] {
      if (std::string why = testing::limit_threads(c.more); !why.empty()) return why;
      Blake3Digest digest{};
      if (blake3_file(fd.get(), c.threads, nullptr, digest) != FileHashStatus::Ok)
        return std::string("not hashed");
      return to_hex(digest);
    });
    if (!outcome.ok()) {
      ADD_FAILURE() << outcome.error() << ", " << c.more << " more, " << c.threads << " threads";
      continue;
    }
    EXPECT_EQ(*outcome, expected) << c.more << " more, " << c.threads << " threads";
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  const auto data = pattern(5000);
  Blake3 hasher;
  hasher.update(data.data(), 2048);
  EXPECT_EQ(hasher.finalize(), Blake3::hash(data.data(), 2048));
  hasher.update(data.data() + 2048, data.size() - 2048);
  EXPECT_EQ(hasher.finalize(), Blake3::hash(data.data(), data.size()));
}

TEST(Blake3, VectorBackEndsAgreeWithThePortableCode) {
  using namespace blake3_detail;
  struct BackEnd {
    const char* name;
    bool supported;
    HashChunksFn fn;
    HashParentsFn parents;
    size_t lanes;
  };
  const BackEnd backends[] = {
#if defined(__x86_64__)
    {"sse4.1", __builtin_cpu_supports("sse4.1") != 0, hash_chunks_sse41, hash_parents_sse41, 4},
    {"avx2", __builtin_cpu_supports("avx2") != 0, hash_chunks_avx2, hash_parents_avx2, 8},
    {"avx512", __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0,
     hash_chunks_avx512, hash_parents_avx512, 16},
#endif
  };
  const auto data = pattern(32 * kChunkLen);
  // Counters that cross 2^32 exercise the high counter word in every lane.
  const uint64_t counter = (uint64_t{1} << 32) - 5;
  std::vector<uint32_t> expected(32 * 8), got(32 * 8);
  hash_chunks_portable(data.data(), 32, kIv, counter, expected.data());
  int checked = 0;
  for (const BackEnd& b : backends) {
    if (!b.supported) continue;
    std::fill(got.begin(), got.end(), 0);
    b.fn(data.data(), 32, kIv, counter, got.data());
    EXPECT_EQ(got, expected) << b.name;
    // The chunk values, folded into 16 parents in place.
    std::vector<uint32_t> parents = got, expected_parents(16 * 8);
    hash_parents_portable(expected.data(), 16, expected_parents.data());
    b.parents(parents.data(), 16, parents.data());
    parents.resize(16 * 8);
    EXPECT_EQ(parents, expected_parents) << b.name;
    ++checked;
  }
  RecordProperty("backends_checked", checked);
}

std::string b3sum(const std::string& path) {
  const std::string cmd = "b3sum --no-names '" + path + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) return "b3sum failed";
  std::string out(line);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumOnRandomFiles) {
  std::mt19937_64 rng(42);
  testing::TempTree tree;
  // Sizes around the 16-chunk vector width and the first-bytes limit, and a
  // few odd ones up to several MiB and past the size where threads start.
  const size_t sizes[] = {16 * 1024 + 1,
                          64 * 1024,
                          131072,
                          131073,
                          1048577,
                          3 * 1048576 + 12345,
                          kBlake3ParallelBytes + 65 * 1024 + 7};
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    for (char& c : bytes)
      c = static_cast<char>(rng());
    const std::string name = "f" + std::to_string(size);
    tree.add({name, testing::Content{bytes}});
    const std::string want = b3sum(tree.path(name));
    for (const size_t lanes : {0, 4, 8, 16}) {
      if (!have_lanes(lanes)) continue;
      LanesLimit limit(lanes);
      EXPECT_EQ(to_hex(Blake3::hash(bytes.data(), bytes.size())), want)
          << size << ", " << blake3_backend();
      UniqueFd fd(::open(tree.path(name).c_str(), O_RDONLY | O_CLOEXEC));
      Blake3Digest digest{};
      ASSERT_EQ(blake3_file(fd.get(), 2, nullptr, digest), FileHashStatus::Ok);
      EXPECT_EQ(to_hex(digest), want) << size << " read, " << blake3_backend();
    }
  }
}

}  // namespace
}  // namespace brumlet
