// Four chunks at a time; compiled with -msse4.1, called only where the processor has it.
#include <immintrin.h>

#include "engine/blake3/blake3_impl.h"

namespace brumlet::blake3_detail {
namespace {
using V4 = Lanes<4>::V;

// Entry i names the source byte for result byte i. Words are little-endian, so 2, 3, 0, 1 swaps
// the halves of each word, a rotation by 16.
alignas(16) constexpr uint8_t kRot16[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
// Moves each word's lowest byte to the top: 0x11223344 becomes 0x44112233.
alignas(16) constexpr uint8_t kRot8[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
template <int R>
inline __attribute__((always_inline)) V4 rotr(V4 v) {
  if constexpr (R == 16 || R == 8) {
    // This form of pshufb faults on a memory operand that is not 16-byte aligned, so the tables
    // need their alignas.
    asm("pshufb %1, %0" : "+x"(v) : "m"(*(const uint8_t(*)[16])(R == 16 ? kRot16 : kRot8)));
    return v;
  } else {
    return (v >> R) | (v << (32 - R));
  }
}

// Four rows of 64 bytes, row j at row(j), into sixteen vectors of one word each.
template <class Row>
inline __attribute__((always_inline)) void load_rows(Row row, V4 m[16]) {
  // Pass q transposes words 4q to 4q+3 of the four rows, leaving row j in lane j.
  for (int q = 0; q < 4; ++q) {
    __m128i r[4];
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j)
      r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row(j) + 16 * q));
    // With rows a, b, c, d, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1; joining their low halves
    // gives a0 b0 c0 d0.
    const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    m[4 * q + 0] = reinterpret_cast<V4>(_mm_unpacklo_epi64(t0, t2));
    m[4 * q + 1] = reinterpret_cast<V4>(_mm_unpackhi_epi64(t0, t2));
    m[4 * q + 2] = reinterpret_cast<V4>(_mm_unpacklo_epi64(t1, t3));
    m[4 * q + 3] = reinterpret_cast<V4>(_mm_unpackhi_epi64(t1, t3));
  }
}

// Rows `stride` apart.
inline __attribute__((always_inline)) void load_transposed(const uint8_t* base, size_t stride,
                                                           V4 m[16]) {
  load_rows([&](int j) { return base + j * stride; }, m);
}

#include "engine/blake3/blake3_rounds.inl"
}  // namespace

void hash_chunks_sse41(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                       uint32_t* out_cvs) {
  hash_chunks_n<4>(input, count, key, counter, out_cvs);
}

void hash_tails_sse41(const LaneChunk* chunks, uint32_t* out_cvs) {
  // Takes no count: chunks must hold four entries, and out_cvs room for 32 words.
  hash_tails_lanes<4>(chunks, out_cvs);
}

void hash_parents_sse41(const uint32_t* children, size_t count, uint32_t* out) {
  hash_parents_n<4>(children, count, out);
}

}  // namespace brumlet::blake3_detail
