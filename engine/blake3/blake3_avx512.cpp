// Sixteen chunks at a time; compiled with -mavx512f -mavx512vl, called only where the
// processor has both.
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from an undefined vector, which its
// uninitialised-use check takes for a fault in every caller.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engine/blake3/blake3_impl.h"

namespace brumlet::blake3_detail {
namespace {
using V16 = Lanes<16>::V;

// Sixteen rows of 64 bytes, `stride` apart, into sixteen vectors of one word
// each: pairs of words, then quads, then the four 128-bit quarters.
inline __attribute__((always_inline)) void load_transposed(const uint8_t* base, size_t stride,
                                                           V16 m[16]) {
  __m512i r[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j)
    r[j] = _mm512_loadu_si512(base + j * stride);
  // u[g][k]: in quarter L, word 4L+k of rows 4g..4g+3.
  __m512i u[4][4];
  for (int g = 0; g < 4; ++g) {
    const __m512i* q = r + 4 * g;
    const __m512i t0 = _mm512_unpacklo_epi32(q[0], q[1]), t1 = _mm512_unpackhi_epi32(q[0], q[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(q[2], q[3]), t3 = _mm512_unpackhi_epi32(q[2], q[3]);
    u[g][0] = _mm512_unpacklo_epi64(t0, t2);
    u[g][1] = _mm512_unpackhi_epi64(t0, t2);
    u[g][2] = _mm512_unpacklo_epi64(t1, t3);
    u[g][3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int k = 0; k < 4; ++k) {
    const __m512i x0 = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0x44);
    const __m512i x1 = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0xEE);
    const __m512i y0 = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0x44);
    const __m512i y1 = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0xEE);
    m[0 + k] = reinterpret_cast<V16>(_mm512_shuffle_i32x4(x0, y0, 0x88));
    m[4 + k] = reinterpret_cast<V16>(_mm512_shuffle_i32x4(x0, y0, 0xDD));
    m[8 + k] = reinterpret_cast<V16>(_mm512_shuffle_i32x4(x1, y1, 0x88));
    m[12 + k] = reinterpret_cast<V16>(_mm512_shuffle_i32x4(x1, y1, 0xDD));
  }
}

#include "engine/blake3/blake3_rounds.inl"
}  // namespace

void hash_chunks_avx512(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                        uint32_t* out_cvs) {
  hash_chunks_n<16>(input, count, key, counter, out_cvs);
}

void hash_parents_avx512(const uint32_t* children, size_t count, uint32_t* out) {
  hash_parents_n<16>(children, count, out);
}

}  // namespace brumlet::blake3_detail
