#include "src/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/startup.h"
#include "kit/fd.h"
#include "kit/files.h"
#include "kit/paths.h"
#include "kit/places.h"

namespace brumlet {
namespace {

// Startup Items switches an entry off by moving it, under its own name, into
// the folder's disabled subfolder; a copy of ours left there would be listed
// beside the entry written here. The autostart folder may be a dotfiles
// link and is followed; a disabled folder that is a link is none the switch
// made, so nothing in it is ours.
EngineResult<void> remove_switched_off_copy(const std::string& entry) {
  const std::string folder = entry.substr(0, entry.rfind('/'));
  UniqueFd autostart(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!autostart.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(EngineError::io(errno));
  }
  auto disabled = open_dir_at(autostart.get(), std::string(kDisabledFolder), DirUse::Handle);
  if (!disabled) {
    const int err = disabled.error().os_error;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {};
    return fail(std::move(disabled).error());
  }
  const std::string name(file_name(entry));
  if (::unlinkat(disabled->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(EngineError::io(errno));
  }
  return {};
}

}  // namespace

std::optional<std::string> autostart_entry_path() {
  auto config = user_config_folder();
  if (!config) return std::nullopt;
  return join_path(join_path(*config, "autostart"), "brumlet.desktop");
}

EngineResult<std::string> program_path() {
  if (auto image = env_value("APPIMAGE"); image && !image->empty() && (*image)[0] == '/') {
    return *image;
  }
  std::string buffer(4096, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(EngineError::io(errno));
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

EngineResult<std::string> desktop_exec_value(std::string_view program) {
  // Quoting first (inside double quotes ", `, $ and \ take a backslash),
  // then the string-value escape doubles every backslash again, and a
  // literal % is written %% so it is not read as a field code.
  std::string quoted = "\"";
  for (const char c : program) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return fail(EngineError::io_message("program path holds a control character"));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '%') {
      out.append("%%");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

EngineResult<std::string> autostart_entry_text(std::string_view program) {
  auto exec = desktop_exec_value(program);
  if (!exec) return fail(std::move(exec).error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Brumlet\n"
         "Comment=Start Brumlet at login\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

EngineResult<void> enable_launch_at_login() {
  const auto path = autostart_entry_path();
  if (!path) return fail(EngineError::io_message("no configuration folder"));
  auto program = program_path();
  if (!program) return fail(std::move(program).error());
  auto text = autostart_entry_text(*program);
  if (!text) return fail(std::move(text).error());
  BRUMLET_TRY_VOID(make_private_dirs(path->substr(0, path->rfind('/'))));
  BRUMLET_TRY_VOID(replace_file(*path, *text, 0666));
  // A copy that cannot go stays where Startup Items shows it; its error is
  // dropped, as the switch's own is.
  (void)remove_switched_off_copy(*path);
  return {};
}

EngineResult<void> disable_launch_at_login() {
  const auto path = autostart_entry_path();
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(EngineError::io(errno));
  // A copy that cannot go stays where Startup Items shows it; its error is
  // dropped, as the switch's own is.
  (void)remove_switched_off_copy(*path);
  return {};
}

}  // namespace brumlet
