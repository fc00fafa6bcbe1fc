// Sixteen chunks at a time; compiled with -mavx512f -mavx512vl, called only where the
// processor has both.
#include "engine/blake3/blake3_impl.h"

namespace brumlet::blake3_detail {
namespace {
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
