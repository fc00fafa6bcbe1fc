// Internals shared by the BLAKE3 front end and its vector back ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brumlet::blake3_detail {

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

// Message word order of each of the seven rounds: round 0 is the identity,
// each later one the fixed permutation applied to the one before.
struct Schedule {
  uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule out{};
  for (uint8_t i = 0; i < 16; ++i)
    out.s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i)
      out.s[r][i] = out.s[r - 1][kPermutation[i]];
  return out;
}
inline constexpr Schedule kSchedule = make_schedule();

// One lane per chunk. A vector size must not depend on a template parameter,
// hence one type per width.
template <int N>
struct Lanes;
template <>
struct Lanes<4> {
  typedef uint32_t V __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
  typedef uint32_t V __attribute__((vector_size(32)));
};
template <>
struct Lanes<16> {
  typedef uint32_t V __attribute__((vector_size(64)));
};

// Hashes `count` whole chunks lying one after another at `input`, with
// counters counter, counter + 1, ...; writes one chaining value per chunk.
using HashChunksFn = void (*)(const uint8_t* input, size_t count, const uint32_t key[8],
                              uint64_t counter, uint32_t* out_cvs);

// Joins `count` pairs of chaining values (children[2i], children[2i + 1])
// into their parents' chaining values; `out` may be `children`.
using HashParentsFn = void (*)(const uint32_t* children, size_t count, uint32_t* out);

void hash_parents_portable(const uint32_t* children, size_t count, uint32_t* out);
void hash_chunks_portable(const uint8_t* input, size_t count, const uint32_t key[8],
                          uint64_t counter, uint32_t* out_cvs);

// The vector back ends (x86-64 only); each takes a multiple of its lane count.
void hash_chunks_sse41(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                       uint32_t* out_cvs);
void hash_chunks_avx2(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                      uint32_t* out_cvs);
void hash_chunks_avx512(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                        uint32_t* out_cvs);

// One chunk in a lane of hash_tails: `blocks` (1 to 16) blocks at `input`,
// the last of them `last_len` bytes (0 to 64) long, read no further; with
// counter `counter`, and `last_flags` (kRoot for a one-chunk input) on its
// last block besides kChunkEnd. Lanes of one call may differ in all of them.
struct LaneChunk {
  const uint8_t* input;
  uint64_t counter;
  uint32_t blocks;
  uint32_t last_len;
  uint32_t last_flags;
};

// Hashes exactly as many lane chunks as the back end has lanes, writing one
// chaining value per chunk (the root's first 32 bytes for a kRoot one).
using HashTailsFn = void (*)(const LaneChunk* chunks, uint32_t* out_cvs);
void hash_tails_sse41(const LaneChunk* chunks, uint32_t* out_cvs);
void hash_tails_avx2(const LaneChunk* chunks, uint32_t* out_cvs);

void hash_parents_sse41(const uint32_t* children, size_t count, uint32_t* out);
void hash_parents_avx2(const uint32_t* children, size_t count, uint32_t* out);
void hash_parents_avx512(const uint32_t* children, size_t count, uint32_t* out);

}  // namespace brumlet::blake3_detail

namespace brumlet::blake3_detail {

// The widest vector code used from now on, in lanes (16, 8, 4, or 0 for the
// portable code alone), never wider than the processor has; for tests.
void limit_lanes(size_t lanes);

// The chaining value of a whole subtree of `chunks` (a power of two) chunks
// at `input`, the first with counter `counter`; never the root.
void subtree_cv(const uint8_t* input, size_t chunks, uint64_t counter, uint32_t out[8]);

}  // namespace brumlet::blake3_detail
