/*
 * Lists folders through raw getdents64 blocks, opens them relative to a parent descriptor, and
 * applies a walk's options to what is found. A listing is a window, at_ to end_, over one block:
 * next() consumes it, at_end() peeks and may refill it, and drain() swaps it for an in-memory copy
 * of the rest. The rules judge an entry first by its listed type, with a metadata read where
 * needed, and a subfolder again once it is open.
 */
#include "kit/listing.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "kit/paths.h"

namespace brumlet::listing {

DirListing::DirListing(int fd, std::unique_ptr<char[]> block) : fd_(fd), block_(std::move(block)) {
  if (!block_) block_.reset(new char[kBlock]);  // no need to clear it
}

const struct dirent64* DirListing::next() {
  for (;;) {
    if (at_ >= end_) {
      if (drained_ || ended_) {
        errno = error_;
        return nullptr;
      }
      const ssize_t n = getdents64(fd_, block_.get(), kBlock);
      if (n <= 0) {
        // A successful read leaves errno as it was, so it is cleared here to tell the end from a
        // failure.
        if (n == 0) errno = 0;
        return nullptr;
      }
      at_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(block_.get() + at_);
    // Advancing before the dot test lets `continue` move on. The returned entry points into the
    // block, so the next refill overwrites it.
    at_ += entry->d_reclen;
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    return entry;
  }
}

bool DirListing::at_end() {
  for (;;) {
    if (at_ < end_) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(block_.get() + at_);
      const char* n = entry->d_name;
      // A real entry is left unconsumed for next(); only dot entries are skipped here.
      if (!(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))) return false;
      at_ += entry->d_reclen;
      continue;
    }
    if (drained_ || ended_) return true;
    const ssize_t n = getdents64(fd_, block_.get(), kBlock);
    if (n <= 0) {
      // Remembered so that next() doesn't read again but reports error_ through errno.
      ended_ = true;
      error_ = n < 0 ? errno : 0;
      return true;
    }
    at_ = 0;
    end_ = static_cast<size_t>(n);
  }
}

std::unique_ptr<char[]> DirListing::drain() {
  if (drained_ || !block_) return nullptr;
  // Records stay 8-byte aligned, as getdents64 leaves them.
  std::vector<char> rest(block_.get() + at_, block_.get() + end_);
  // Skipped when at_end() already met the end, which keeps the error it stored.
  for (; !ended_;) {
    const ssize_t n = getdents64(fd_, block_.get(), kBlock);
    if (n < 0) error_ = errno;
    if (n <= 0) break;
    rest.insert(rest.end(), block_.get(), block_.get() + n);
  }
  std::unique_ptr<char[]> block =
      std::exchange(block_, std::unique_ptr<char[]>(new char[rest.size()]));
  std::copy(rest.begin(), rest.end(), block_.get());
  at_ = 0;
  // With at_ 24, end_ 1000 and one further read of 500 bytes, this is 976 + 500 = 1476.
  end_ = rest.size();
  fd_ = -1;
  drained_ = true;
  return block;
}

UniqueFd open_folder_at(int parent_fd, const char* name) {
  return UniqueFd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool identify(int fd, Identity& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  id = Identity{st.st_dev, st.st_ino};
  return true;
}

UniqueFd reopen_folder_at(int parent_fd, const char* name, const Identity& id) {
  // The tests stop at the first mismatch, so a shorter name is not read past its terminator.
  const bool up = name[0] == '.' && name[1] == '.' && name[2] == '\0';
  UniqueFd fd(
      ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (up ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return fd;
  Identity now;
  if (!identify(fd.get(), now)) return UniqueFd();
  if (now.dev != id.dev || now.ino != id.ino) {
    errno = ENOENT;
    return UniqueFd();
  }
  return fd;
}

Start read_start(const std::string& path) {
  Start s;
  // c_str() would end at the embedded NUL, so "a\0b" would be looked up as "a".
  if (path.find('\0') != std::string::npos) {
    s.error = EINVAL;
    return s;
  }
  s.name = file_name(path);
  if (::stat(path.c_str(), &s.st) != 0) s.error = errno;
  return s;
}

UniqueFd open_start(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Staying on one file system compares st_dev, so it forces metadata for every kind. The options
// are held by reference and must outlive this object.
Rules::Rules(const WalkOptions& options, dev_t start_dev)
    : options_(options),
      metadata_(options.same_filesystem ? WalkMetadata::Every : options.metadata),
      start_dev_(start_dev) {}

bool Rules::wants_metadata(EntryKind kind) const {
  return metadata_ == WalkMetadata::Every ||
         (metadata_ == WalkMetadata::Files && kind == EntryKind::File);
}

Child Rules::inspect(int dir_fd, const char* name, unsigned char d_type, struct stat& st) const {
  const std::optional<EntryKind> listed = listed_kind(d_type);
  Child c;
  // The listed type suffices: `st` stays untouched and has_st false.
  if (listed && !wants_metadata(*listed)) {
    c.kind = *listed;
    return c;
  }
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    c.fate = Child::Fate::Error;
    c.error = errno;
    return c;
  }
  if (options_.same_filesystem && st.st_dev != start_dev_) c.fate = Child::Fate::Hidden;
  c.kind = entry_kind(st.st_mode);
  c.has_st = true;
  return c;
}

bool Rules::may_list(int fd, dev_t parent_dev, dev_t& dev) const {
  if (options_.enter_folder) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      dev = st.st_dev;
      if (!options_.enter_folder(st)) return false;
    }
  }
  if (!options_.enter_filesystem) return true;
  if (dev == kNoDevice) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) dev = st.st_dev;
  }
  // At the start both devices may be kNoDevice; without the first test they would count as equal
  // and skip the callback.
  if (dev != kNoDevice && dev == parent_dev) return true;
  struct statfs fs {};
  // If fstatfs fails, the folder is let in without asking the callback.
  return fstatfs(fd, &fs) != 0 || options_.enter_filesystem(fs);
}

}  // namespace brumlet::listing
