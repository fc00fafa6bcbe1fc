// Four chunks at a time; SSE2 is part of every x86-64 processor.
#include "engine/blake3/blake3_impl.h"

namespace brumlet::blake3_detail {
namespace {
#include "engine/blake3/blake3_rounds.inl"
}  // namespace

void hash_chunks_sse2(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                      uint32_t* out_cvs) {
  hash_chunks_n<4>(input, count, key, counter, out_cvs);
}

void hash_parents_sse2(const uint32_t* children, size_t count, uint32_t* out) {
  hash_parents_n<4>(children, count, out);
}

}  // namespace brumlet::blake3_detail
