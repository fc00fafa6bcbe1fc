#include "engine/trash.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include "kit/files.h"
#include "kit/paths.h"
#include "kit/places.h"

namespace brumlet {

Result<void> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(file, nullptr, &error) != FALSE;
  g_object_unref(file);
  if (moved) return {};
  std::string message = error != nullptr ? error->message : "the trash refused the move";
  g_clear_error(&error);
  return fail(std::move(message));
}

std::optional<std::string> home_trash_folder() {
  auto data = user_data_folder();
  if (!data) return std::nullopt;
  return join_path(*data, "Trash");
}

namespace {

// The folder at `path`, links followed; none for anything else.
std::optional<FolderId> folder_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder_id(st);
}

// One line of /proc/self/mountinfo: which folder of which file system
// (`root`, on `device`) shows at `point`.
struct Mount {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string device;
  std::string root;
  std::string point;
};

// The kernel writes a blank, tab, new line or backslash in a path as \ooo.
std::string mountinfo_path(std::string_view field) {
  const auto octal = [&](size_t at) {
    return at < field.size() && field[at] >= '0' && field[at] <= '7';
  };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<Mount> read_mounts() {
  constexpr size_t kMaxBytes = 64 << 20;
  const auto text = read_whole_file("/proc/self/mountinfo", kMaxBytes);
  if (!text) return {};
  std::vector<Mount> mounts;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line = std::string_view(*text).substr(start, end - start);
    start = end + 1;
    std::string_view fields[5];
    size_t at = 0;
    size_t n = 0;
    for (; n < 5 && at <= line.size(); ++n) {
      const size_t blank = std::min(line.find(' ', at), line.size());
      fields[n] = line.substr(at, blank - at);
      at = blank + 1;
    }
    if (n < 5) continue;
    Mount m;
    if (std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), m.id).ec !=
            std::errc() ||
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), m.parent).ec !=
            std::errc())
      continue;
    m.device = std::string(fields[2]);
    m.root = mountinfo_path(fields[3]);
    m.point = mountinfo_path(fields[4]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// The tops of the mounts that show the folder at the canonical `path`, or a
// folder inside it, elsewhere: those of its file system whose root lies at
// or below the folder's place in that file system. A mount hidden by one
// over it shows nothing. None where the kernel names no mount (before 5.8).
std::vector<FolderId> views_of(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0)
    return {};
  const std::vector<Mount> mounts = read_mounts();
  const auto own = std::find_if(mounts.begin(), mounts.end(),
                                [&](const Mount& m) { return m.id == stx.stx_mnt_id; });
  if (own == mounts.end() || !path_starts_with(path, own->point)) return {};
  std::string place = own->root;
  const auto names = path_components(path);
  for (size_t i = path_components(own->point).size(); i < names.size(); ++i)
    place = join_path(place, names[i]);
  std::vector<FolderId> views;
  for (const Mount& m : mounts) {
    if (m.device != own->device || !path_starts_with(m.root, place)) continue;
    const bool hidden = std::any_of(mounts.begin(), mounts.end(), [&](const Mount& over) {
      return over.parent == m.id && over.point == m.point;
    });
    if (hidden) continue;
    if (auto top = folder_at(m.point)) views.push_back(*top);
  }
  return views;
}

// ".Trash-UID": where desktops keep a user's trash on a mount other than
// the home's, beside ".Trash/UID".
bool dashed_trash_name(std::string_view name, std::string_view uid) {
  constexpr std::string_view kPrefix = ".Trash-";
  return name.size() == kPrefix.size() + uid.size() && name.starts_with(kPrefix) &&
         name.substr(kPrefix.size()) == uid;
}

bool own_folder(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool sticky_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// The last component of `path` and the text before it, trailing slashes
// left out of both.
std::string_view last_component(std::string_view& path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  return name;
}

// in_trash_folder with the folder's own metadata already read; none when a
// folder above cannot be reached.
std::optional<bool> folder_in_trash(int fd, struct stat st, std::string_view path,
                                    const HomeTrashIds& home_trash) {
  const uid_t uid = ::getuid();
  const std::string uid_text = std::to_string(uid);
  const std::vector<std::string_view> names = path_components(path);
  UniqueFd above;
  for (size_t i = names.size(); i-- > 0;) {
    if (home_trash.holds(folder_id(st))) return true;
    if (own_folder(st, uid) && dashed_trash_name(names[i], uid_text)) return true;
    if (i == 0) break;
    UniqueFd up(::openat(above.valid() ? above.get() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up.valid() || ::fstat(up.get(), &up_st) != 0) return std::nullopt;
    if (names[i] == uid_text && names[i - 1] == ".Trash" && own_folder(st, uid) &&
        sticky_folder(up_st))
      return true;
    above = std::move(up);
    st = up_st;
  }
  return false;
}

}  // namespace

HomeTrashIds home_trash_ids() {
  HomeTrashIds ids;
  const auto path = home_trash_folder();
  if (!path) return ids;
  ids.trash = folder_at(*path);
  if (!ids.trash) return ids;
  if (auto canonical = canonical_path(*path)) ids.views = views_of(*canonical);
  return ids;
}

bool in_trash_folder(const std::string& path, const HomeTrashIds& home_trash) {
  auto fd = open_long_path(path, O_PATH | O_CLOEXEC);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return folder_in_trash(fd->get(), st, path, home_trash).value_or(false);
  std::string_view folder = path;
  last_component(folder);
  if (folder.empty()) return false;
  return in_trash_folder(std::string(folder), home_trash);
}

bool TrashChecks::in_trash_folder(int fd, const std::string& path, const HomeTrashIds& home_trash) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  const auto known = seen_.find(path);
  if (known != seen_.end() && known->second.first == folder_id(st)) return known->second.second;
  const std::optional<bool> in_trash = folder_in_trash(fd, st, path, home_trash);
  if (!in_trash) return true;
  seen_.insert_or_assign(path, std::pair(folder_id(st), *in_trash));
  return *in_trash;
}

