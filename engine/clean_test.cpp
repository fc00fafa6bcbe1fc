#include "engine/clean.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/fd.h"
#include "kit/paths.h"
#include "kit/text.h"
#include "testing/fake_clock.h"
#include "testing/in_child.h"
#include "testing/long_paths.h"
#include "testing/private_mounts.h"
#include "testing/recording_sink.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/trash_home.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Content;
using testing::Dir;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::IsEmpty;
using testing::RecordingSink;
using testing::ScopedEnv;
using testing::Symlink;
using testing::TempTree;

using Paths = std::vector<std::string>;

struct Run {
  EngineResult<CleanOutcome> outcome;
  std::vector<RecordingSink::Event> events;
};

Run run_clean(const Paths& targets, const Paths& roots, const Paths& exact = {},
              DeleteMode mode = DeleteMode::Permanent) {
  RecordingSink sink;
  CancelFlag cancel{false};
  FakeClock clock;
  auto outcome = clean_files_job(targets, roots, exact, mode, cancel, sink, clock);
  return {std::move(outcome), sink.events()};
}

CleanOutcome clean(const Paths& targets, const Paths& roots, const Paths& exact = {},
                   DeleteMode mode = DeleteMode::Permanent) {
  auto run = run_clean(targets, roots, exact, mode);
  EXPECT_TRUE(run.outcome.ok());
  return run.outcome.ok() ? *run.outcome : CleanOutcome{};
}

// "deleted", "skipped" or the failure reason of a one-target clean.
// A removal's answer with the tree's root left out, then what is left of it.
std::string answer_and_entries(const TempTree& tree, const Result<std::string>& answer) {
  std::string out = answer.ok() ? *answer : answer.error();
  for (size_t at; (at = out.find(tree.root())) != std::string::npos;)
    out.erase(at, tree.root().size());
  out += "\n";
  for (const std::string& entry : tree.list())
    out += entry + " ";
  return out;
}

std::string fate(const CleanOutcome& o) {
  if (o.deleted_count == 1) return "deleted";
  if (o.skipped_count == 1) return "skipped";
  if (o.failures.denied == 1) return "denied";
  if (o.failures.outside_fence == 1) return "outsideFence";
  if (o.failures.other == 1) return "other";
  return "none";
}

std::string trash_home() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Trash";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct FenceCase {
  const char* target;
  const char* expected;
  uint64_t freed;
  const char* gone;  // must no longer exist ("" for nothing)
  const char* kept;  // must still exist
};

TEST(CleanFence, TargetsAreFencedByTheirCanonicalPath) {
  const FenceCase cases[] = {
      {"roots/junk", "outsideFence", 0, "", "roots/junk/a.txt"},
      {"roots/junk/a.txt", "deleted", 10, "roots/junk/a.txt", "roots/junk"},
      {"dev/cache", "deleted", 20, "dev/cache", "dev"},
      {"dev/cache/x.bin", "outsideFence", 0, "", "dev/cache/x.bin"},
      {"roots/junk/out-link", "outsideFence", 0, "", "outside/secret"},
      {"roots/junk/in-link", "deleted", 40, "roots/junk/real.bin", "roots/junk/in-link"},
      {"linked-root/c.txt", "deleted", 60, "roots/other/c.txt", "linked-root"},
      {"roots/junk/../junk/./a.txt", "deleted", 10, "roots/junk/a.txt", "roots/junk"},
  };
  for (const FenceCase& c : cases) {
    SCOPED_TRACE(c.target);
    TempTree tree{{"roots/junk/a.txt", 10},  {"dev/cache/x.bin", 20},
                  {"outside/secret", 30},    {"roots/junk/real.bin", 40},
                  {"roots/other/c.txt", 60}, {"linked-root", Symlink{"roots/other"}}};
    tree.add({"roots/junk/out-link", Symlink{tree.path("outside/secret")}});
    tree.add({"roots/junk/in-link", Symlink{"real.bin"}});
    const auto o = clean({tree.path(c.target)},
                         {tree.path("roots/junk"), tree.path("linked-root"), "/no/such/root"},
                         {tree.path("dev/cache")});
    EXPECT_EQ(fate(o), c.expected);
    EXPECT_EQ(o.freed_bytes, c.freed);
    if (*c.gone) {
      EXPECT_FALSE(tree.exists(c.gone));
    }
    EXPECT_TRUE(tree.exists(c.kept));
    EXPECT_TRUE(tree.exists("outside/secret"));
    EXPECT_THAT(o.failures.os_errors, IsEmpty());
  }
}

TEST(CleanFates, EveryTargetEndsDeletedSkippedOrFailedOnce) {
  TempTree tree{{"root/a.bin", 100}, {"root/dir/b.bin", 7}, {"root/file", 1}, {"out/c", 1}};
  const Paths targets = {
      tree.path("root/a.bin"),                  // deleted
      tree.path("root/gone"),                   // skipped, not listed
      tree.path("out/c"),                       // outside the fence
      tree.path("root"),                        // the root itself
      tree.path("root/file/below"),             // ENOTDIR: other
      tree.path("out/\xff\xfe"),                // missing: skipped
      tree.path("root/dir"),                    // deleted
      std::string(tree.path("root/x")) + '\0',  // other, no number
      tree.path("out/c") + "/../c\xff",         // ENOTDIR again, listed as text
  };
  const auto o = clean(targets, {tree.path("root")});
  EXPECT_EQ(o.deleted_count, 2u);
  EXPECT_EQ(o.skipped_count, 2u);
  EXPECT_EQ(o.failures.outside_fence, 2u);
  EXPECT_EQ(o.failures.other, 3u);
  EXPECT_EQ(o.failed_count, 5u);
  EXPECT_EQ(o.deleted_count + o.skipped_count + o.failed_count, targets.size());
  EXPECT_EQ(o.freed_bytes, 107u);
  EXPECT_THAT(o.failures.os_errors, ElementsAre(ENOTDIR));
  EXPECT_THAT(o.failed_paths,
              ElementsAre(targets[2], targets[3], targets[4], targets[7], targets[8]));

  const ordered_json json = to_json(o);
  const std::string head =
      R"({"freedBytes":107,"deletedCount":2,"failedCount":5,"skippedCount":2,)"
      R"("failures":{"denied":0,"outsideFence":2,"other":3,"osErrors":[20]},"failedPaths":[)";
  EXPECT_EQ(json.dump().substr(0, head.size()), head);
  EXPECT_EQ(json["failedPaths"][4], tree.path("out/c") + "/../c\xef\xbf\xbd");
  EXPECT_EQ(json["heldBack"], 0);
  EXPECT_FALSE(json.contains("freeBefore"));
  EXPECT_FALSE(json.contains("freeAfter"));
}

