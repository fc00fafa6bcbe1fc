// Digests for the duplicate finder: the BLAKE3 of a file's first 128 KiB and
// of its whole content, read on the scan's own thread or by a pool of
// readers sized per device, where a spinning disk is read as one stream
// that the pool hashes. Either way the scan takes them in the order it asks
// for them, so what it finds does not depend on the thread count.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blake3/blake3.h"
#include "kit/progress.h"

namespace brumlet {

// The files a scan may hash, numbered in the order they were added. Paths
// live in one buffer, each followed by a NUL so it can be opened in place.
class DigestFiles {
 public:
  uint32_t add(std::string_view path, dev_t device);
  size_t size() const { return entries_.size(); }
  std::string_view path(uint32_t file) const {
    return {bytes_.data() + entries_[file].offset, entries_[file].length};
  }
  const char* c_path(uint32_t file) const { return bytes_.data() + entries_[file].offset; }
  // An index into devices().
  uint32_t device(uint32_t file) const { return entries_[file].device; }
  const std::vector<dev_t>& devices() const { return devices_; }

 private:
  struct Entry {
    size_t offset;
    uint32_t length;
    uint32_t device;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<dev_t> devices_;
};

struct Digest {
  enum class Read : uint8_t { Ok, Unreadable, Cancelled };
  Read read = Read::Unreadable;
  Blake3Digest value{};
};

class DigestSource {
 public:
  virtual ~DigestSource() = default;
  // The first-bytes digest of `file`, which is the next one of the order the
  // source was opened with.
  virtual Digest prefix(uint32_t file) = 0;
  // The files whose whole-content digests are asked for next, in that order:
  // once for each size longer than its first bytes, after the first bytes
  // of that size were taken, with none when no two of them matched.
  virtual void plan_full(std::vector<uint32_t> files) = 0;
  // The whole-content digest of `file`, the next planned one; Cancelled when
  // the flag was set while it was read.
  virtual Digest full(uint32_t file) = 0;
};

// A pool when some device holding a file of `order` takes more than one
// reader or is read as one stream (BRUMLET_HASH_THREADS, else the disk's
// kind); else this thread's reader. `order` lists every file whose first
// bytes will be asked for, in the order they will be; `plans` the positions
// in it after which plan_full is called, ascending. They and `files`
// outlive the source.
std::unique_ptr<DigestSource> open_digest_source(const DigestFiles& files,
                                                 const std::vector<uint32_t>& order,
                                                 const std::vector<size_t>& plans,
                                                 const CancelFlag& cancel);

#if BRUMLET_TEST_HOOKS
// What tests see of the stream: `paused` each time it stops reading, with
// the bytes it read that are not hashed yet; `hashing_piece` before a piece
// of a whole-content digest that it read is hashed. Either may be empty.
struct StreamProbe {
  std::function<void(size_t held, size_t bound)> paused;
  std::function<void()> hashing_piece;
};
// For the sources opened from now on; null for none.
void set_stream_probe(const StreamProbe* probe);
#endif

}  // namespace brumlet
