// The program's own files: how they are read and written. Whole files go to
// a sibling that is renamed into place, so a reader never sees half a file.
// Every open is non-blocking and checked to be a regular file, so a FIFO or
// a device planted in place of one of our files cannot stall or flood us.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/fd.h"

namespace brumlet {

enum class Links { Follow, Refuse };

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY|O_APPEND|O_CREAT and the
// like) without waiting on a FIFO, then refuses anything but a regular file:
// EISDIR for a folder, EINVAL for the rest. Refuse: a link at the last
// component fails with ELOOP.
EngineResult<UniqueFd> open_regular_file(const std::string& path, int flags,
                                         Links links = Links::Follow, mode_t mode = 0666);

// The whole regular file, at most `max_bytes` of it (EFBIG past that, also
// when it grows while being read). Errors as open_regular_file gives them.
EngineResult<std::string> read_whole_file(const std::string& path, size_t max_bytes,
                                          Links links = Links::Follow);

// Creates the folder and its missing parents, each 0700.
EngineResult<void> make_private_dirs(const std::string& path);

// Writes all of `text`, repeating interrupted and short writes.
EngineResult<void> write_all(int fd, std::string_view text);

enum class Durability { Plain, Flushed };

// Writes `text` to a new sibling (sibling_prefix(NAME) and six letters or
// digits, created exclusively with `mode` before the umask, so concurrent
// writers never share one) and renames it over `path`. Flushed: the data
// reaches the disk before the rename. On any failure the sibling is removed
// again.
// Refuse: a link at `path` is itself replaced, never written through.
// Follow: a link that ends at a regular file keeps pointing there; that file
// is replaced instead (sibling in its folder, its mode kept). A dangling link
// or one to anything else is replaced as with Refuse.
EngineResult<void> replace_file(const std::string& path, std::string_view text, mode_t mode,
                                Durability durability = Durability::Plain,
                                Links links = Links::Refuse);

// A replace_file split in two: the sibling written (and flushed, if asked)
// now, renamed over its destination by commit(). For a caller that must not
// hold its lock while the disk flushes. Removed again unless committed.
class PreparedReplacement {
 public:
  PreparedReplacement(std::string sibling, std::string destination);
  PreparedReplacement(PreparedReplacement&& other) noexcept;
  PreparedReplacement& operator=(PreparedReplacement&&) = delete;
  ~PreparedReplacement();

  EngineResult<void> commit();

 private:
  std::string sibling_;  // empty once committed or moved from
  std::string destination_;
};

EngineResult<PreparedReplacement> prepare_replacement(const std::string& path,
                                                      std::string_view text, mode_t mode,
                                                      Durability durability = Durability::Plain,
                                                      Links links = Links::Refuse);

// Flushes the regular file at `path` to the disk: for a caller that
// replaced it Plain and must not wait for the disk where it did.
EngineResult<void> flush_file(const std::string& path, Links links = Links::Follow);

#if BRUMLET_TEST_HOOKS
// Called with the file's path (a sibling's, for a replace) just before each
// flush to the disk, on the flushing thread: where a test holds a flush up,
// as a busy disk does. Set it while no flush can run.
void set_flush_test_hook(std::function<void(const std::string& path)> hook);
#endif

// Temporary siblings of the program's files, for tidying up after a killed
// run: ".NAME" and a mark of the program's own, then six letters or digits
// (mkstemp's six X become the same). No one names a file that way, so the
// tidying never takes a file a person made. When that would not fit in a
// name of `name_max` bytes, NAME is cut so that the sibling is no longer
// than NAME itself: at a character's start when NAME is UTF-8, else at any
// byte. Names that differ only past the cut share their siblings' names.
std::string sibling_prefix(std::string_view name, size_t name_max = NAME_MAX);
bool is_sibling_name(std::string_view entry, std::string_view name, size_t name_max = NAME_MAX);

// The longest name in bytes that `folder` ("" is the working folder) takes:
// what its filesystem says, never more than NAME_MAX (vfat says six bytes
// for each of its 255 characters), NAME_MAX when it cannot be asked.
size_t name_max_in(const std::string& folder);

// Removes the regular files directly in `dir` whose names `matches` takes
// and that were last modified more than `age` ago; links, folders and
// younger files (a save in progress) stay. Failures are ignored.
void remove_stale_files(const std::string& dir,
                        const std::function<bool(std::string_view)>& matches,
                        std::chrono::seconds age);

// The siblings of `path` that saves killed part way left, older than `age`:
// beside `path`, and with Follow also beside the final target of a link at
// `path`, where replace_file writes through such a link.
void remove_stale_siblings_of(const std::string& path, std::chrono::seconds age, Links links);

}  // namespace brumlet