TEST(CleanFates, DanglingLinkIsRemovedOnlyWithinARoot) {
  for (DeleteMode mode : {DeleteMode::Permanent, DeleteMode::Trash}) {
    TempTree tree{{"root/sub/dangling", Symlink{"nowhere"}}, {"out/dangling", Symlink{"nowhere"}}};
    const auto o = clean({tree.path("root/sub/dangling"), tree.path("out/dangling")},
                         {tree.path("root")}, {tree.path("out")}, mode);
    EXPECT_EQ(o.deleted_count, 1u);
    EXPECT_EQ(o.freed_bytes, 0u);
    EXPECT_EQ(o.failures.outside_fence, 1u);  // an exact path plays no part here
    EXPECT_THAT(o.failed_paths, ElementsAre(tree.path("out/dangling")));
    EXPECT_FALSE(tree.exists("root/sub/dangling"));
    EXPECT_TRUE(tree.exists("out/dangling"));
  }
}

TEST(CleanTrash, FileAndFolderGoToTheTrashWithTheirInfoFiles) {
  TempTree tree{{"root/trash-me.txt", 1000},
                {"root/trash-dir/a", 300},
                {"root/trash-dir/deep/b", 200},
                {"root/trash-dir/link", Symlink{"a"}}};
  const auto o = clean({tree.path("root/trash-me.txt"), tree.path("root/trash-dir")},
                       {tree.path("root")}, {}, DeleteMode::Trash);
  EXPECT_EQ(o.deleted_count, 2u);
  EXPECT_EQ(o.freed_bytes, 1500u);
  EXPECT_THAT(tree.list(), ElementsAre("root/"));
  const std::string trash = trash_home();
  EXPECT_TRUE(exists(trash + "/files/trash-me.txt"));
  EXPECT_TRUE(exists(trash + "/files/trash-dir/deep/b"));
  EXPECT_TRUE(exists(trash + "/info/trash-me.txt.trashinfo"));
  EXPECT_TRUE(exists(trash + "/info/trash-dir.trashinfo"));
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The files a desktop reads back: Trash/files/NAME and Trash/info/NAME.trashinfo
// with the original path percent-encoded; a second NAME gets a number before
// its first dot. The trash is made private when missing, wherever the data
// folder rule puts it at the time of the clean.
TEST(CleanTrash, WritesTheDesktopLayoutInTheDataFolderOfTheMoment) {
  struct Place {
    const char* name;
    std::optional<std::string> xdg_data_home;  // relative to the tree; none unsets it
    const char* trash;                         // relative to the tree
  };
  const Place places[] = {
      {"XDG_DATA_HOME, missing", "data/new", "data/new/Trash"},
      {"relative XDG_DATA_HOME", "relative", "home/.local/share/Trash"},
      {"no XDG_DATA_HOME", std::nullopt, "home/.local/share/Trash"},
  };
  const std::string odd = "r\xc3\xa9sum\xc3\xa9 100% done.tar.gz";
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    TempTree tree{{"root/a/" + odd, 3}, {"root/b/" + odd, 4}, {"root/.hidden", 5}};
    tree.add({"home", Dir{}});
    testing::ScopedEnv env;
    env.set("HOME", tree.path("home"));
    if (!place.xdg_data_home) {
      env.unset("XDG_DATA_HOME");
    } else if (*place.xdg_data_home == "relative") {
      env.set("XDG_DATA_HOME", "relative/data");
    } else {
      env.set("XDG_DATA_HOME", tree.path(*place.xdg_data_home));
    }
    const auto o =
        clean({tree.path("root/a/" + odd), tree.path("root/b/" + odd), tree.path("root/.hidden")},
              {tree.path("root")}, {}, DeleteMode::Trash);
    EXPECT_EQ(o.deleted_count, 3u);
    EXPECT_EQ(o.freed_bytes, 12u);
    const std::string trash = tree.path(place.trash);
    for (const char* folder : {"", "/files", "/info"})
      EXPECT_EQ(mode_of(trash + folder), 0700u) << folder;
    const std::string second = "r\xc3\xa9sum\xc3\xa9 100% done.2.tar.gz";
    const std::pair<std::string, std::string> moved[] = {
        {odd, "root/a/r%C3%A9sum%C3%A9%20100%25%20done.tar.gz"},
        {second, "root/b/r%C3%A9sum%C3%A9%20100%25%20done.tar.gz"},
        {".hidden", "root/.hidden"},
    };
    const std::regex layout(
        "\\[Trash Info\\]\nPath=(.*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\n");
    for (const auto& [name, original] : moved) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(exists(trash + "/files/" + name));
      const std::string info = read_whole(trash + "/info/" + name + ".trashinfo");
      std::smatch match;
      ASSERT_TRUE(std::regex_match(info, match, layout)) << info;
      EXPECT_EQ(match[1], tree.path(original));
    }
  }
}

// Everything in the tree, with the text of restore entries and the size of
// other files.
std::vector<std::string> snapshot(const TempTree& tree) {
  std::vector<std::string> out;
  for (const std::string& entry : tree.list()) {
    const std::string path = tree.path(entry);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.push_back(entry);
    } else if (entry.ends_with(".trashinfo")) {
      out.push_back(entry + " " + read_whole(path));
    } else {
      out.push_back(entry + " " + std::to_string(st.st_size));
    }
  }
  return out;
}

// A trash clean moved what already lay in a trash: it took a new name there
// (old.iso became old.2.iso), with a restore entry pointing into the trash,
// and its own restore entry pointed at nothing.
TEST(CleanTrash, ATargetInATrashFolderIsNotMovedAgain) {
  const std::string uid = testing::own_uid();
  const std::string other = testing::other_uid();
  const std::pair<std::string, const char*> cases[] = {
      {"home/.local/share/Trash/files/photo.jpg", "other"},
      {"home/.local/share/Trash/files", "other"},
      {"home/.local/share/Trash", "other"},
      {"trash-link/files/photo.jpg", "other"},
      {"home/.Trash-" + uid + "/files/old.iso", "other"},
      // A trash folder as a whole goes like any folder (the junk scan lists
      // /tmp's); only the home trash cannot go into itself.
      {"home/.Trash-" + uid, "deleted"},
      {"home/.Trash/" + uid + "/files/old.iso", "other"},
      {"home/.Trash/" + uid, "deleted"},
      // A trashed relative link no longer resolves there; unlinked, its
      // restore entry would point at nothing.
      {"home/.local/share/Trash/files/gone", "other"},
      {"home/.Trash-" + uid + "/files/gone", "other"},
      {"home/Documents/Trash/kept.iso", "deleted"},
      {"home/.Trash-" + other + "/files/kept.iso", "deleted"},
      {"home/.Trash/" + other + "/files/kept.iso", "deleted"},
      {"home/" + uid + "/kept.iso", "deleted"},
      // No trash: ".Trash" must be sticky, and a link to one is no ".Trash".
      {"home/loose/.Trash/" + uid + "/files/kept.iso", "deleted"},
      {"home/linked/.Trash/" + uid + "/files/kept.iso", "deleted"},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    TempTree tree;
    testing::add_trash_home(tree);
    tree.add({"trash-link", Symlink{tree.path("home/.local/share/Trash")}});
    for (const std::string& folder :
         std::vector<std::string>{"home/.local/share/Trash/files", "home/.Trash-" + uid + "/files"})
      tree.add({folder + "/gone", Symlink{"../nowhere"}});
    ScopedEnv env;
    testing::trash_places().front().set_up(tree, env);
    const auto before = snapshot(tree);
    const auto o = clean({tree.path(target)}, {tree.root()}, {}, DeleteMode::Trash);
    EXPECT_EQ(fate(o), expected);
    if (std::string_view(expected) == "deleted") {
      EXPECT_FALSE(tree.exists(target));
      EXPECT_TRUE(tree.exists("home/.local/share/Trash/info/" + std::string(file_name(target)) +
                              ".trashinfo"));
      continue;
    }
    EXPECT_THAT(o.failed_paths, ElementsAre(tree.path(target)));
    EXPECT_EQ(o.freed_bytes, 0u);
    EXPECT_EQ(snapshot(tree), before);
    EXPECT_EQ(fate(clean({tree.path(target)}, {tree.root()})), "deleted");
    EXPECT_FALSE(tree.exists(target));
  }
}

