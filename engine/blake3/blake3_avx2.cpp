// Eight chunks at a time; compiled with -mavx2, called only where the processor has it.
#include <immintrin.h>

#include "engine/blake3/blake3_impl.h"

namespace brumlet::blake3_detail {
namespace {
using V8 = Lanes<8>::V;

alignas(32) constexpr uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                           1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
template <int R>
inline __attribute__((always_inline)) V8 rotr(V8 v) {
  if constexpr (R == 16 || R == 8) {
    asm("vpshufb %1, %0, %0" : "+x"(v) : "m"(*(const uint8_t(*)[32])(R == 16 ? kRot16 : kRot8)));
    return v;
  } else {
    return (v >> R) | (v << (32 - R));
  }
}

// Eight rows of 64 bytes, row j at row(j), into sixteen vectors of one word each.
template <class Row>
inline __attribute__((always_inline)) void load_rows(Row row, V8 m[16]) {
  for (int h = 0; h < 2; ++h) {
    __m256i r[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j)
      r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row(j) + 32 * h));
    // Within each 128-bit half: words of rows 4g..4g+3, word k of the half in u[g][k].
    __m256i u[2][4];
    for (int g = 0; g < 2; ++g) {
      const __m256i* q = r + 4 * g;
      const __m256i t0 = _mm256_unpacklo_epi32(q[0], q[1]), t1 = _mm256_unpackhi_epi32(q[0], q[1]);
      const __m256i t2 = _mm256_unpacklo_epi32(q[2], q[3]), t3 = _mm256_unpackhi_epi32(q[2], q[3]);
      u[g][0] = _mm256_unpacklo_epi64(t0, t2);
      u[g][1] = _mm256_unpackhi_epi64(t0, t2);
      u[g][2] = _mm256_unpacklo_epi64(t1, t3);
      u[g][3] = _mm256_unpackhi_epi64(t1, t3);
    }
    for (int k = 0; k < 4; ++k) {
      m[8 * h + k] = reinterpret_cast<V8>(_mm256_permute2x128_si256(u[0][k], u[1][k], 0x20));
      m[8 * h + 4 + k] = reinterpret_cast<V8>(_mm256_permute2x128_si256(u[0][k], u[1][k], 0x31));
    }
  }
}

// Rows `stride` apart.
inline __attribute__((always_inline)) void load_transposed(const uint8_t* base, size_t stride,
                                                           V8 m[16]) {
  load_rows([&](int j) { return base + j * stride; }, m);
}

#include "engine/blake3/blake3_rounds.inl"
}  // namespace

void hash_chunks_avx2(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                      uint32_t* out_cvs) {
  hash_chunks_n<8>(input, count, key, counter, out_cvs);
}

void hash_tails_avx2(const LaneChunk* chunks, uint32_t* out_cvs) {
  hash_tails_lanes<8>(chunks, out_cvs);
}

void hash_parents_avx2(const uint32_t* children, size_t count, uint32_t* out) {
  hash_parents_n<8>(children, count, out);
}

}  // namespace brumlet::blake3_detail
