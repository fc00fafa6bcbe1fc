// The application uninstaller's, the startup-item screen's and the
// explanation source's commands, and the uninstall preparation.
#include "src/commands/app_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "engine/applications.h"
#include "engine/clean.h"
#include "engine/explain/matcher.h"
#include "engine/startup.h"
#include "kit/fd.h"
#include "kit/paths.h"
#include "kit/places.h"
#include "src/commands/bodies.h"
#include "src/settings.h"

namespace brumlet {
namespace {

// Holds the callback that setup stores and the uninstall preparation calls; the mutex guards it
// because the two may run on different threads.
struct SignOutSlot {
  std::mutex mutex;
  LocalSignOut sign_out;
};

// Built on first use, which the language makes thread-safe for a local static. As it is never
// destroyed, it stays usable while other statics are torn down at exit.
SignOutSlot& sign_out_slot() {
  static auto* slot = new SignOutSlot();  // never destroyed
  return *slot;
}

// Copies the callback under the lock and runs it after release, so a slow sign-out blocks nobody
// and one that calls set_local_sign_out cannot deadlock. An empty slot answers false.
bool sign_out_locally() {
  LocalSignOut sign_out;
  {
    auto& slot = sign_out_slot();
    std::lock_guard lock(slot.mutex);
    sign_out = slot.sign_out;
  }
  return sign_out ? sign_out() : false;
}

// Gives the opener's outcome the shape respond takes: null on success, the opener's own error
// otherwise.
Result<ordered_json> opened(Result<void> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return ordered_json(nullptr);
}

// A void outcome has no value to convert, so that branch is chosen at compile time and answers
// null.
template <class T>
void answer_job(Command& command, const EngineResult<T>& outcome) {
  if (!outcome) return command.responder.error(engine_error_display(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    command.responder.ok(nullptr);
  } else {
    command.responder.ok(to_json(*outcome));
  }
}

// Switches the disabled entries back on, in list order; the names of those
// that came back.
std::vector<std::string> restore_startup_items(const std::vector<AutostartLocation>& locations) {
  std::vector<std::string> restored;
  // The list is collected once, before the first switch, so moving entries does not disturb the
  // loop.
  for (const StartupItem& item : collect_startup_items(locations).items) {
    if (item.enabled) continue;
    // An entry that cannot be switched on is left out of the answer and does not stop the others.
    if (set_startup_item_enabled(item.id, true, locations)) restored.push_back(item.name);
  }
  return restored;
}

// rmdir refuses a folder that still holds something and a link (ENOTDIR):
// exactly the folders that may go.
void remove_empty_disabled_folders(const std::vector<AutostartLocation>& locations) {
  for (const AutostartLocation& location : locations) {
    // System locations are left alone. Elsewhere a missing or still filled folder is an expected
    // outcome, so the result of rmdir is dropped.
    if (location.system) continue;
    (void)::rmdir(join_path(location.path, kDisabledFolder).c_str());
  }
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// answer.
ordered_json to_json(const UninstallPreparation& preparation) {
  ordered_json j;
  j["restoredStartupItems"] = preparation.restored_startup_items;
  j["settingsRemoved"] = preparation.settings_removed;
  j["signedOut"] = preparation.signed_out;
  j["finishHint"] = preparation.finish_hint;
  return j;
}

void set_local_sign_out(LocalSignOut sign_out) {
  auto& slot = sign_out_slot();
  std::lock_guard lock(slot.mutex);
  slot.sign_out = std::move(sign_out);
}

// Opens the parent once and does the check and the removal relative to that descriptor, so both
// act in the same folder even if the path is renamed in between.
bool remove_data_folder() {
  const auto folder = data_dir();
  if (!folder) return true;
  const size_t slash = folder->rfind('/');
  if (slash == std::string::npos) return true;
  // "/home/u/.config/Brumlet" splits into "/home/u/.config" and "Brumlet". For "/Brumlet" the
  // slash is at 0 and the cut would be empty, so the root is named outright.
  const std::string parent = slash == 0 ? "/" : folder->substr(0, slash);
  const std::string name = folder->substr(slash + 1);

  // The configuration folder above may be a link of the user's making.
  auto dir = open_dir(parent);
  // Only a missing parent means there is nothing to remove; any other failure, such as a denied
  // permission, answers false.
  if (!dir) return dir.error().os_error == ENOENT;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISLNK(st.st_mode)) return ::unlinkat(dir->get(), name.c_str(), 0) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  return remove_folder_at(dir->get(), name, *folder).ok();
}

// The order matters: entries go back before their folders are tried with rmdir, and the sign-out
// runs while the session files still exist, as the data folder goes last.
UninstallPreparation run_uninstall_preparation(Host& host) {
  UninstallPreparation out;
  const auto locations = autostart_locations();
  out.restored_startup_items = restore_startup_items(locations);
  remove_empty_disabled_folders(locations);
  set_launch_at_login(host, false);
  out.signed_out = sign_out_locally();
  out.settings_removed = remove_data_folder();
  return out;
}

void list_apps(Command& command) {
  auto job = command.host.runtime().blocking([] { return list_apps_job(); });
  command.responder.ok(to_json(job.get()));
}

void run_uninstaller(Command& command) {
  // The reference keeps the temporary string alive until the function returns.
  const auto& text = command.args.get<std::string>("command");
  // The opener takes an argument that starts with "-" as its own option.
  if (text.empty() || text.front() == '-')
    return command.responder.error("invalid uninstall command");
  command.respond(opened(command.host.open_target(text)));
}

void remove_app_admin(Command& command) {
  const std::string path = command.args.get<std::string>("path");
  const std::string name = command.args.get<std::string>("name");
  // Only the exact word "permanent" turns the trash off; any other text selects it.
  const bool to_trash = command.args.get<std::string>("mode") != "permanent";
  // The job runs on another thread, so it takes its own copies. get() then waits for the result.
  auto job = command.host.runtime().blocking(
      [path, name, to_trash] { return remove_app_admin_job(path, name, to_trash); });
  auto outcome = job.get();
  // This error is already text for the user, so it does not pass through answer_job and its engine
  // error conversion.
  if (!outcome) return command.responder.error(outcome.error());
  command.responder.ok(to_json(*outcome));
}

void list_startup_items(Command& command) {
  auto job = command.host.runtime().blocking([] { return list_startup_items_job(); });
  command.responder.ok(to_json(job.get()));
}

void set_startup_enabled(Command& command) {
  const std::string id = command.args.get<std::string>("id");
  const bool enabled = command.args.get<bool>("enabled");
  auto job = command.host.runtime().blocking(
      [id, enabled] { return set_startup_enabled_job(id, enabled); });
  answer_job(command, job.get());
}

void open_explanation_source(Command& command) {
  const Explanation* entry = explanation_by_id(command.args.get<std::string>("id"));
  if (entry == nullptr) return command.responder.error("Unknown explanation.");
  // The address comes from the explanation entry, never from the caller, and still has to be https
  // to reach the opener.
  if (!entry->source.starts_with("https://")) {
    return command.responder.error("unsupported explanation source");
  }
  command.respond(opened(command.host.open_target(entry->source)));
}

// Answers ok even when a step failed; the record's fields tell which one.
void prepare_uninstall(Command& command) {
  command.responder.ok(to_json(run_uninstall_preparation(command.host)));
}

}  // namespace brumlet