TrashFolders::TrashFolders(std::string_view root)
    : uid_(::getuid()), uid_text_(std::to_string(uid_)), home_trash_(home_trash_ids()) {
  const auto canonical = canonical_path(root);
  if (!canonical) return;
  root_in_trash_ = in_trash_folder(*canonical, home_trash_);
  root_name_ = file_name(*canonical);
}

bool TrashFolders::holds_folder(const WalkItem& item) const {
  const bool dashed = dashed_trash_name(item.name, uid_text_);
  return (dashed || item.name == uid_text_) && is_named_trash(item, dashed);
}

// Apart from holds_folder, whose every call then stays as cheap as a name
// test.
bool TrashFolders::is_named_trash(const WalkItem& item, bool dashed) const {
  // Below the start the walk follows no link, so an item's path is the
  // canonical root joined with the names after it.
  std::string_view folder = item.path;
  last_component(folder);
  if (!dashed && (item.depth == 1 ? std::string_view(root_name_) : file_name(folder)) != ".Trash")
    return false;
  // Only a folder with a trash's name costs a metadata read (two in ".Trash").
  struct stat st {};
  if (item.st != nullptr) {
    st = *item.st;
  } else if (item.parent_fd >= 0 ? ::fstatat(item.parent_fd, std::string(item.name).c_str(), &st,
                                             AT_SYMLINK_NOFOLLOW) != 0
                                 : ::lstat(std::string(item.path).c_str(), &st) != 0) {
    return false;
  }
  if (!own_folder(st, uid_)) return false;
  if (dashed) return true;
  // The walk entered ".Trash", so it is no link.
  struct stat above {};
  if (item.parent_fd >= 0 ? ::fstat(item.parent_fd, &above) != 0
                          : ::lstat(std::string(folder).c_str(), &above) != 0)
    return false;
  return sticky_folder(above);
}

namespace {

// "Path=" of an info file: every byte but letters, digits, "-._~" and "/"
// as %XX.
std::string trash_info_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The name of the n-th entry called `name` (n from 1): "a.tar.gz", then
// "a.2.tar.gz", as desktops number them.
std::string numbered_trash_name(std::string_view name, unsigned n) {
  if (n <= 1) return std::string(name);
  const size_t dot = name.find('.');
  const std::string number = "." + std::to_string(n);
  if (dot == std::string_view::npos) return std::string(name) + number;
  return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

// The device of `path`, or of its nearest existing folder above while it
// is still to be made.
std::optional<dev_t> device_of(std::string path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    const size_t slash = path.rfind('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0) return std::nullopt;
    path.resize(slash);
  }
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, n);
}

// renameat that never replaces what is already in the trash. Filesystems
// without RENAME_NOREPLACE answer EINVAL; there a look first has to do.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  return errno;
}

}  // namespace

HomeTrash::HomeTrash() : path_(home_trash_folder()) {
  if (path_) device_ = device_of(*path_);
  ids_ = home_trash_ids();
}

const HomeTrashIds& HomeTrash::ids() {
  ids_.trash = path_ ? folder_at(*path_) : std::nullopt;
  return ids_;
}

EngineResult<void> HomeTrash::open_folders() {
  if (files_.valid()) return {};
  if (!path_) return fail(EngineError::io(ENOENT));
  for (const char* sub : {"files", "info"}) {
    BRUMLET_TRY_VOID(make_private_dirs(join_path(*path_, sub)));
  }
  auto files = open_dir(join_path(*path_, "files"));
  if (!files) return fail(std::move(files).error());
  auto info = open_dir(join_path(*path_, "info"));
  if (!info) return fail(std::move(info).error());
  files_ = std::move(*files);
  info_ = std::move(*info);
  return {};
}

EngineResult<void> HomeTrash::move_in(int parent_fd, const std::string& name,
                                      const std::string& original) {
  BRUMLET_TRY_VOID(open_folders());
  const std::string contents = "[Trash Info]\nPath=" + trash_info_path(original) +
                               "\nDeletionDate=" + deletion_date() + "\n";
  for (unsigned n = 1;; ++n) {
    const std::string trash_name = numbered_trash_name(name, n);
    const std::string info_name = trash_name + ".trashinfo";
    UniqueFd info(::openat(info_.get(), info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      return fail(EngineError::io(errno));
    }
    auto written = write_all(info.get(), contents);
    info.reset();
    if (!written) {
      ::unlinkat(info_.get(), info_name.c_str(), 0);
      return fail(std::move(written).error());
    }
    const int err =
        rename_without_replacing(parent_fd, name.c_str(), files_.get(), trash_name.c_str());
    if (err == 0) return {};
    ::unlinkat(info_.get(), info_name.c_str(), 0);
    // A stale entry in files/ without its info keeps its name; take the next.
    if (err != EEXIST) return fail(EngineError::io(err));
  }
}

}  // namespace brumlet
