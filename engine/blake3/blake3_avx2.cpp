// Eight chunks at a time; compiled with -mavx2, called only where the processor has it.
#include "engine/blake3/blake3_impl.h"

namespace brumlet::blake3_detail {
namespace {
#include "engine/blake3/blake3_rounds.inl"
}  // namespace

void hash_chunks_avx2(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                      uint32_t* out_cvs) {
  hash_chunks_n<8>(input, count, key, counter, out_cvs);
}

void hash_parents_avx2(const uint32_t* children, size_t count, uint32_t* out) {
  hash_parents_n<8>(children, count, out);
}

}  // namespace brumlet::blake3_detail
