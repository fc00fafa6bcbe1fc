#include "engine/blake3/blake3.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/blake3/blake3_impl.h"

namespace brumlet {
namespace blake3_detail {
namespace {
#include "engine/blake3/blake3_rounds.inl"

void compress(const uint32_t cv[8], const uint32_t m[16], uint32_t block_len, uint64_t counter,
              uint32_t flags, uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  seven_rounds(s, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void load_block(const uint8_t* block, uint32_t m[16]) {
  for (int i = 0; i < 16; ++i)
    m[i] = load32(block + 4 * i);
}

void compress_in_place(uint32_t cv[8], const uint8_t* block, uint32_t block_len, uint64_t counter,
                       uint32_t flags) {
  uint32_t m[16], out[16];
  load_block(block, m);
  compress(cv, m, block_len, counter, flags, out);
  std::memcpy(cv, out, 8 * sizeof(uint32_t));
}

void parent_cv(const uint32_t left[8], const uint32_t right[8], uint32_t out_cv[8]) {
  uint32_t m[16], out[16];
  std::memcpy(m, left, 8 * sizeof(uint32_t));
  std::memcpy(m + 8, right, 8 * sizeof(uint32_t));
  compress(kIv, m, kBlockLen, 0, kParent, out);
  std::memcpy(out_cv, out, 8 * sizeof(uint32_t));
}

// The vector widths this processor has, widest first: whole chunks go to the
// widest that fits the input, so what is left over still runs in vectors.
struct Backend {
  struct Width {
    HashChunksFn hash_chunks;
    HashParentsFn hash_parents;
    HashTailsFn hash_tails;  // null for a width with none
    size_t lanes;
  };
  Width widths[3] = {};
  size_t count = 0;
  const char* name = "portable";
};

// Every width the processor has, widest first; limit_lanes picks a suffix.
Backend pick_backend(size_t max_lanes) {
  Backend b;
#if defined(__x86_64__)
  __builtin_cpu_init();
  // The AVX-512 file is built with -mavx512vl too, so both must be present.
  if (max_lanes >= 16 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    b.widths[b.count++] = {hash_chunks_avx512, hash_parents_avx512, nullptr, 16};
  if (max_lanes >= 8 && __builtin_cpu_supports("avx2"))
    b.widths[b.count++] = {hash_chunks_avx2, hash_parents_avx2, hash_tails_avx2, 8};
  if (max_lanes >= 4 && __builtin_cpu_supports("sse4.1"))
    b.widths[b.count++] = {hash_chunks_sse41, hash_parents_sse41, hash_tails_sse41, 4};
  if (b.count > 0) {
    const size_t widest = b.widths[0].lanes;
    b.name = widest == 16 ? "avx512" : widest == 8 ? "avx2" : "sse4.1";
  }
#else
  (void)max_lanes;
#endif
  return b;
}

struct Backends {
  Backend by_limit[4] = {pick_backend(0), pick_backend(4), pick_backend(8), pick_backend(16)};
  std::atomic<const Backend*> current{&by_limit[3]};
};

Backends& backends() {
  static Backends all;
  return all;
}

const Backend& backend() {
  return *backends().current.load(std::memory_order_relaxed);
}

// Folds `count` (a power of two) chaining values of adjacent subtrees into
// the one of their common parent, level by level, at cvs[0..8).
void fold_subtrees(uint32_t* cvs, size_t count) {
  const Backend& simd = backend();
  for (size_t pairs = count / 2; pairs > 0; pairs /= 2) {
    size_t done = 0;
    for (size_t w = 0; w < simd.count; ++w) {
      const size_t n = (pairs - done) - (pairs - done) % simd.widths[w].lanes;
      if (n == 0) continue;
      simd.widths[w].hash_parents(cvs + 16 * done, n, cvs + 8 * done);
      done += n;
    }
    hash_parents_portable(cvs + 16 * done, pairs - done, cvs + 8 * done);
  }
}

// The chunks of `count` equal inputs that the whole-chunk vectors leave:
// the last chunk of each, and the whole ones short of a vector's width.
// They go across the lanes whatever input they belong to, `lanes` at a
// time on the widest width that has a tail kernel, the last few on the
// narrowest that holds them, and a lone one through the portable code.
void hash_lane_chunks(const LaneChunk* chunks, size_t count, uint32_t* const* outs) {
  const Backend& simd = backend();
  size_t done = 0;
  while (done < count) {
    const size_t left = count - done;
    const Backend::Width* use = nullptr;
    for (size_t w = 0; w < simd.count; ++w) {
      const Backend::Width& width = simd.widths[w];
      if (width.hash_tails == nullptr) continue;
      if (use == nullptr || width.lanes >= left) use = &width;
    }
    if (use == nullptr || left == 1) {
      const LaneChunk& c = chunks[done];
      uint32_t* cv = outs[done];
      std::memcpy(cv, kIv, 8 * sizeof(uint32_t));
      for (uint32_t b = 0; b < c.blocks; ++b) {
        const bool last = b + 1 == c.blocks;
        uint8_t block[kBlockLen] = {};
        const size_t len = last ? c.last_len : kBlockLen;
        if (len > 0)
          std::memcpy(block, c.input + b * kBlockLen, len);  // an empty input may be null
        const uint32_t flags = (b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | c.last_flags : 0);
        compress_in_place(cv, block, last ? c.last_len : kBlockLen, c.counter, flags);
      }
      ++done;
      continue;
    }
    // Lanes short of a full call repeat the first chunk, their values unused.
    LaneChunk lanes[16];
    uint32_t values[16 * 8];
    const size_t n = std::min(use->lanes, left);
    for (size_t j = 0; j < use->lanes; ++j)
      lanes[j] = chunks[done + (j < n ? j : 0)];
    use->hash_tails(lanes, values);
    for (size_t j = 0; j < n; ++j)
      std::memcpy(outs[done + j], values + 8 * j, 8 * sizeof(uint32_t));
    done += n;
  }
}

// The chaining value of the subtree over `n` chunks whose values are at
// cvs, folded there; the root's first 32 bytes when `root`.
void fold_tree(uint32_t* cvs, size_t n, bool root) {
  if (n == 1) return;
  if (!root && (n & (n - 1)) == 0) {
    fold_subtrees(cvs, n);
    return;
  }
  // The left subtree is the largest power of two that leaves the right one
  // at least a chunk.
  size_t left = 1;
  while (left * 2 < n)
    left *= 2;
  fold_tree(cvs, left, false);
  fold_tree(cvs + 8 * left, n - left, false);
  uint32_t m[16], out[16];
  std::memcpy(m, cvs, 8 * sizeof(uint32_t));
  std::memcpy(m + 8, cvs + 8 * left, 8 * sizeof(uint32_t));
  compress(kIv, m, kBlockLen, 0, kParent | (root ? kRoot : 0), out);
  std::memcpy(cvs, out, 8 * sizeof(uint32_t));
}

}  // namespace

void hash_parents_portable(const uint32_t* children, size_t count, uint32_t* out) {
  for (size_t i = 0; i < count; ++i)
    parent_cv(children + 16 * i, children + 16 * i + 8, out + 8 * i);
}

void hash_chunks_portable(const uint8_t* input, size_t count, const uint32_t key[8],
                          uint64_t counter, uint32_t* out_cvs) {
  for (size_t c = 0; c < count; ++c) {
    uint32_t* cv = out_cvs + 8 * c;
    std::memcpy(cv, key, 8 * sizeof(uint32_t));
    const uint8_t* chunk = input + c * kChunkLen;
    for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
      const uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
      compress_in_place(cv, chunk + b * kBlockLen, kBlockLen, counter + c, flags);
    }
  }
}

void limit_lanes(size_t lanes) {
  Backends& all = backends();
  const size_t index = lanes >= 16 ? 3 : lanes >= 8 ? 2 : lanes >= 4 ? 1 : 0;
  all.current.store(&all.by_limit[index], std::memory_order_relaxed);
}

void subtree_cv(const uint8_t* input, size_t chunks, uint64_t counter, uint32_t out[8]) {
  // Batches of 1024 chunks folded to one value each, then those folded;
  // folding wide batches leaves few parents to the one-at-a-time code.
  constexpr size_t kBatch = 1024;
  const Backend& simd = backend();
  uint32_t one_top[8];
  std::vector<uint32_t> many_tops;
  uint32_t* tops = one_top;
  if (chunks > kBatch) {
    many_tops.resize(8 * (chunks / kBatch));
    tops = many_tops.data();
  }
  for (size_t done = 0; done < chunks;) {
    const size_t n = std::min(kBatch, chunks - done);
    uint32_t cvs[kBatch * 8];
    size_t hashed = 0;
    for (size_t w = 0; w < simd.count; ++w) {
      const size_t k = (n - hashed) - (n - hashed) % simd.widths[w].lanes;
      if (k == 0) continue;
      simd.widths[w].hash_chunks(input + (done + hashed) * kChunkLen, k, kIv,
                                 counter + done + hashed, cvs + 8 * hashed);
      hashed += k;
    }
    hash_chunks_portable(input + (done + hashed) * kChunkLen, n - hashed, kIv,
                         counter + done + hashed, cvs + 8 * hashed);
    fold_subtrees(cvs, n);
    std::memcpy(tops + 8 * (done / kBatch), cvs, 8 * sizeof(uint32_t));
    done += n;
  }
  fold_subtrees(tops, std::max<size_t>(1, chunks / kBatch));
  std::memcpy(out, tops, 8 * sizeof(uint32_t));
}

}  // namespace blake3_detail

using namespace blake3_detail;

Blake3::Blake3() : block_{} {
  std::memcpy(cv_, kIv, sizeof cv_);
}

// Subtrees are merged lazily: only once more input arrives is it known that
// the newest pair is not the root's children.
void Blake3::merge_stack(uint32_t (*stack)[8], uint8_t& len, uint64_t total_chunks, uint8_t keep) {
  while (len > std::max<uint8_t>(static_cast<uint8_t>(__builtin_popcountll(total_chunks)), keep)) {
    parent_cv(stack[len - 2], stack[len - 1], stack[len - 2]);
    --len;
  }
}

void Blake3::push_subtree(const uint32_t cv[8], uint64_t chunks) {
  merge_stack(stack_, stack_len_, chunk_counter_, 0);
  std::memcpy(stack_[stack_len_], cv, 8 * sizeof(uint32_t));
  ++stack_len_;
  chunk_counter_ += chunks;
}

void Blake3::update(const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  const Backend& simd = backend();
  while (size > 0) {
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      uint32_t cv[8];
      std::memcpy(cv, cv_, sizeof cv);
      compress_in_place(cv, block_, kBlockLen, chunk_counter_,
                        kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0));
      push_subtree(cv, 1);
      std::memcpy(cv_, kIv, sizeof cv_);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // Whole chunks straight from the input, several at a time, the last one
    // too: only a lone first chunk may be the root, and stays chunk state.
    if (blocks_compressed_ == 0 && block_len_ == 0 && size >= kChunkLen &&
        !(chunk_counter_ == 0 && size == kChunkLen)) {
      constexpr size_t kMaxChunks = 1024;
      const size_t chunks = std::min(size / kChunkLen, kMaxChunks);
      uint32_t cvs[kMaxChunks * 8];
      size_t hashed = 0;
      for (size_t w = 0; w < simd.count; ++w) {
        const size_t n = (chunks - hashed) - (chunks - hashed) % simd.widths[w].lanes;
        if (n == 0) continue;
        simd.widths[w].hash_chunks(in + hashed * kChunkLen, n, kIv, chunk_counter_ + hashed,
                                   cvs + 8 * hashed);
        hashed += n;
      }
      hash_chunks_portable(in + hashed * kChunkLen, chunks - hashed, kIv, chunk_counter_ + hashed,
                           cvs + 8 * hashed);
      // Pushed as whole aligned subtrees, folded here in vectors. From the
      // start of the input none may span the whole batch: it might be the
      // whole input, whose top node must be compressed as the root.
      for (size_t done = 0; done < chunks;) {
        size_t span = 1;
        while (span * 2 <= chunks - done && chunk_counter_ % (span * 2) == 0 &&
               !(chunk_counter_ == 0 && span * 2 > chunks / 2))
          span *= 2;
        fold_subtrees(cvs + 8 * done, span);
        push_subtree(cvs + 8 * done, span);
        done += span;
      }
      in += chunks * kChunkLen;
      size -= chunks * kChunkLen;
      continue;
    }
    if (block_len_ == kBlockLen) {
      compress_in_place(cv_, block_, kBlockLen, chunk_counter_,
                        blocks_compressed_ == 0 ? kChunkStart : 0);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    const size_t take = std::min(kBlockLen - block_len_, size);
    std::memcpy(block_ + block_len_, in, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    in += take;
    size -= take;
  }
}

Blake3Digest Blake3::finalize() const {
  uint32_t stack[kMaxStack][8];
  uint8_t len = stack_len_;
  std::memcpy(stack, stack_, sizeof(uint32_t) * 8 * len);
  uint32_t input_cv[8];
  uint32_t m[16] = {};
  uint32_t block_len;
  uint64_t counter;
  uint32_t flags;
  size_t below;  // stack entries still to fold in as left children
  if (chunk_counter_ == 0 || block_len_ > 0 || blocks_compressed_ > 0) {
    // The last node is the chunk being filled; the stack, merged, is the
    // tree of the chunks before it.
    merge_stack(stack, len, chunk_counter_, 0);
    std::memcpy(input_cv, cv_, sizeof input_cv);
    uint8_t padded[kBlockLen] = {};
    std::memcpy(padded, block_, block_len_);
    load_block(padded, m);
    block_len = block_len_;
    counter = chunk_counter_;
    flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
    below = len;
  } else {
    // The input ended at a chunk boundary: the last node joins the two
    // newest subtrees.
    merge_stack(stack, len, chunk_counter_, 2);
    std::memcpy(m, stack[len - 2], 8 * sizeof(uint32_t));
    std::memcpy(m + 8, stack[len - 1], 8 * sizeof(uint32_t));
    std::memcpy(input_cv, kIv, sizeof input_cv);
    block_len = kBlockLen;
    counter = 0;
    flags = kParent;
    below = len - 2;
  }
  for (size_t i = below; i > 0; --i) {
    uint32_t out[16];
    compress(input_cv, m, block_len, counter, flags, out);
    std::memcpy(m, stack[i - 1], 8 * sizeof(uint32_t));
    std::memcpy(m + 8, out, 8 * sizeof(uint32_t));
    std::memcpy(input_cv, kIv, sizeof input_cv);
    block_len = kBlockLen;
    counter = 0;
    flags = kParent;
  }
  uint32_t out[16];
  compress(input_cv, m, block_len, 0, flags | kRoot, out);
  Blake3Digest digest;
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b)
      digest[4 * i + b] = static_cast<uint8_t>(out[i] >> (8 * b));
  return digest;
}

Blake3Digest Blake3::hash(const void* data, size_t size) {
  const auto* input = static_cast<const uint8_t*>(data);
  Blake3Digest digest;
  blake3_hash_many(&input, 1, size, &digest);
  return digest;
}

void blake3_hash_many(const uint8_t* const* inputs, size_t count, size_t length,
                      Blake3Digest* digests) {
  if (count == 0) return;
  const Backend& simd = backend();
  const size_t chunks = length == 0 ? 1 : (length + kChunkLen - 1) / kChunkLen;
  const size_t tail = length - (chunks - 1) * kChunkLen;
  // Whole chunks before the last, as many as fill the widest vectors, go
  // through them input by input; the rest across inputs.
  const size_t own = simd.count == 0 ? 0 : (chunks - 1) - (chunks - 1) % simd.widths[0].lanes;
  std::vector<uint32_t> cvs(8 * chunks * count);
  std::vector<LaneChunk> lane_chunks;
  std::vector<uint32_t*> outs;
  lane_chunks.reserve((chunks - own) * count);
  outs.reserve((chunks - own) * count);
  const uint32_t blocks = tail == 0 ? 1 : static_cast<uint32_t>((tail + kBlockLen - 1) / kBlockLen);
  const uint32_t last_len = static_cast<uint32_t>(tail - (blocks - 1) * kBlockLen);
  for (size_t i = 0; i < count; ++i) {
    uint32_t* mine = cvs.data() + 8 * chunks * i;
    size_t hashed = 0;
    for (size_t w = 0; w < simd.count && hashed < own; ++w) {
      const size_t k = (own - hashed) - (own - hashed) % simd.widths[w].lanes;
      if (k == 0) continue;
      simd.widths[w].hash_chunks(inputs[i] + hashed * kChunkLen, k, kIv, hashed, mine + 8 * hashed);
      hashed += k;
    }
    for (size_t c = own; c + 1 < chunks; ++c) {
      lane_chunks.push_back({inputs[i] + c * kChunkLen, c, 16, kBlockLen, 0});
      outs.push_back(mine + 8 * c);
    }
    lane_chunks.push_back({inputs[i] + (chunks - 1) * kChunkLen, chunks - 1, blocks, last_len,
                           chunks == 1 ? kRoot : 0});
    outs.push_back(mine + 8 * (chunks - 1));
  }
  hash_lane_chunks(lane_chunks.data(), lane_chunks.size(), outs.data());
  for (size_t i = 0; i < count; ++i) {
    uint32_t* mine = cvs.data() + 8 * chunks * i;
    fold_tree(mine, chunks, true);
    for (int w = 0; w < 8; ++w)
      for (int b = 0; b < 4; ++b)
        digests[i][4 * w + b] = static_cast<uint8_t>(mine[w] >> (8 * b));
  }
}

namespace {

// A thread's share of a large file is a 1 MiB subtree, read 64 KiB at a
// time: a buffer that stays in the core's own cache makes the kernel's copy
// out of the page cache and the hashing that reads it back both cheaper.
constexpr size_t kPieceBytes = 1 << 20;
constexpr size_t kPieceChunks = kPieceBytes / kChunkLen;
constexpr size_t kReadBytes = 64 << 10;
constexpr size_t kReadChunks = kReadBytes / kChunkLen;
constexpr size_t kReadsPerPiece = kPieceBytes / kReadBytes;

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Reads up to `limit` bytes at `offset`; fewer only at the end of the file.
bool read_at(int fd, uint64_t offset, uint8_t* buffer, size_t limit, size_t& got) {
  got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, buffer + got, limit - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// From `offset` to the end of the file, on this thread. Nothing at all
// there, after subtrees were pushed, is reported as Shrunk.
enum class Rest { Ok, ReadError, Stopped, Shrunk };
Rest hash_rest(int fd, uint64_t offset, Blake3& hasher, const std::atomic<bool>* stop,
               bool need_more) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBytes]);
  for (uint64_t read = 0;; ++read) {
    if (read % kReadsPerPiece == 0 && stopped(stop)) return Rest::Stopped;
    size_t got = 0;
    if (!read_at(fd, offset, buffer.get(), kReadBytes, got)) return Rest::ReadError;
    if (read == 0 && need_more && got == 0) return Rest::Shrunk;
    hasher.update(buffer.get(), got);
    offset += got;
    if (got < kReadBytes) return Rest::Ok;
  }
}

}  // namespace

namespace {

FileHashStatus as_status(Rest rest) {
  return rest == Rest::ReadError ? FileHashStatus::ReadError : FileHashStatus::Stopped;
}

// The file as pieces read one after another through the incremental hasher;
// the fallback when the file changes length while it is read.
FileHashStatus hash_plainly(int fd, const std::atomic<bool>* stop, Blake3Digest& digest) {
  Blake3 hasher;
  const Rest rest = hash_rest(fd, 0, hasher, stop, false);
  if (rest != Rest::Ok && rest != Rest::Shrunk) return as_status(rest);
  digest = hasher.finalize();
  return FileHashStatus::Ok;
}

}  // namespace

FileHashStatus blake3_file(int fd, unsigned threads, const std::atomic<bool>* stop,
                           Blake3Digest& digest) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileHashStatus::ReadError;
  const auto length = static_cast<uint64_t>(st.st_size);
  // Whole pieces that more content follows are hashed as subtrees, every
  // chunk of them in vectors; the last byte stays for this thread, since the
  // node that holds it may be the root.
  const uint64_t pieces = length == 0 ? 0 : (length - 1) / kPieceBytes;
  if (length < kBlake3ParallelBytes) threads = 1;
  threads = static_cast<unsigned>(
      std::min<uint64_t>(std::max(threads, 1u), std::max<uint64_t>(pieces, 1)));
  std::vector<uint32_t> cvs(8 * pieces);
  std::atomic<uint64_t> next{0};
  std::atomic<int> failure{0};  // 1 read error, 2 stopped, 3 shorter than it was
  auto work = [&] {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadBytes]);
    uint32_t reads[kReadsPerPiece * 8];
    for (;;) {
      if (failure.load(std::memory_order_relaxed) != 0) return;
      const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= pieces) return;
      if (stopped(stop)) {
        failure.store(2);
        return;
      }
      for (size_t r = 0; r < kReadsPerPiece; ++r) {
        size_t got = 0;
        if (!read_at(fd, i * kPieceBytes + r * kReadBytes, buffer.get(), kReadBytes, got)) {
          failure.store(1);
          return;
        }
        if (got < kReadBytes) {
          failure.store(3);
          return;
        }
        subtree_cv(buffer.get(), kReadChunks, i * kPieceChunks + r * kReadChunks, reads + 8 * r);
      }
      fold_subtrees(reads, kReadsPerPiece);
      std::memcpy(cvs.data() + 8 * i, reads, 8 * sizeof(uint32_t));
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // this thread takes the pieces of those that did not start
    }
  }
  work();
  for (std::thread& t : helpers)
    t.join();
  switch (failure.load()) {
    case 1:
      return FileHashStatus::ReadError;
    case 2:
      return FileHashStatus::Stopped;
    case 3:
      return hash_plainly(fd, stop, digest);
    default:
      break;
  }
  Blake3 hasher;
  for (uint64_t i = 0; i < pieces; ++i)
    hasher.push_subtree(cvs.data() + 8 * i, kPieceChunks);
  const Rest rest = hash_rest(fd, pieces * kPieceBytes, hasher, stop, pieces > 0);
  if (rest == Rest::Shrunk) return hash_plainly(fd, stop, digest);
  if (rest != Rest::Ok) return as_status(rest);
  digest = hasher.finalize();
  return FileHashStatus::Ok;
}

std::string to_hex(const Blake3Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

const char* blake3_backend() {
  return backend().name;
}

}  // namespace brumlet
