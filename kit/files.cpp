/*
 * Replaces files by filling a temporary sibling and renaming it over the destination, reads them
 * through a checked open, and removes siblings left behind. A replace runs from destination_of
 * through create_sibling and fill_and_close to commit(); PreparedReplacement owns the sibling's
 * name in between, so an early return unlinks it. Making and tidying siblings both rely on
 * sibling_prefix and name_max_in: if the two sides disagreed on either, the tidying would no
 * longer recognise what a replace left. Failures travel as errno values, either the failed call's
 * own or one chosen here.
 */
#include "kit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kit/text.h"

namespace brumlet {
namespace {

constexpr int kSiblingAttempts = 100;

// Between the file's name and the random end of every temporary sibling.
constexpr std::string_view kSiblingMark = ".brumlet-partial.";

// The random end of a temporary name, shared by the replace and the tidying.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;

// What a sibling's name adds to the file's: the dot, the mark, the end.
constexpr size_t kSiblingExtra = 1 + kSiblingMark.size() + kSuffixLength;

// At most `limit` bytes of `name`; a name that is UTF-8 stays UTF-8.
std::string_view cut_name(std::string_view name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  if (is_valid_utf8(name)) {
    // name[end] is the first byte dropped. While it is a continuation byte the cut splits a
    // character, so the cut moves back to that character's start: for "ab" and 59 four-byte
    // characters, a limit of 216 becomes 214.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
      --end;
  }
  return name.substr(0, end);
}

EngineResult<std::string> random_suffix() {
  unsigned char bytes[kSuffixLength];
  size_t have = 0;
  while (have < sizeof bytes) {
    // getrandom may be interrupted or hand over fewer bytes than asked, so the loop counts what
    // has arrived.
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(EngineError::io(errno));
    have += static_cast<size_t>(n);
  }
  std::string out;
  for (const unsigned char b : bytes)
    out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// "dir/name" as "dir/" and "name"; a lone name has the folder "".
struct Placed {
  std::string folder;
  std::string name;
};

// Folder and name joined again give `path` exactly, since the slash stays with the folder: "/x"
// becomes "/" and "x".
Placed place_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

struct Sibling {
  std::string path;
  UniqueFd fd;
};

// "dir/" + sibling_prefix(name) + six random characters, created with O_EXCL so that no other
// writer, and no link planted under that name, can be written through.
EngineResult<Sibling> create_sibling(const std::string& path, mode_t mode) {
  const Placed at = place_of(path);
  const std::string prefix = at.folder + sibling_prefix(at.name, name_max_in(at.folder));
  for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return fail(std::move(suffix).error());
    std::string candidate = prefix + *suffix;
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Sibling{std::move(candidate), UniqueFd(fd)};
    // Only a name already taken is worth another suffix; an error such as EACCES would come back
    // on each attempt.
    if (errno != EEXIST) return fail(EngineError::io(errno));
  }
  return fail(EngineError::io(EEXIST));
}

// What a replace of `path` renames over, and the mode the new file must
// end with (none: `mode` under the umask, as for a new file).
struct Destination {
  std::string path;
  std::optional<mode_t> mode;
};

// A user who keeps the file in a folder of their own and links to it wants
// that file updated, not the link turned into a copy.
Destination destination_of(const std::string& path, Links links) {
  struct stat st {};
  // The order matters: lstat sees the link itself, then stat overwrites `st` with what the link
  // ends at, so the mode returned below is the target's. A dangling link fails the stat and is
  // replaced itself.
  if (links == Links::Follow && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto target = canonical_path(path)) return {std::move(*target), st.st_mode & 0777};
  }
  return {path, std::nullopt};
}

#if BRUMLET_TEST_HOOKS
// Handed out by reference so that the setter can assign to it; no lock guards it against a flush
// on another thread.
std::function<void(const std::string&)>& flush_hook() {
  static auto* hook = new std::function<void(const std::string&)>();  // never destroyed
  return *hook;
}
#endif

int flush(int fd, [[maybe_unused]] const std::string& path) {
#if BRUMLET_TEST_HOOKS
  if (flush_hook()) flush_hook()(path);
#endif
  return ::fsync(fd);
}

EngineResult<void> fill_and_close(UniqueFd fd, const std::string& path, std::string_view text,
                                  Durability durability) {
  BRUMLET_TRY_VOID(write_all(fd.get(), text));
  if (durability == Durability::Flushed && flush(fd.get(), path) != 0) {
    return fail(EngineError::io(errno));
  }
  // release() comes first so that the descriptor is not closed a second time by its owner. The
  // result of close counts, because some filesystems report a failed write only there, and the
  // rename must not follow one.
  if (::close(fd.release()) != 0) return fail(EngineError::io(errno));
  return {};
}

}  // namespace

