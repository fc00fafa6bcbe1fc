#include "engine/trash.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

std::string own_uid() {
  return std::to_string(::getuid());
}

// ".Trash-UID", or UID inside ".Trash": where desktops keep the trash of a
// mount other than the home's.
bool trash_name(std::string_view parent, std::string_view name, std::string_view uid) {
  constexpr std::string_view kPrefix = ".Trash-";
  if (name.size() == kPrefix.size() + uid.size() && name.starts_with(kPrefix) &&
      name.substr(kPrefix.size()) == uid)
    return true;
  return name == uid && parent == ".Trash";
}

std::optional<std::string> canonical_or_none(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto canonical = canonical_path(*path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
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

}  // namespace

bool in_trash_folder(std::string_view path, const std::optional<std::string>& home_trash) {
  if (home_trash && path_starts_with(path, *home_trash)) return true;
  const std::string uid = own_uid();
  std::string_view parent;
  for (const std::string_view name : path_components(path)) {
    if (trash_name(parent, name, uid)) return true;
    parent = name;
  }
  return false;
}

TrashFolders::TrashFolders(std::string_view root) : uid_(own_uid()) {
  const auto canonical = canonical_path(root);
  if (!canonical) return;
  const auto home_trash = canonical_or_none(home_trash_folder());
  root_in_trash_ = in_trash_folder(*canonical, home_trash);
  root_name_ = file_name(*canonical);
  if (root_in_trash_ || !home_trash || !path_starts_with(*home_trash, *canonical)) return;
  const auto root_parts = path_components(*canonical);
  const auto trash_parts = path_components(*home_trash);
  for (size_t i = root_parts.size(); i < trash_parts.size(); ++i)
    home_below_.emplace_back(trash_parts[i]);
}

bool TrashFolders::holds(const WalkItem& item) const {
  if (item.depth == 0) return root_in_trash_;
  if (item.kind != EntryKind::Dir) return false;
  // Below the start the walk follows no link, so an item's path is the
  // canonical root joined with the names after it.
  std::string_view before = item.path;
  last_component(before);
  const std::string_view parent =
      item.depth == 1 ? std::string_view(root_name_) : last_component(before);
  return trash_name(parent, item.name, uid_) || is_home_trash(item);
}

bool TrashFolders::is_home_trash(const WalkItem& item) const {
  if (item.depth != home_below_.size() || item.name != home_below_.back()) return false;
  std::string_view rest = item.path;
  for (size_t i = home_below_.size(); i-- > 0;) {
    if (last_component(rest) != home_below_[i]) return false;
  }
  return true;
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
}

std::optional<std::string> HomeTrash::canonical() const {
  return canonical_or_none(path_);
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
