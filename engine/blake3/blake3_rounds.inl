// The BLAKE3 round function over one word (T = uint32_t) or over a vector of
// words, one lane per chunk. Included inside an unnamed namespace, so that
// each back end keeps its own copy, compiled for its own instruction set.

inline __attribute__((always_inline)) uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

template <int R, class T>
inline __attribute__((always_inline)) T rotr(T v) {
  return (v >> R) | (v << (32 - R));
}

template <class T>
inline __attribute__((always_inline)) void g(T& a, T& b, T& c, T& d, T mx, T my) {
  a = a + b + mx;
  d = rotr<16>(d ^ a);
  c = c + d;
  b = rotr<12>(b ^ c);
  a = a + b + my;
  d = rotr<8>(d ^ a);
  c = c + d;
  b = rotr<7>(b ^ c);
}

template <class T>
inline __attribute__((always_inline)) void round_function(T s[16], const T m[16], int r) {
  const uint8_t* x = kSchedule.s[r];
  g(s[0], s[4], s[8], s[12], m[x[0]], m[x[1]]);
  g(s[1], s[5], s[9], s[13], m[x[2]], m[x[3]]);
  g(s[2], s[6], s[10], s[14], m[x[4]], m[x[5]]);
  g(s[3], s[7], s[11], s[15], m[x[6]], m[x[7]]);
  g(s[0], s[5], s[10], s[15], m[x[8]], m[x[9]]);
  g(s[1], s[6], s[11], s[12], m[x[10]], m[x[11]]);
  g(s[2], s[7], s[8], s[13], m[x[12]], m[x[13]]);
  g(s[3], s[4], s[9], s[14], m[x[14]], m[x[15]]);
}

template <class T>
inline __attribute__((always_inline)) void seven_rounds(T s[16], const T m[16]) {
  round_function(s, m, 0);
  round_function(s, m, 1);
  round_function(s, m, 2);
  round_function(s, m, 3);
  round_function(s, m, 4);
  round_function(s, m, 5);
  round_function(s, m, 6);
}

// N chunks at once, lane j holding chunk j. The message words are transposed
// through a small buffer so each vector holds one word of every chunk.
// A vector size must not depend on a template parameter, hence one per width.
// N chunks at once, lane j holding chunk j. Each back end provides
// load_transposed for its vector type before including this file: it loads
// one 64-byte row from each lane and turns them so that vector w holds word w
// of every row.
template <int N>
inline __attribute__((always_inline)) void hash_lanes(const uint8_t* input, const uint32_t key[8],
                                                      uint64_t counter, uint32_t* out) {
  using V = typename Lanes<N>::V;
  V h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = V{} + key[i];
  V counter_low, counter_high;
  for (int j = 0; j < N; ++j) {
    counter_low[j] = static_cast<uint32_t>(counter + j);
    counter_high[j] = static_cast<uint32_t>((counter + j) >> 32);
  }
  for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    V m[16];
    load_transposed(input + b * kBlockLen, kChunkLen, m);
    const uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
    V s[16] = {h[0],        h[1],         h[2],         h[3],         h[4],         h[5],
               h[6],        h[7],         V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3],
               counter_low, counter_high, V{} + 64u,    V{} + flags};
    seven_rounds(s, m);
    for (int i = 0; i < 8; ++i)
      h[i] = s[i] ^ s[i + 8];
  }
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < 8; ++i)
      out[j * 8 + i] = h[i][j];
}

template <int N>
void hash_chunks_n(const uint8_t* input, size_t count, const uint32_t key[8], uint64_t counter,
                   uint32_t* out_cvs) {
  for (size_t done = 0; done < count; done += N)
    hash_lanes<N>(input + done * kChunkLen, key, counter + done, out_cvs + done * 8);
}

// N chunks of any lengths at once, lane j holding chunks[j] (see LaneChunk).
// A lane past its last block keeps its value; its last block is read from
// a copy padded with zeros, so no lane reads past its input. Each back end
// that uses it provides load_rows(row, m), row(j) giving lane j's 64 bytes.
template <int N>
inline __attribute__((always_inline)) void hash_tails_lanes(const LaneChunk* chunks,
                                                            uint32_t* out) {
  using V = typename Lanes<N>::V;
  alignas(64) uint8_t last[N][kBlockLen] = {};
  V h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = V{} + kIv[i];
  V counter_low, counter_high, blocks, last_len, last_flags;
  uint32_t most = 0;
  for (int j = 0; j < N; ++j) {
    const LaneChunk& c = chunks[j];
    counter_low[j] = static_cast<uint32_t>(c.counter);
    counter_high[j] = static_cast<uint32_t>(c.counter >> 32);
    blocks[j] = c.blocks;
    last_len[j] = c.last_len;
    last_flags[j] = c.last_flags | kChunkEnd;
    most = c.blocks > most ? c.blocks : most;
    if (c.last_len > 0) std::memcpy(last[j], c.input + (c.blocks - 1) * kBlockLen, c.last_len);
  }
  for (uint32_t b = 0; b < most; ++b) {
    alignas(64) V m[16];
    load_rows(
        [&](int j) {
          return b + 1 < chunks[j].blocks ? chunks[j].input + b * kBlockLen : last[j];
        },
        m);
    const V at = V{} + b;
    const V is_last = (at + 1) == blocks;  // all ones in the lanes whose last block this is
    const V active = at < blocks;
    const V flags = (V{} + (b == 0 ? kChunkStart : 0u)) | (last_flags & is_last);
    const V len = (last_len & is_last) | ((V{} + 64u) & ~is_last);
    V s[16] = {h[0],        h[1],         h[2],         h[3],         h[4],         h[5],
               h[6],        h[7],         V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3],
               counter_low, counter_high, len,          flags};
    seven_rounds(s, m);
    for (int i = 0; i < 8; ++i)
      h[i] = ((s[i] ^ s[i + 8]) & active) | (h[i] & ~active);
  }
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < 8; ++i)
      out[j * 8 + i] = h[i][j];
}

// N parent nodes at once: lane j joins the chaining values children[2j] and
// children[2j + 1]. Every input word is loaded before any output is
// written, so `out` may be `children` itself.
template <int N>
void parents_lanes(const uint32_t* children, uint32_t* out) {
  using V = typename Lanes<N>::V;
  V m[16];
  load_transposed(reinterpret_cast<const uint8_t*>(children), kBlockLen, m);
  V s[16] = {V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3], V{} + kIv[4], V{} + kIv[5],
             V{} + kIv[6], V{} + kIv[7], V{} + kIv[0], V{} + kIv[1], V{} + kIv[2], V{} + kIv[3],
             V{},          V{},          V{} + 64u,    V{} + kParent};
  seven_rounds(s, m);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < 8; ++i)
      out[j * 8 + i] = s[i][j] ^ s[i + 8][j];
}

template <int N>
void hash_parents_n(const uint32_t* children, size_t count, uint32_t* out) {
  for (size_t done = 0; done < count; done += N)
    parents_lanes<N>(children + 16 * done, out + 8 * done);
}