EngineResult<UniqueFd> open_regular_file(const std::string& path, int flags, Links links,
                                         mode_t mode) {
  int all = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::Refuse) all |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), all, mode));
  if (!fd.valid()) return fail(EngineError::io(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the file used even if
  // the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(EngineError::io(errno));
  if (S_ISDIR(st.st_mode)) return fail(EngineError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(EngineError::io(EINVAL));
  // Only the open had to be non-blocking; reads and writes keep the usual
  // semantics (a regular file never blocks anyway).
  if ((flags & O_NONBLOCK) == 0) {
    // F_SETFL sets all the changeable flags at once, so the current ones are read first and just
    // O_NONBLOCK is cleared; otherwise O_APPEND would be lost.
    const int current = ::fcntl(fd.get(), F_GETFL);
    if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0) {
      return fail(EngineError::io(errno));
    }
  }
  return fd;
}

EngineResult<std::string> read_whole_file(const std::string& path, size_t max_bytes, Links links) {
  auto fd = open_regular_file(path, O_RDONLY, links);
  if (!fd) return fail(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(EngineError::io(errno));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(EngineError::io(EFBIG));
  // One byte more than the size, so the usual read ends at once; the size
  // may change under us, so read to the end, but never past the cap.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      // A full buffer of max_bytes + 1 proves the file too long. With a reported size of 0 and a
      // cap of 16 the buffer grows 1, 2, 4, 8, 16, 17, and filling the 17th byte gives EFBIG.
      if (out.size() > max_bytes) return fail(EngineError::io(EFBIG));
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd->get(), out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(EngineError::io(errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > max_bytes) return fail(EngineError::io(EFBIG));
  out.resize(filled);
  return out;
}

EngineResult<void> make_private_dirs(const std::string& path) {
  if (path.empty()) return fail(EngineError::io(ENOENT));
  // Starts at 1 so that a leading slash never yields an empty prefix. "/a/b" makes "/a" at i = 2
  // and "/a/b" at i = 4. Folders that exist already keep their mode.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(EngineError::io(errno));
  }
  struct stat st {};
  // EEXIST is also what mkdir says when a plain file has the name, so the end result is checked.
  // stat follows links, so a link to a folder passes.
  if (::stat(path.c_str(), &st) != 0) return fail(EngineError::io(errno));
  if (!S_ISDIR(st.st_mode)) return fail(EngineError::io(ENOTDIR));
  return {};
}

EngineResult<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(EngineError::io(errno));
    // A short write leaves the rest in `text` for the next round; an error after that means part
    // of the text is already in the file.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

PreparedReplacement::PreparedReplacement(std::string sibling, std::string destination)
    : sibling_(std::move(sibling)), destination_(std::move(destination)) {}

// exchange empties the source's sibling_ for certain, which a plain move does not promise. Were it
// left set, the source's destructor would unlink the file the new object is to rename.
PreparedReplacement::PreparedReplacement(PreparedReplacement&& other) noexcept
    : sibling_(std::exchange(other.sibling_, std::string())),
      destination_(std::move(other.destination_)) {}

PreparedReplacement::~PreparedReplacement() {
  if (!sibling_.empty()) (void)::unlink(sibling_.c_str());
}

EngineResult<void> PreparedReplacement::commit() {
  if (sibling_.empty()) return fail(EngineError::io(ENOENT));
  // On failure sibling_ stays set, so the destructor still removes the sibling. After success it
  // is cleared, and a second commit() gives ENOENT.
  if (::rename(sibling_.c_str(), destination_.c_str()) != 0) return fail(EngineError::io(errno));
  sibling_.clear();
  return {};
}

EngineResult<PreparedReplacement> prepare_replacement(const std::string& path,
                                                      std::string_view text, mode_t mode,
                                                      Durability durability, Links links) {
  const Destination to = destination_of(path, links);
  auto sibling = create_sibling(to.path, to.mode.value_or(mode));
  if (!sibling) return fail(std::move(sibling).error());
  // Takes charge as soon as the sibling exists, so that the returns below remove it. The path is
  // copied, as fill_and_close still needs it.
  PreparedReplacement prepared(sibling->path, to.path);
  // open applied the umask to the mode: a target of 0664 under 022 would come out as 0644. fchmod
  // ignores the umask and sets the kept mode in full.
  if (to.mode && ::fchmod(sibling->fd.get(), *to.mode) != 0) return fail(EngineError::io(errno));
  BRUMLET_TRY_VOID(fill_and_close(std::move(sibling->fd), sibling->path, text, durability));
  return prepared;
}

EngineResult<void> replace_file(const std::string& path, std::string_view text, mode_t mode,
                                Durability durability, Links links) {
  auto prepared = prepare_replacement(path, text, mode, durability, links);
  if (!prepared) return fail(std::move(prepared).error());
  return prepared->commit();
}

EngineResult<void> flush_file(const std::string& path, Links links) {
  auto fd = open_regular_file(path, O_RDONLY, links);
  if (!fd) return fail(std::move(fd).error());
  // fsync flushes the file's data whichever descriptor wrote it, so opening for reading is enough.
  if (flush(fd->get(), path) != 0) return fail(EngineError::io(errno));
  return {};
}

#if BRUMLET_TEST_HOOKS
void set_flush_test_hook(std::function<void(const std::string& path)> hook) {
  flush_hook() = std::move(hook);
}
#endif

std::string sibling_prefix(std::string_view name, size_t name_max) {
  std::string_view kept = name;
  // The file's own name fits in its folder, so a sibling no longer does too.
  if (name.size() + kSiblingExtra > name_max && name.size() > kSiblingExtra) {
    kept = cut_name(name, name.size() - kSiblingExtra);
  }
  return "." + std::string(kept) + std::string(kSiblingMark);
}

bool is_sibling_name(std::string_view entry, std::string_view name, size_t name_max) {
  const std::string prefix = sibling_prefix(name, name_max);
  // The exact length is checked first, so the suffix below is known to have six characters.
  // `name_max` must be the value the sibling was made with, or a cut name gives another prefix.
  if (entry.size() != prefix.size() + kSuffixLength || entry.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return entry.substr(prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

void remove_stale_files(const std::string& dir,
                        const std::function<bool(std::string_view)>& matches,
                        std::chrono::seconds age) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  // On success the listing owns `fd` and closedir closes it; on failure it is still ours to close.
  // Until then `fd` also serves the calls relative to the folder.
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  const auto before = std::chrono::system_clock::now() - age;
  while (const dirent* entry = ::readdir(listing)) {
    if (!matches(entry->d_name)) continue;
    struct stat st {};
    // Not following links makes a link show as a link, which is not a regular file, so it stays
    // whatever it points to.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified < before) (void)::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

size_t name_max_in(const std::string& folder) {
  const long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no limit, so either ends at NAME_MAX.
  if (max <= 0 || max > NAME_MAX) return NAME_MAX;
  return static_cast<size_t>(max);
}

void remove_stale_siblings_of(const std::string& path, std::chrono::seconds age, Links links) {
  const auto tidy = [age](const std::string& file) {
    const Placed at = place_of(file);
    const size_t name_max = name_max_in(at.folder);
    remove_stale_files(
        at.folder.empty() ? "." : at.folder,
        [&](std::string_view entry) { return is_sibling_name(entry, at.name, name_max); }, age);
  };
  // The folder of `path` is tidied even with Follow, because a dangling link is replaced in place
  // and its sibling lies here. With Refuse destination_of returns `path` itself, so there is no
  // second pass.
  tidy(path);
  const Destination to = destination_of(path, links);
  if (to.path != path) tidy(to.path);
}

}  // namespace brumlet
