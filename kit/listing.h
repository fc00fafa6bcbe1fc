// The rules of listing one folder, kept once for both walks, the single
// and the parallel one; the removal (engine/tree_removal.cpp) uses only
// DirListing, and the folder cache (kit/open_folders.h) the openers and the
// identity. Internal to them; callers use kit/walker.h.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/fd.h"
#include "kit/walker.h"

namespace brumlet::listing {

// A folder's entries straight from getdents64, "." and ".." left out, over a
// descriptor its owner keeps open (subfolders may still need it after the
// listing ends). fdopendir would add an fstat and two fcntl calls per folder;
// the block is as large as glibc's readdir reads.
class DirListing {
 public:
  static constexpr size_t kBlock = 32 * 1024;

  DirListing() = default;
  // `block` is reused when given (a walk keeps the blocks of closed folders).
  explicit DirListing(int fd, std::unique_ptr<char[]> block = nullptr);

  // The next entry; null at the end, with errno 0 there or the error that
  // broke the listing off.
  const struct dirent64* next();
  // Whether next() has no entry left to give, read ahead where the block is
  // used up (the read that would come next anyway); an error there comes
  // at the end, from next().
  bool at_end();
  // Reads the rest of the listing into memory of its size, so that its
  // descriptor may be closed while the entries are still to come; a read
  // that fails there is the error at the end. Answers the block for the
  // next folder.
  std::unique_ptr<char[]> drain();
  bool drained() const { return drained_; }
  // Hands the block back for the next folder; the listing is over. A
  // drained listing has none.
  std::unique_ptr<char[]> take_block() { return drained_ ? nullptr : std::move(block_); }

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> block_;  // once drained, the rest of the listing
  size_t at_ = 0;
  size_t end_ = 0;
  bool drained_ = false;
  bool ended_ = false;  // read to its end ahead of next()
  int error_ = 0;       // of the drain, or of the read ahead
};

// Opens the folder `name` of `parent_fd` for listing, never through a link.
UniqueFd open_folder_at(int parent_fd, const char* name);

// The start of a walk: its metadata, followed where it is a link, and its
// name; `error` instead when it cannot be read.
struct Start {
  std::string name;
  int error = 0;
  struct stat st {};
};
Start read_start(const std::string& path);
// Opens the start folder the way read_start looked at it.
UniqueFd open_start(const std::string& path);

inline constexpr dev_t kNoDevice = static_cast<dev_t>(-1);

// What an opened folder is, from its own fstat. A folder whose descriptor
// was given up is taken again only where both agree, so a folder swapped for
// another meanwhile is never listed in its place.
struct Identity {
  dev_t dev = kNoDevice;
  ino_t ino = 0;
};
// False when the descriptor cannot be read.
bool identify(int fd, Identity& id);
// Opens the folder `name` of `parent_fd` again for listing, never through a
// link, or with ".." the folder above `parent_fd`; kept only when it is the
// folder `id` names, else closed with errno ENOENT, as for a folder that is
// no longer there.
UniqueFd reopen_folder_at(int parent_fd, const char* name, const Identity& id);

// One entry below the start, as the options see it.
struct Child {
  enum class Fate { Item, Error, Hidden } fate = Fate::Item;
  int error = 0;  // for Error: the failed metadata read
  EntryKind kind = EntryKind::Other;
  bool has_st = false;  // `st` was read
};

// The per-walk rules for the entries below the start.
class Rules {
 public:
  Rules(const WalkOptions& options, dev_t start_dev);

  const WalkOptions& options() const { return options_; }
  // Reads the entry's metadata (into `st`) when the options ask for it or
  // the listing gave no type; hides it when it lies on another device and
  // the walk stays on the start's.
  Child inspect(int dir_fd, const char* name, unsigned char d_type, struct stat& st) const;
  bool enters(EntryKind kind, size_t depth) const {
    return kind == EntryKind::Dir && depth < options_.max_depth;
  }
  // Whether the opened folder may be listed: the options' enter_folder is
  // asked with its fstat, then its file system. The type is asked only where
  // the folder's device differs from its parent's (`parent_dev`; kNoDevice at
  // the start): a folder on its parent's device shares the parent's file
  // system, which was let in. `dev` holds the folder's device when its
  // metadata was read, else kNoDevice, and is set to it (one fstat) when the
  // options ask about folders or file systems.
  bool may_list(int fd, dev_t parent_dev, dev_t& dev) const;

 private:
  bool wants_metadata(EntryKind kind) const;

  const WalkOptions& options_;
  const WalkMetadata metadata_;
  const dev_t start_dev_;
};

}  // namespace brumlet::listing