// On a file system of its own, as an unprivileged user: a file in a view of
// the home trash mounted elsewhere was moved into the trash again, and a
// trashed dangling link seen in a view of its files folder was unlinked,
// its restore entry left pointing at nothing; while one in a ".Trash/UID"
// whose ".Trash" is not sticky, or in another user's ".Trash-UID", was
// refused.
TEST(CleanTrash, KnowsATrashByWhatItIsOnAMountedHome) {
  const std::pair<std::string, const char*> rows[] = {
      {std::string(testing::kTrashView) + "/files/photo.jpg", "other"},
      {std::string(testing::kTrashFilesView) + "/photo.jpg", "other"},
      {std::string(testing::kTrashFilesView) + "/gone", "other"},
      {"home/loose/.Trash/UID/files/kept.iso", "deleted"},
      {"home/linked/.Trash/UID/files/kept.iso", "deleted"},
      {testing::kOthersTrashFile, "deleted"},
      {"home/.local/share/Trash/files/photo.jpg", "other"},
      {"home/.Trash/UID/files/old.iso", "other"},
      {"home/.Trash-UID/files/old.iso", "other"},
      {"home/Pictures/photo.jpg", "deleted"},
  };
  for (const auto how :
       {testing::TrashMount::AsRootThenNobody, testing::TrashMount::InAUserNamespace}) {
    std::string expected;
    for (const auto& [target, fate] : rows) {
      if (how == testing::TrashMount::InAUserNamespace && target == testing::kOthersTrashFile)
        continue;
      expected += target + ": " + fate + "\n";
    }
    TempTree tree;
    const auto answer = testing::in_a_mounted_trash_home(tree, how, [&](const auto& home) {
      std::string got;
      for (const auto& row : rows) {
        if (!home.others_trash && row.first == testing::kOthersTrashFile) continue;
        const std::string target = testing::with_uid(row.first, home.uid);
        const auto before = snapshot(tree);
        const auto entries = [&] {
          return std::distance(std::filesystem::directory_iterator(trash_home() + "/info"), {});
        };
        const auto restore_entries = entries();
        auto run = run_clean({tree.path(target)}, {tree.root()}, {}, DeleteMode::Trash);
        if (!run.outcome.ok()) return std::string("the clean failed");
        got += row.first + ": " + fate(*run.outcome);
        if (run.outcome->deleted_count == 1 &&
            (tree.exists(target) || entries() != restore_entries + 1))
          got += ", but not in the trash";
        if (run.outcome->deleted_count == 0 && snapshot(tree) != before)
          got += ", but the tree changed";
        got += "\n";
      }
      return got;
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    if (answer->starts_with("SKIPPED")) {
      std::printf("%s\n", answer->c_str());
      continue;
    }
    EXPECT_EQ(*answer, expected);
  }
}

// The home trash is where the environment of the moment puts it, however
// it is reached; a folder only called Trash is cleaned like any other.
TEST(CleanTrash, TheHomeTrashIsWhereTheDataFolderRuleFindsIt) {
  for (const testing::TrashPlace& place : testing::trash_places()) {
    SCOPED_TRACE(place.name);
    TempTree tree;
    testing::add_trash_home(tree);
    ScopedEnv env;
    place.set_up(tree, env);
    const std::string target = tree.path("home/.local/share/Trash/files/photo.jpg");
    const auto before = snapshot(tree);
    const auto o = clean({target}, {tree.root()}, {}, DeleteMode::Trash);
    if (place.photo_trash_is_home_trash) {
      EXPECT_EQ(fate(o), "other");
      EXPECT_EQ(snapshot(tree), before);
    } else {
      EXPECT_EQ(fate(o), "deleted");
      EXPECT_TRUE(tree.exists("other/Trash/files/photo.jpg"));
    }
    // The trash folder itself, named through the home as the environment
    // gives it. A link to it is an entry of its own.
    const std::string folder = std::string(std::getenv("HOME")) + "/.local/share/Trash";
    if (!place.photo_trash_is_home_trash || std::filesystem::is_symlink(folder)) continue;
    const auto whole = clean({folder}, {tree.root()}, {}, DeleteMode::Trash);
    EXPECT_EQ(fate(whole), "other");
    EXPECT_EQ(snapshot(tree), before);
  }
}

// Whether `path`, of any length, names an entry (links not followed).
bool exists_long(const std::string& path) {
  const size_t slash = path.rfind('/');
  auto dir = open_long_path(path.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  return dir && ::fstatat(dir->get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Paths longer than PATH_MAX, as the finders list them: canonicalising one
// failed with ENAMETOOLONG, so every such clean failed as "other".
struct LongCase {
  const char* name;
  DeleteMode mode;
  const char* leaf;    // a file of 5 bytes in the case's folder, beside a dangling link
  const char* target;  // below that folder ("" for the folder itself)
  uint64_t freed;
};

// The trash refuses a folder or a file there (its restore entry could not
// be used), but a dangling link is unlinked in either mode.
TEST(CleanLongPaths, APathPastPathMaxIsCleanedInBothModes) {
  const LongCase cases[] = {
      // The dangling link counts the length of what it names.
      {"folder, permanent", DeleteMode::Permanent, "leaf.bin", "", 5 + 7},
      {"file, permanent", DeleteMode::Permanent, "leaf.bin", "/leaf.bin", 5},
      {"dangling link, permanent", DeleteMode::Permanent, "leaf.bin", "/gone", 0},
      {"dangling link, trash", DeleteMode::Trash, "leaf.bin", "/gone", 0},
  };
  TempTree tree;
  const std::string bottom = tree.add_chain("root", 1100, "dir");
  ASSERT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
  auto dir = open_long_path(bottom, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(dir.ok());
  int n = 0;
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "case-" + std::to_string(++n);
    ASSERT_EQ(::mkdirat(dir->get(), folder.c_str(), 0755), 0);
    {
      UniqueFd in(::openat(dir->get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      UniqueFd leaf(::openat(in.get(), c.leaf, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(::write(leaf.get(), "12345", 5), 5);
      ASSERT_EQ(::symlinkat("nowhere", in.get(), "gone"), 0);
    }
    const std::string target = bottom + "/" + folder + c.target;
    const auto o = clean({target}, {tree.path("root")}, {}, c.mode);
    EXPECT_EQ(fate(o), "deleted");
    EXPECT_EQ(o.freed_bytes, c.freed);
    EXPECT_FALSE(exists_long(target));
  }
}

// A restore entry names the item's own path, and nothing opens a path of
// PATH_MAX bytes or more: the home trash took such an item all the same,
// and the desktop could never put it back. Each row holds a file of 5 bytes
// (in its folder, for a folder) and a home trash that already holds an
// entry of the same name, and one of another.
struct TrashLengthCase {
  const char* name;
  // Builds the target; answers it as requested and its canonical path.
  std::function<std::pair<std::string, std::string>(TempTree&)> build;
  DeleteMode mode;
  const char* fate;
};

TEST(CleanLongPaths, TheTrashRefusesAPathOfPathMaxBytesOrMore) {
  using testing::add_entry_of_path_length;
  using testing::LongEntry;
  const auto entry = [](size_t length, LongEntry kind) {
    return [=](TempTree& tree) {
      const std::string path = add_entry_of_path_length(tree, "root", length, kind);
      return std::pair(path, path);
    };
  };
  const auto parent_of = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  const TrashLengthCase cases[] = {
      {"file of 4,095 bytes", entry(PATH_MAX - 1, LongEntry::File), DeleteMode::Trash, "deleted"},
      {"file of 4,096 bytes", entry(PATH_MAX, LongEntry::File), DeleteMode::Trash, "other"},
      {"file of 4,453 bytes", entry(4453, LongEntry::File), DeleteMode::Trash, "other"},
      {"folder of 4,095 bytes", entry(PATH_MAX - 1, LongEntry::Folder), DeleteMode::Trash,
       "deleted"},
      {"folder of 4,096 bytes", entry(PATH_MAX, LongEntry::Folder), DeleteMode::Trash, "other"},
      {"a short folder with a path of 4,453 bytes inside",
       [](TempTree& tree) {
         add_entry_of_path_length(tree, "root/top", 4453);
         const std::string top = canonical_path(tree.path("root/top")).value();
         return std::pair(top, top);
       },
       DeleteMode::Trash, "deleted"},
      // The restore entry takes the path the links lead to.
      {"a short link to the folder of a file of 4,096 bytes",
       [&](TempTree& tree) {
         const std::string path = add_entry_of_path_length(tree, "root/deep", PATH_MAX);
         tree.add({"root/link", Symlink{parent_of(path)}});
         return std::pair(tree.path("root/link/" + std::string(file_name(path))), path);
       },
       DeleteMode::Trash, "other"},
      {"a path of 4,200 bytes through a link to a short folder",
       [&](TempTree& tree) {
         const std::string path = add_entry_of_path_length(tree, "root/deep", 4200);
         const std::string folder = add_entry_of_path_length(tree, "root/near", 100);
         auto dir = open_long_path(parent_of(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
         EXPECT_EQ(::symlinkat(parent_of(folder).c_str(), dir.value().get(), "up"), 0);
         return std::pair(parent_of(path) + "/up/" + std::string(file_name(folder)), folder);
       },
       DeleteMode::Trash, "deleted"},
      // Counted in the name's bytes: its text as a scan lists it, and its
      // restore entry, are longer.
      {"a Latin-1 name in a path of 4,095 bytes",
       [&](TempTree& tree) {
         const std::string path = add_entry_of_path_length(tree, "root", PATH_MAX - 1);
         const std::string latin = path.substr(0, path.size() - 3) + "\xe9\xe9\xe9";
         auto dir = open_long_path(parent_of(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
         EXPECT_EQ(::renameat(dir.value().get(), std::string(file_name(path)).c_str(),
                              dir.value().get(), std::string(file_name(latin)).c_str()),
                   0);
         return std::pair(lossy_text(latin), latin);
       },
       DeleteMode::Trash, "deleted"},
      {"file of 4,096 bytes, permanent", entry(PATH_MAX, LongEntry::File), DeleteMode::Permanent,
       "deleted"},
      {"folder of 4,096 bytes, permanent", entry(PATH_MAX, LongEntry::Folder),
       DeleteMode::Permanent, "deleted"},
  };
  for (const TrashLengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    ScopedEnv env;
    env.set("HOME", tree.path("home")).set("XDG_DATA_HOME", tree.path("home/.local/share"));
    const auto [target, canonical] = c.build(tree);
    const std::string name(file_name(canonical));
    const std::string trash = "home/.local/share/Trash/";
    for (const std::string& kept : {name, std::string("other.txt")}) {
      tree.add({trash + "files/" + kept, Content{"old"}});
      tree.add(
          {trash + "info/" + kept + ".trashinfo",
           Content{"[Trash Info]\nPath=/gone/" + kept + "\nDeletionDate=2026-01-02T03:04:05\n"}});
    }
    const auto trash_entries = [&] {
      std::vector<std::string> out;
      for (const std::string& e : snapshot(tree))
        if (e.starts_with(trash)) out.push_back(e.substr(trash.size()));
      return out;
    };
    const auto before = trash_entries();
    const auto o = clean({target}, {tree.path("root")}, {}, c.mode);
    EXPECT_EQ(fate(o), c.fate);
    EXPECT_EQ(exists_long(canonical), std::string_view(c.fate) != "deleted");
    if (std::string_view(c.fate) == "other") {
      EXPECT_EQ(o.freed_bytes, 0u);
      EXPECT_THAT(o.failed_paths, ElementsAre(target));
    } else {
      EXPECT_EQ(o.freed_bytes, 5u);
    }
    auto after = trash_entries();
    if (std::string_view(c.fate) == "deleted" && c.mode == DeleteMode::Trash) {
      // Numbered after the entry of the same name, whole, with the path the
      // desktop restores it to.
      const std::string moved = name + ".2";
      const std::string info = read_whole(tree.path(trash + "info/" + moved + ".trashinfo"));
      std::string escaped = canonical;
      for (size_t at; (at = escaped.find('\xe9')) != std::string::npos;)
        escaped.replace(at, 1, "%E9");
      EXPECT_THAT(info, ::testing::StartsWith("[Trash Info]\nPath=" + escaped + "\n"));
      EXPECT_GE(std::erase_if(after,
                              [&](const std::string& e) {
                                return e == "info/" + moved + ".trashinfo " + info ||
                                       e.starts_with("files/" + moved + " ") ||
                                       e.starts_with("files/" + moved + "/");
                              }),
                2u);
    }
    EXPECT_EQ(after, before);
  }
}

// Off the home trash's filesystem the desktop's trash takes a path, and one
// past PATH_MAX it refuses: that clean fails as any refusal of the trash.
TEST(CleanLongPaths, ATrashThatRefusesALongPathFailsItAsOther) {
  TempTree tree;
  auto answer = testing::in_private_mounts([&]() -> std::string {
    if (std::string why = testing::mount_tmpfs(tree.root()); !why.empty()) return why;
    const std::string bottom = tree.add_chain("root", 1100, "dir", "leaf.bin", "12345");
    const auto o = clean({bottom + "/leaf.bin"}, {tree.path("root")}, {}, DeleteMode::Trash);
    const std::string failures = to_json(o)["failures"].dump();
    return failures + (exists_long(bottom + "/leaf.bin") ? " kept" : " gone");
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"({"denied":0,"outsideFence":0,"other":1,"osErrors":[]} kept)");
}

// Scans send names that are not UTF-8 as lossy text (U+FFFD); the clean
// finds the entry behind such a text, or fails when two answer to it.
TEST(CleanLossyNames, TheEntryBehindALossyTextIsRemovedInBothModes) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string target;  // as a scan reports it
    const char* expected;
    uint64_t freed;
    std::string real;  // the entry that goes ("" for none)
    std::string info;  // trash mode: the info file's Path=, relative ("" when not trashed)
  };
  const Case cases[] = {
      {"root/bad" + r + "name.tmp", "deleted", 10, "root/bad\xffname.tmp", "root/bad%FFname.tmp"},
      {"root/dir" + r, "deleted", 20, "root/dir\xfe", "root/dir%FE"},
      {"root/ok" + r + "/f.txt", "deleted", 30, "root/ok\xff/f.txt", "root/ok%FF/f.txt"},
      {"root/link" + r, "deleted", 0, "root/link\xff", ""},
      {"root/twin" + r, "other", 0, "", ""},
      {"root/lit" + r, "other", 0, "", ""},
      {"root/gone" + r, "skipped", 0, "", ""},
      {"root/ok" + r + "/gone", "skipped", 0, "", ""},
      {"out/bad" + r, "outsideFence", 0, "", ""},
  };
  for (DeleteMode mode : {DeleteMode::Permanent, DeleteMode::Trash}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target + (mode == DeleteMode::Trash ? " (trash)" : ""));
      std::filesystem::remove_all(trash_home());
      TempTree tree{{"root/bad\xffname.tmp", 10},
                    {"root/dir\xfe/inner", 20},
                    {"root/ok\xff/f.txt", 30},
                    {"root/twin\xff", 1},
                    {"root/twin\xfe", 2},
                    {"root/lit" + r, 3},
                    {"root/lit\xff", 4},
                    {"root/link\xff", Symlink{"nowhere"}},
                    {"out/bad\xff", 5}};
      const std::vector<std::string> before = tree.list();
      const auto o = clean({tree.path(c.target)}, {tree.path("root")}, {}, mode);
      EXPECT_EQ(fate(o), c.expected);
      EXPECT_EQ(o.freed_bytes, c.freed);
      if (std::string(c.expected) == "deleted") {
        EXPECT_FALSE(tree.exists(c.real));
        EXPECT_THAT(o.failed_paths, IsEmpty());
      } else {
        EXPECT_EQ(tree.list(), before);
        if (std::string(c.expected) == "skipped") {
          EXPECT_THAT(o.failed_paths, IsEmpty());
        } else {
          EXPECT_THAT(o.failed_paths, ElementsAre(tree.path(c.target)));
        }
      }
      EXPECT_THAT(o.failures.os_errors, IsEmpty());
      if (mode != DeleteMode::Trash || c.info.empty()) continue;
      const std::string name(file_name(c.real));
      EXPECT_TRUE(exists(trash_home() + "/files/" + name));
      const std::string info = read_whole(trash_home() + "/info/" + name + ".trashinfo");
      EXPECT_NE(info.find("\nPath=" + tree.path(c.info) + "\n"), std::string::npos) << info;
    }
  }
}

// `count` empty files in `folder`: a folder that is slow to list.
void fill_folder(TempTree& tree, const std::string& folder, int count) {
  for (int i = 0; i < count; ++i)
    tree.add({folder + "/entry" + std::to_string(i), 0});
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += part;
  return out;
}

// Opens of one folder, seen through inotify: each listing opens it. Closes
// are watched too, or the queue would fold repeated opens into one event.
class FolderOpens {
 public:
  explicit FolderOpens(const std::string& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  }
  ~FolderOpens() { ::close(fd_); }
  FolderOpens(const FolderOpens&) = delete;
  FolderOpens& operator=(const FolderOpens&) = delete;

  bool wait(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  // The opens since the last count.
  int count() const {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
};

// With ".." between lossy names the lookup listed the large folder once per
// step (and reached entries the text does not name); such a path is no
// scan's and now goes as written, without a listing.
TEST(CleanLossyNames, APathWithADotComponentIsTakenAsWritten) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  TempTree tree{{"big/keep", 1}, {"big/\xff/keep", 2}};
  fill_folder(tree, "big", 2000);
  const std::vector<std::string> before = tree.list();
  struct Case {
    std::string target;
    const char* expected;
    std::vector<int32_t> os_errors;
  };
  const Case cases[] = {
      // Longer than a path may be, as written: resolved one component at a
      // time, it names nothing.
      {"big/" + repeated(r + "/../", 1000) + "keep", "skipped", {}},
      {"big/./" + r + "/keep", "skipped", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    FolderOpens opens(tree.path("big"));
    const auto o = clean({tree.path(c.target)}, {tree.path("big")});
    EXPECT_LE(opens.count(), 1);  // the root's own canonicalisation may count
    EXPECT_EQ(fate(o), c.expected);
    EXPECT_EQ(o.failures.os_errors, c.os_errors);
    EXPECT_EQ(tree.list(), before);
  }
}

// Permission cases: the fixture is built as root, the clean runs as nobody.
struct DenialCase {
  const char* name;
  DeleteMode mode;
  const char* target;
  const char* expected;
  std::vector<int32_t> os_errors;
  uint64_t freed;
  Paths left;  // the whole tree afterwards
};

void give_to_nobody(const TempTree& tree, const std::string& relative) {
  ASSERT_EQ(
      ::lchown(tree.path(relative).c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
}

TEST(CleanPermissions, RefusalsCountAsDeniedWithTheirNumbers) {
  const DenialCase cases[] = {
      {"unreadable subfolder",
       DeleteMode::Permanent,
       "root/t",
       "denied",
       {EACCES},
       150,
       {"root/", "root/t/", "root/t/locked/", "root/t/locked/y"}},
      {"read-only folder",
       DeleteMode::Permanent,
       "root/ro/f",
       "denied",
       {},
       0,
       {"root/", "root/ro/", "root/ro/f"}},
      {"sticky folder",
       DeleteMode::Permanent,
       "root/sticky/f",
       "denied",
       {EPERM},
       0,
       {"root/", "root/sticky/", "root/sticky/f"}},
      {"trash refused",
       DeleteMode::Trash,
       "root/t/a.bin",
       "other",
       {},
       0,
       {"root/", "root/t/", "root/t/a.bin", "root/t/locked/", "root/t/locked/y", "root/t/sub/",
        "root/t/sub/x"}},
  };
  for (const DenialCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    if (std::string(c.target).starts_with("root/t/") || std::string(c.target) == "root/t") {
      tree.add({"root/t/a.bin", 100});
      tree.add({"root/t/sub/x", 50});
      tree.add({"root/t/locked/y", 7});
      for (const char* p :
           {"root", "root/t", "root/t/a.bin", "root/t/sub", "root/t/sub/x", "root/t/locked"}) {
        give_to_nobody(tree, p);
      }
      tree.chmod("root/t/locked", 0);
    } else if (std::string(c.target) == "root/ro/f") {
      tree.add({"root/ro/f", 5});
      give_to_nobody(tree, "root/ro");
      give_to_nobody(tree, "root/ro/f");
      tree.chmod("root/ro", 0555);
    } else {
      tree.add({"root/sticky/f", 5});
      tree.chmod("root/sticky", 01777);
    }
    auto answer = testing::run_unprivileged([&] {
      RecordingSink sink;
      CancelFlag cancel{false};
      auto o =
          clean_files_job({tree.path(c.target)}, {tree.path("root")}, {}, c.mode, cancel, sink);
      return o.ok() ? to_json(*o).dump() : engine_error_display(o.error());
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    const auto json = ordered_json::parse(*answer);
    EXPECT_EQ(json["failures"][c.expected], 1) << *answer;
    EXPECT_EQ(json["failedCount"], 1);
    EXPECT_EQ(json["failures"]["osErrors"], ordered_json(c.os_errors));
    EXPECT_EQ(json["freedBytes"], c.freed);
    EXPECT_EQ(json["failedPaths"], ordered_json::array({tree.path(c.target)}));
    EXPECT_EQ(tree.list(), c.left);
  }
}

// A folder removed in part fails with the error the walk meets first, however
// many threads remove it. Of two folders, one holds many files and, deep
// below them, a folder nobody may list (EACCES); the other at once a sticky
// folder with a file that is not ours (EPERM), and beside it a chain of 300
// folders with another locked one at its bottom. Another thread reaches the
// second sooner whichever the listing gives first, and must not decide.
TEST(CleanPermissions, APartRemovalAnswersAsWithOneThread) {
  auto answer_with = [](bool heavy_first, const std::string& threads) {
    TempTree tree;
    const std::string heavy = heavy_first ? "root/t/a" : "root/t/b";
    const std::string light = heavy_first ? "root/t/b" : "root/t/a";
    for (int f = 0; f < 3000; ++f)
      tree.add({heavy + "/f" + std::to_string(f), 1});
    tree.add({heavy + "/deep/er/locked/y", 4});
    tree.add({light + "/sticky/x", 3});
    std::string chain = light + "/chain";
    for (int level = 0; level < 300; ++level)
      chain += "/c";
    tree.add({chain + "/locked/z", 5});
    for (const std::string& entry : tree.list()) {
      if (entry.find("sticky/") == std::string::npos) give_to_nobody(tree, entry);
    }
    tree.chmod(light + "/sticky", 01777);
    tree.chmod(heavy + "/deep/er/locked", 0);
    tree.chmod(chain + "/locked", 0);
    ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", threads);
    auto answer = testing::run_unprivileged([&] {
      RecordingSink sink;
      CancelFlag cancel{false};
      auto o = clean_files_job({tree.path("root/t")}, {tree.path("root")}, {},
                               DeleteMode::Permanent, cancel, sink);
      return o.ok() ? to_json(*o).dump() : engine_error_display(o.error());
    });
    return answer_and_entries(tree, answer);
  };
  for (const bool heavy_first : {false, true}) {
    const std::string want = answer_with(heavy_first, "1");
    EXPECT_THAT(want, ::testing::HasSubstr(R"("denied":1)"));
    for (const char* threads : {"2", "4", "8"})
      EXPECT_EQ(answer_with(heavy_first, threads), want) << threads << " threads";
  }
}

// Each thread holds the descriptors of the folders above its own: four
// chains removed side by side ran out of them under a limit that the single
// walk stays within, and failed with EMFILE on more than one thread only.
TEST(CleanThreads, ATreeTheSingleWalkRemovesWithinTheOpenFileLimitGoesOnAnyThreads) {
  constexpr int kDepth = 200;
  auto answer_with = [&](const std::string& threads) {
    TempTree tree;
    for (const char* chain : {"a", "b", "c", "d"}) {
      std::string path = std::string("root/t/") + chain;
      for (int level = 0; level < kDepth; ++level)
        path += "/d";
      tree.add({path + "/f", 1});
    }
    ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", threads);
    auto answer = testing::run_in_child([&] {
      const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                      std::filesystem::directory_iterator());
      const rlimit limit{static_cast<rlim_t>(open + kDepth + 40),
                         static_cast<rlim_t>(open + kDepth + 40)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
      RecordingSink sink;
      CancelFlag cancel{false};
      auto o = clean_files_job({tree.path("root/t")}, {tree.path("root")}, {},
                               DeleteMode::Permanent, cancel, sink);
      return o.ok() ? to_json(*o).dump() : engine_error_display(o.error());
    });
    std::string out = answer.ok() ? *answer : answer.error();
    for (size_t at; (at = out.find(tree.root())) != std::string::npos;)
      out.erase(at, tree.root().size());
    return out + "; entries left: " + std::to_string(tree.list().size());
  };
  const std::string want = answer_with("1");
  EXPECT_THAT(want, ::testing::HasSubstr(R"("freedBytes":4,"deletedCount":1,"failedCount":0)"));
  for (const char* threads : {"2", "8"})
    EXPECT_EQ(answer_with(threads), want) << threads << " threads";
}

// Under a process limit the helpers could not start: the thread that found
// the first folder to share threw std::system_error out of the clean (or a
// helper ended the process), after part of the tree was already gone.
TEST(CleanThreads, AProcessThatMayStartNoThreadRemovesOnTheCallingThread) {
  auto answer_with = [](const std::string& threads, bool limited) {
    TempTree tree;
    for (const char* top : {"a", "b", "c"}) {
      for (const char* sub : {"x", "y", "z"}) {
        for (uint64_t f = 0; f < 4; ++f)
          tree.add({std::string("root/t/") + top + "/" + sub + "/f" + std::to_string(f), 1 + f});
      }
    }
    tree.add({"root/t/b/y/locked/w", 7});
    tree.add({"root/u/p/q/r", 2});
    tree.add({"root/u/s/t", 3});
    for (const std::string& entry : tree.list())
      give_to_nobody(tree, entry);
    tree.chmod("root/t/b/y/locked", 0);
    ScopedEnv env;
    env.set("BRUMLET_WALK_THREADS", threads);
    auto answer = testing::run_unprivileged([&] {
      const rlimit none{1, 1};
      if (limited && ::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("setrlimit failed");
      RecordingSink sink;
      CancelFlag cancel{false};
      try {
        auto o = clean_files_job({tree.path("root/t"), tree.path("root/u")}, {tree.path("root")},
                                 {}, DeleteMode::Permanent, cancel, sink);
        return o.ok() ? to_json(*o).dump() : engine_error_display(o.error());
      } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
      }
    });
    return answer_and_entries(tree, answer);
  };
  const std::string want = answer_with("1", false);
  EXPECT_THAT(want, ::testing::HasSubstr(R"("deletedCount":1,"failedCount":1)"));
  EXPECT_THAT(want, ::testing::Not(::testing::HasSubstr("root/u")));
  for (const char* threads : {"2", "4", "8"})
    EXPECT_EQ(answer_with(threads, true), want) << threads << " threads";
}

TEST(CleanPermissions, AFolderThatCannotBeListedStillLetsAnEntryGo) {
  TempTree tree{{"root/gate/inner/f", 5}};
  give_to_nobody(tree, "root/gate/inner");
  tree.chmod("root/gate", 0711);        // search only, not ours
  tree.chmod("root/gate/inner", 0300);  // write and search, not list
  auto answer = testing::run_unprivileged([&] {
    RecordingSink sink;
    CancelFlag cancel{false};
    auto o = clean_files_job({tree.path("root/gate/inner/f")}, {tree.path("root")}, {},
                             DeleteMode::Permanent, cancel, sink);
    return o.ok() ? to_json(*o).dump() : engine_error_display(o.error());
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto json = ordered_json::parse(*answer);
  EXPECT_EQ(json["deletedCount"], 1) << *answer;
  EXPECT_EQ(json["freedBytes"], 5);
  EXPECT_FALSE(tree.exists("root/gate/inner/f"));
}

TEST(CleanProgressEvents, EmptyCleanSendsOneFinalEvent) {
  const auto run = run_clean({}, {"/tmp"});
  ASSERT_TRUE(run.outcome.ok());
  EXPECT_EQ(to_json(*run.outcome)["deletedCount"], 0);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].name, "clean-progress");
  EXPECT_EQ(run.events[0].payload.dump(), R"({"done":0,"total":0})");
}

TEST(CleanProgressEvents, ThrottledEventsThenTheFinalOneEvenWhenEmissionFails) {
  TempTree tree{{"root/a", 1}, {"root/b", 1}, {"root/c", 1}};
  RecordingSink sink;
  sink.refuse();
  CancelFlag cancel{false};
  FakeClock clock;  // never moves: only the first offer passes
  auto outcome =
      clean_files_job({tree.path("root/a"), tree.path("root/b"), tree.path("out")},
                      {tree.path("root")}, {}, DeleteMode::Permanent, cancel, sink, clock);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->deleted_count, 2u);
  std::vector<std::string> payloads;
  for (const auto& e : sink.events())
    payloads.push_back(e.payload.dump());
  EXPECT_THAT(payloads, ElementsAre(R"({"done":1,"total":3})", R"({"done":3,"total":3})"));
}

// Moves 100 ms on every reading, so no offer is throttled.
class SteppingClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override { return now_ += std::chrono::milliseconds(100); }

 private:
  mutable std::chrono::nanoseconds now_{std::chrono::hours(1)};
};

class CancellingSink final : public EventSink {
 public:
  explicit CancellingSink(CancelFlag& cancel) : cancel_(cancel) {}
  bool emit(std::string_view, const ordered_json& payload) override {
    done.push_back(payload["done"].get<uint64_t>());
    if (payload["done"] == 3) cancel_.store(true);
    return true;
  }
  std::vector<uint64_t> done;

 private:
  CancelFlag& cancel_;
};

TEST(CleanCancel, StopsBeforeTheNextTargetAndSendsNoFinalEvent) {
  TempTree tree{{"root/1", 1}, {"root/2", 1}, {"root/3", 1}, {"root/4", 1}, {"root/5", 1}};
  CancelFlag cancel{false};
  CancellingSink sink(cancel);
  SteppingClock clock;
  Paths targets;
  for (const char* n : {"1", "2", "3", "4", "5"})
    targets.push_back(tree.path(std::string("root/") + n));
  auto outcome =
      clean_files_job(targets, {tree.path("root")}, {}, DeleteMode::Permanent, cancel, sink, clock);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), EngineError::cancelled());
  EXPECT_EQ(engine_error_display(outcome.error()), "operation cancelled");
  EXPECT_THAT(sink.done, ElementsAre(1, 2, 3));
  EXPECT_THAT(tree.list(), ElementsAre("root/", "root/4", "root/5"));
}

// Sets the flag at the folder's first open, so the cancel lands inside a
// clean that is already looking up a lossy target.
class CancelOnOpen {
 public:
  CancelOnOpen(const std::string& folder, CancelFlag& cancel) : opens_(folder) {
    watcher_ = std::thread([this, &cancel] {
      while (!done_.load()) {
        if (opens_.wait(50)) {
          cancel.store(true);
          return;
        }
      }
    });
  }
  ~CancelOnOpen() {
    done_.store(true);
    watcher_.join();
  }

 private:
  FolderOpens opens_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// The lookup read the flag only between targets: a long chain of lossy
// names (each a link back to a large folder) ran to its end after a Stop.
TEST(CleanCancel, ALongLossyLookupStopsAtTheNextComponent) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  TempTree tree{{"loop/keep", 1}, {"loop/\xff", Symlink{"."}}};
  fill_folder(tree, "loop", 1000);
  const std::string target = tree.path("loop/" + repeated(r + "/", 20000) + "keep");
  CancelFlag cancel{false};
  RecordingSink sink;
  FakeClock clock;
  EngineResult<CleanOutcome> outcome = CleanOutcome{};
  {
    CancelOnOpen stop(tree.path("loop"), cancel);
    outcome = clean_files_job({target}, {tree.path("loop")}, {}, DeleteMode::Permanent, cancel,
                              sink, clock);
  }
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), EngineError::cancelled());
  EXPECT_THAT(sink.events(), IsEmpty());
  EXPECT_TRUE(tree.exists("loop/keep"));
}

TEST(CleanTally, RecordFailureCountsKindsAndEachNumberOnce) {
  FailureTally tally;
  for (const EngineError& e :
       {EngineError::io(EACCES), EngineError::io(EBUSY), EngineError::io(EPERM),
        EngineError::io(EACCES), EngineError::io_message("could not read a directory"),
        EngineError::io(EBUSY)}) {
    record_failure(tally, e);
  }
  EXPECT_EQ(tally, (FailureTally{3, 0, 3, {EACCES, EBUSY, EPERM}}));
}

TEST(CleanTally, FailureSummaryHasOnlyTheNonZeroParts) {
  const std::pair<FailureTally, const char*> cases[] = {
      {{}, ""},
      {{0, 3, 0, {}}, "outsideFence=3"},
      {{2, 0, 1, {13, 16}}, "denied=2 other=1 osErrors=[13,16]"},
      {{1, 2, 3, {-5}}, "denied=1 outsideFence=2 other=3 osErrors=[-5]"},
      {{0, 0, 0, {13}}, "osErrors=[13]"},
  };
  for (const auto& [tally, text] : cases)
    EXPECT_EQ(failure_summary(tally), text);
}

TEST(CleanFreeSpace, MeasuresAVolumeAndRefusesWhatCannotBeAsked) {
  EXPECT_GT(free_space("/tmp").value_or(0), 0u);
  EXPECT_FALSE(free_space("/no/such/folder").has_value());
  EXPECT_FALSE(free_space(std::string("/tmp\0x", 6)).has_value());
}

std::string bind_mount(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0) return {};
  return "bind " + from + ": " + std::strerror(errno);
}

struct MountCase {
  const char* name;
  DeleteMode mode;
  const char* target;
  const char* bound;  // the mount point; "outside" is mounted there
  uint64_t freed;
  std::vector<int32_t> os_errors;
  Paths left;  // the whole tree once the mount is gone
};

// A bind mount has the device of what it shows: only mount ids tell it from
// its surroundings. Whatever the mount shows must survive the clean.
TEST(CleanMounts, ABindMountIsNeverEmptied) {
  const Paths canaries = {"outside/", "outside/c1", "outside/deep/", "outside/deep/c2"};
  auto with_canaries = [&](Paths rest) {
    rest.insert(rest.begin(), canaries.begin(), canaries.end());
    return rest;
  };
  const Paths untouched =
      with_canaries({"root/", "root/t/", "root/t/a", "root/t/mnt/", "root/t/sub/", "root/t/sub/b"});
  const MountCase cases[] = {
      {"mount inside the target",
       DeleteMode::Permanent,
       "root/t",
       "root/t/mnt",
       30,
       {EXDEV},
       with_canaries({"root/", "root/t/", "root/t/mnt/"})},
      {"target that is a mount",
       DeleteMode::Permanent,
       "root/t/mnt",
       "root/t/mnt",
       0,
       {EXDEV},
       untouched},
      // Same device as the trash, another mount: the rename fails and takes
      // its info file back.
      {"trash from a bind mount",
       DeleteMode::Trash,
       "root/t/mnt/c1",
       "root/t/mnt",
       0,
       {},
       untouched},
  };
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree{{"root/t/a", 10},
                  {"root/t/sub/b", 20},
                  {"root/t/mnt", Dir{}},
                  {"outside/c1", 40},
                  {"outside/deep/c2", 50}};
    auto answer = testing::in_private_mounts([&] {
      if (std::string why = bind_mount(tree.path("outside"), tree.path(c.bound)); !why.empty()) {
        return why;
      }
      const auto o = clean({tree.path(c.target)}, {tree.path("root")}, {}, c.mode);
      return to_json(o).dump();
    });
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(tree.list(), c.left) << *answer;
    const auto json = ordered_json::parse(*answer);
    EXPECT_EQ(json["failures"]["other"], 1);
    EXPECT_EQ(json["failures"]["osErrors"], ordered_json(c.os_errors));
    EXPECT_EQ(json["freedBytes"], c.freed);
    EXPECT_EQ(json["failedPaths"], ordered_json::array({tree.path(c.target)}));
  }
  EXPECT_FALSE(exists(trash_home() + "/info/c1.trashinfo"));
}

#if BRUMLET_TEST_HOOKS
// A folder swapped for a link to an outside folder, at the worst moment,
// must never lead the removal there.
struct SwapCase {
  const char* name;
  const char* when;  // the path the hook waits for
  const char* swap;  // the folder then swapped for a link
  const char* expected;
  DeleteMode mode = DeleteMode::Permanent;
};

TEST(CleanRace, AFolderSwappedForALinkNeverLeadsOutside) {
  const SwapCase cases[] = {
      {"subfolder during the walk", "root/mid/victim/sub", "root/mid/victim/sub", "other"},
      {"subfolder's subfolder during the walk", "root/mid/victim/sub/in", "root/mid/victim/sub/in",
       "other"},
      {"parent after the fence test", "root/mid/victim", "root/mid", "other"},
      {"target after the fence test", "root/mid/victim", "root/mid/victim", "deleted"},
      {"parent before the move to the trash", "root/mid/victim", "root/mid", "other",
       DeleteMode::Trash},
      {"target before the move to the trash", "root/mid/victim", "root/mid/victim", "deleted",
       DeleteMode::Trash},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree{{"root/mid/victim/sub/in/f", 5},
                  {"root/mid/victim/sub/f", 5},
                  {"root/mid/victim/g", 3},
                  {"outside/precious", 9},
                  {"outside/victim/precious", 9},
                  {"outside/sub/precious", 9},
                  {"outside/f", 9}};
    const std::string when = tree.path(c.when);
    const std::string swap = tree.path(c.swap);
    set_clean_test_hook([&](std::string_view path) {
      if (path != when) return;
      ASSERT_EQ(::rename(swap.c_str(), tree.path("aside").c_str()), 0);
      ASSERT_EQ(::symlink(tree.path("outside").c_str(), swap.c_str()), 0);
    });
    const auto o = clean({tree.path("root/mid/victim")}, {tree.path("root")}, {}, c.mode);
    set_clean_test_hook(nullptr);
    EXPECT_EQ(fate(o), c.expected);
    for (const char* kept :
         {"outside/precious", "outside/victim/precious", "outside/sub/precious", "outside/f"}) {
      EXPECT_TRUE(tree.exists(kept)) << kept;
    }
  }
}
#endif

}  // namespace
}  // namespace brumlet

// GLib reads HOME and XDG_DATA_HOME once, at first use: both point at a
// private folder before anything can ask, so the trash is the test's own.
int main(int argc, char** argv) {
  std::string home = "/tmp/brumlet-clean-home-XXXXXX";
  if (mkdtemp(home.data()) == nullptr) return 2;
  const std::string data = home + "/.local/share";
  std::filesystem::create_directories(data);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
