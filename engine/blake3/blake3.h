// BLAKE3, default (unkeyed) mode, 32-byte digest: one-shot and incremental.
// Whole chunks, and the parent nodes above them, are hashed several at a time
// with SSE2, AVX2 or AVX-512 when the processor has them (checked once at run
// time); the portable compression function handles the rest, and everything
// on other processors.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace brumlet {

inline constexpr size_t kBlake3DigestBytes = 32;
using Blake3Digest = std::array<uint8_t, kBlake3DigestBytes>;

class Blake3 {
 public:
  Blake3();

  void update(const void* data, size_t size);
  // The digest of everything fed so far; the hasher may be fed further.
  Blake3Digest finalize() const;

  static Blake3Digest hash(const void* data, size_t size);

  // Appends a subtree of `chunks` (a power of two) chunks whose chaining
  // value was computed elsewhere; only at a multiple of its size, with no
  // partial chunk fed, and with more input to follow.
  void push_subtree(const uint32_t cv[8], uint64_t chunks);

 private:
  static constexpr size_t kMaxStack = 56;
  static void merge_stack(uint32_t (*stack)[8], uint8_t& len, uint64_t total_chunks, uint8_t keep);

  // The chunk being filled: its chaining value, counter and last block.
  uint32_t cv_[8];
  uint64_t chunk_counter_ = 0;
  uint8_t block_[64];
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees: one per set bit of the chunk
  // count before the newest, and the newest, not yet merged.
  uint32_t stack_[kMaxStack][8];
  uint8_t stack_len_ = 0;
};

// The digests of `count` inputs of `length` bytes each, inputs[i] giving
// digests[i]. The chunks that the vectors of one input leave over (its last
// chunk, and the whole ones short of a vector's width) share the lanes
// with those of the other inputs.
void blake3_hash_many(const uint8_t* const* inputs, size_t count, size_t length,
                      Blake3Digest* digests);

std::string to_hex(const Blake3Digest& digest);

enum class FileHashStatus { Ok, ReadError, Stopped };

// The digest of an open file's content from its start to its end, read with
// pread 64 KiB at a time. A file of at least kBlake3ParallelBytes is hashed
// by up to `threads` threads, each reading and hashing whole 1 MiB subtrees;
// the last piece, and anything the file grew by, is read on the calling
// thread. Every thread reads `stop`, when given, before each 1 MiB.
inline constexpr uint64_t kBlake3ParallelBytes = 8 << 20;
FileHashStatus blake3_file(int fd, unsigned threads, const std::atomic<bool>* stop,
                           Blake3Digest& digest);

// Which code hashes whole chunks here: "avx512", "avx2", "sse4.1" or "portable".
const char* blake3_backend();

}  // namespace brumlet
