/*
 * Bounds the trailer's widths, counts and offsets against the data, then walks the objects from
 * the root on an explicit stack. An object's size and depth are worked out after its children's,
 * counting a shared child again at each reference. The first broken bound, cycle or exceeded limit
 * ends the check with false.
 */
#include "engine/plist_guard.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace brumlet {
namespace {

constexpr uint64_t kMaxPlistNodes = 1 << 16;
constexpr uint32_t kMaxPlistDepth = 512;

uint64_t read_big_endian(const unsigned char* p, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = value << 8 | p[i];
  return value;
}

}  // namespace

bool binary_plist_is_tame(std::string_view data) {
  constexpr size_t kHeader = 8;
  constexpr size_t kTrailer = 32;
  if (data.size() < kHeader + kTrailer) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const uint64_t end = data.size() - kTrailer;
  const unsigned char* trailer = bytes + end;
  const size_t offset_width = trailer[6];
  const size_t ref_width = trailer[7];
  const uint64_t count = read_big_endian(trailer + 8, 8);
  const uint64_t root = read_big_endian(trailer + 16, 8);
  const uint64_t table = read_big_endian(trailer + 24, 8);
  if (offset_width < 1 || offset_width > 8 || ref_width < 1 || ref_width > 8) return false;
  // Dividing avoids overflow in count * offset_width, and testing `table > end` first keeps the
  // subtraction from wrapping. This also holds count below the data size, which bounds the vectors
  // sized by it.
  if (root >= count || table < kHeader || table > end || count > (end - table) / offset_width) {
    return false;
  }

  // The references held by object `id` (only arrays, sets and dictionaries hold any).
  const auto references = [&](uint64_t id, std::vector<uint64_t>& out) {
    out.clear();
    uint64_t at = read_big_endian(bytes + table + id * offset_width, offset_width);
    if (at < kHeader || at >= end) return false;
    const unsigned kind = bytes[at] >> 4;
    uint64_t length = bytes[at] & 0xF;
    ++at;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return true;
    // A low nibble of 0xF means the length follows as an integer: AF 11 01 00 starts an array of
    // 256, its length 1 << 1 = 2 bytes wide.
    if (length == 0xF) {
      if (at >= end || bytes[at] >> 4 != 0x1) return false;
      const size_t width = size_t{1} << (bytes[at] & 0xF);
      ++at;
      if (width > 8 || width > end - at) return false;
      length = read_big_endian(bytes + at, width);
      at += width;
    }
    const uint64_t per_entry = kind == 0xD ? 2 : 1;
    // A dictionary entry is a key and a value reference: 10 bytes left at width 2 allow 10 / 2 / 2
    // = 2 entries.
    if (length > (end - at) / ref_width / per_entry) return false;
    for (uint64_t i = 0; i < length * per_entry; ++i) {
      const uint64_t ref = read_big_endian(bytes + at + i * ref_width, ref_width);
      if (ref >= count) return false;
      out.push_back(ref);
    }
    return true;
  };

  // Depth-first over the graph without recursion, sizing each object once.
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(count, kNew);
  std::vector<uint64_t> nodes(count, 0);
  std::vector<uint32_t> depth(count, 0);
  struct Frame {
    uint64_t id;
    std::vector<uint64_t> children;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  const auto open = [&](uint64_t id) {
    Frame frame{id, {}};
    if (stack.size() >= kMaxPlistDepth || !references(id, frame.children)) return false;
    state[id] = kOpen;
    stack.push_back(std::move(frame));
    return true;
  };
  if (!open(root)) return false;
  while (!stack.empty()) {
    // `open` can reallocate the stack, so this reference is taken afresh on each pass and not used
    // after a push.
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      const uint64_t child = frame.children[frame.next++];
      if (state[child] == kOpen) return false;  // a cycle
      if (state[child] == kNew && !open(child)) return false;
      continue;
    }
    uint64_t total = 1;
    uint32_t levels = 0;
    // If each level lists the one below twice, sizes run 1, 3, 7 and so on: 65,535 passes, the
    // next level's 131,071 does not.
    for (const uint64_t child : frame.children) {
      total += nodes[child];
      levels = std::max(levels, depth[child]);
    }
    // The stack limit alone misses depth behind finished objects: a chain of 300 ending in a
    // finished chain of 300 is 600 levels deep, yet never has 512 frames open.
    if (total > kMaxPlistNodes || levels + 1 > kMaxPlistDepth) return false;
    nodes[frame.id] = total;
    depth[frame.id] = levels + 1;
    state[frame.id] = kDone;
    stack.pop_back();
  }
  return true;
}

}  // namespace brumlet
