// Cleans of trees deeper than the open-file limit. Each case runs on a tmpfs
// of its own (so the disk's load does not set the pace), as nobody, under a
// lowered limit set before anything asks for the descriptor budget.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/clean.h"
#include "kit/fd.h"
#include "kit/fd_budget.h"
#include "kit/json.h"
#include "testing/private_mounts.h"
#include "testing/recording_sink.h"
#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::TempTree;

// A side folder every this many levels gives the other threads work.
constexpr size_t kSideEvery = 250;

struct Made {
  uint64_t bytes = 0;
  uint64_t folders = 0;  // the top's own included
  uint64_t files = 0;
};

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

void write_file(int dir, const char* name, std::string_view content) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(errno_text(std::string("create ") + name));
  const ssize_t n = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("short write");
}

// A chain of `depth` folders "d" below the new folder `top`, each level with a
// file "f" of one byte, and every kSideEvery levels a folder "s" holding
// "a/g" and "b/g" of two bytes each. Made through descriptors, so it may go
// far past PATH_MAX.
Made make_deep_tree(const std::string& top, size_t depth) {
  if (::mkdir(top.c_str(), 0755) != 0) throw std::runtime_error(errno_text("mkdir " + top));
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error(errno_text("open " + top));
  Made made{0, 1, 0};
  for (size_t level = 0; level < depth; ++level) {
    write_file(dir, "f", "x");
    made.bytes += 1;
    made.files += 1;
    if (level % kSideEvery == 0) {
      for (const char* sub : {"s", "s/a", "s/b"}) {
        if (::mkdirat(dir, sub, 0755) != 0) throw std::runtime_error(errno_text("mkdirat"));
      }
      write_file(dir, "s/a/g", "yy");
      write_file(dir, "s/b/g", "yy");
      made.bytes += 4;
      made.folders += 3;
      made.files += 2;
    }
    if (::mkdirat(dir, "d", 0755) != 0) throw std::runtime_error(errno_text("mkdirat d"));
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) throw std::runtime_error(errno_text("openat d"));
    dir = next;
    made.folders += 1;
  }
  ::close(dir);
  return made;
}

std::string census_text(uint64_t folders, uint64_t files, uint64_t links, uint64_t bytes) {
  return fmt::format("folders={} files={} links={} bytes={}", folders, files, links, bytes);
}

std::string census_text(const Made& made) {
  return census_text(made.folders, made.files, 0, made.bytes);
}

// What lies at `top`, any depth: "none", or its folders (the top's own
// too), files, links and the files' bytes. Each folder is listed whole
// before the next is entered, and ".." leads back, so two descriptors do.
std::string census(const std::string& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "none" : errno_text("open " + top);
  uint64_t folders = 1, files = 0, links = 0, bytes = 0;
  std::vector<std::vector<std::string>> to_enter;  // per level
  auto list = [&](int dir) {
    std::vector<std::string> subfolders;
    DIR* d = ::fdopendir(::dup(dir));
    if (d == nullptr) return subfolders;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        ++folders;
        subfolders.push_back(name);
      } else if (S_ISLNK(st.st_mode)) {
        ++links;
      } else {
        ++files;
        bytes += static_cast<uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
    return subfolders;
  };
  to_enter.push_back(list(fd));
  while (!to_enter.empty()) {
    if (to_enter.back().empty()) {
      to_enter.pop_back();
      if (to_enter.empty()) break;
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      if (up < 0) return errno_text("open ..");
      fd = up;
      continue;
    }
    const std::string name = std::move(to_enter.back().back());
    to_enter.back().pop_back();
    const int down = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (down < 0) {
      to_enter.push_back({});  // a folder one may not enter counts as empty
      fd = ::dup(fd);
      continue;
    }
    ::close(fd);
    fd = down;
    to_enter.push_back(list(fd));
  }
  ::close(fd);
  return census_text(folders, files, links, bytes);
}

// The most descriptors the process held while it ran, sampled from
// /proc/self/fd (its own descriptor counted in `before`).
class DescriptorPeak {
 public:
  DescriptorPeak() : dir_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    before_ = count();
    sampler_ = std::thread([this] {
      while (!stop_) {
        const size_t now = count();
        if (now > most_) most_ = now;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  ~DescriptorPeak() {
    if (sampler_.joinable()) held_beyond_before();
    ::close(dir_);
  }

  // The most held at once beyond those open before.
  size_t held_beyond_before() {
    stop_ = true;
    sampler_.join();
    return most_ > before_ ? most_ - before_ : 0;
  }

 private:
  size_t count() {
    char block[4096];
    size_t n = 0;
    ::lseek(dir_, 0, SEEK_SET);
    for (ssize_t got; (got = ::getdents64(dir_, block, sizeof block)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(block + at);
        if (e->d_name[0] != '.') ++n;
        at += e->d_reclen;
      }
    }
    return n;
  }

  int dir_;
  size_t before_ = 0;
  std::atomic<size_t> most_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

struct Deep {
  size_t depth;
  rlim_t limit;
  size_t threads;
  DeleteMode mode;
  // Called as nobody, once the tree is made, with the scratch folder.
  std::function<void(const std::string&)> prepare = {};
  // Set as the clean's test hook, with the scratch folder.
  std::function<void(const std::string&, std::string_view)> hook = {};
  // Other folders in the scratch folder to count afterwards.
  std::vector<std::string> also_count = {};
};

// Beside the budget, the clean holds its handle on the target's folder, and
// one more while it opens that folder one component at a time.
constexpr size_t kCleanOwn = 2;

// Makes the tree "t" in a scratch tmpfs and cleans it as nobody under the
// limit; then says what the clean answered (the scratch path left out),
// whether it held more descriptors than the budget allows, and what is left
// of the tree and in the trash, counted as root.
std::string clean_deep(const Deep& c) {
  TempTree scratch;
  const std::string top = scratch.root();
  auto answer = testing::in_private_mounts([&]() -> std::string {
    if (std::string why = testing::mount_tmpfs(top); !why.empty()) return why;
    auto cleaned = testing::run_unprivileged([&]() -> std::string {
      const std::string home = top + "/home";
      for (const std::string& folder : {home, home + "/.local", home + "/.local/share"}) {
        if (::mkdir(folder.c_str(), 0700) != 0) return errno_text("mkdir " + folder);
      }
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
      ::setenv("BRUMLET_WALK_THREADS", std::to_string(c.threads).c_str(), 1);
      const Made tree = make_deep_tree(top + "/t", c.depth);
      if (c.prepare) c.prepare(top);
      const rlimit limit{c.limit, c.limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_text("setrlimit");
      const size_t budget = FdBudget::shared().limit();
      if (budget != c.limit / 2) return fmt::format("a budget of {}, not half the limit", budget);
#if BRUMLET_TEST_HOOKS
      if (c.hook) set_clean_test_hook([&](std::string_view path) { c.hook(top, path); });
#endif
      testing::RecordingSink sink;
      CancelFlag cancel{false};
      DescriptorPeak peak;
      auto o = clean_files_job({top + "/t"}, {top}, {}, c.mode, cancel, sink);
      const size_t held = peak.held_beyond_before();
      std::string out = o.ok() ? to_json(*o).dump() : engine_error_display(o.error());
      out += "\nmade: " + census_text(tree);
      out += held <= budget + kCleanOwn
                 ? "\nheld within the budget"
                 : fmt::format("\nheld {} over a budget of {}", held, budget);
      return out;
    });
    if (!cleaned) return "as nobody: " + cleaned.error();
    std::string out = *cleaned + "\nleft: " + census(top + "/t") +
                      "\ntrash: " + census(top + "/home/.local/share/Trash/files/t");
    for (const std::string& name : c.also_count)
      out += "\n" + name + ": " + census(top + "/" + name);
    return out;
  });
  std::string out = answer.ok() ? *answer : answer.error();
  for (size_t at; (at = out.find(top)) != std::string::npos;)
    out.erase(at, top.size());
  return out;
}

// What a clean of the whole tree answers.
std::string deleted_whole(const Made& tree, DeleteMode mode) {
  const std::string moved = census_text(tree);
  return fmt::format(R"({{"freedBytes":{},"deletedCount":1,"failedCount":0,"skippedCount":0,)"
                     R"("failures":{{"denied":0,"outsideFence":0,"other":0,"osErrors":[]}},)"
                     R"("failedPaths":[],"heldBack":0}})"
                     "\nmade: {}\nheld within the budget\nleft: none\ntrash: {}",
                     tree.bytes, moved, mode == DeleteMode::Trash ? moved : "none");
}

// "/d" `levels` times: the path from the top of the tree that far down.
std::string chain(size_t levels) {
  std::string out;
  for (size_t level = 0; level < levels; ++level)
    out += "/d";
  return out;
}

Made expected_tree(size_t depth) {
  const uint64_t sides = (depth + kSideEvery - 1) / kSideEvery;
  return Made{depth + 4 * sides, 1 + depth + 3 * sides, depth + 2 * sides};
}

bool full_table() {
  const char* v = std::getenv("BRUMLET_DEEP_CLEAN_TABLE");
  return v != nullptr && std::string(v) == "full";
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif

// A permanent clean of a chain deeper than the limit failed with EMFILE and
// left the chain; a trash clean moved it all but counted the bytes only down
// to where the walk that measured it ran out of descriptors.
TEST(DeepClean, ATreeOfAnyDepthGoesWholeWithinTheBudgetAtAnyThreadCount) {
  std::vector<size_t> depths{3000, 10000};
  std::vector<rlim_t> limits{16, 64, 1024};
  std::vector<size_t> threads{1, 8};
  if (full_table()) {
    depths.push_back(100000);
    limits = {16, 24, 40, 64, 256, 1024};
    threads = {1, 2, 4, 8};
  } else if (kUnderTsan) {
    depths = {3000};
  }
  for (const size_t depth : depths) {
    const Made tree = expected_tree(depth);
    for (const rlim_t limit : limits) {
      for (const size_t t : threads) {
        for (const DeleteMode mode : {DeleteMode::Permanent, DeleteMode::Trash}) {
          const auto started = std::chrono::steady_clock::now();
          EXPECT_EQ(clean_deep({depth, limit, t, mode}), deleted_whole(tree, mode))
              << depth << " levels, ulimit -n " << limit << ", " << t << " threads, "
              << (mode == DeleteMode::Trash ? "trash" : "permanent");
          if (full_table()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            std::printf("row %zu levels, ulimit -n %lu, %zu threads, %s: %lld ms\n", depth,
                        static_cast<unsigned long>(limit), t,
                        mode == DeleteMode::Trash ? "trash" : "permanent",
                        static_cast<long long>(ms.count()));
          }
        }
      }
    }
  }
}

// A folder nobody may list at the bottom of a deep chain: everything else
// goes, and the target fails once, with the listing's refusal, not with the
// removal of a folder above that stays non-empty.
TEST(DeepClean, ALockedFolderAtTheBottomFailsTheTargetOnceWithItsOwnError) {
  constexpr size_t kDepth = 10000;
  const Made tree = expected_tree(kDepth);
  auto lock_bottom = [](const std::string& top) {
    auto bottom = open_long_path(top + "/t" + chain(kDepth), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!bottom || ::mkdirat(bottom->get(), "locked", 0755) != 0) {
      throw std::runtime_error("no locked folder at the bottom");
    }
    write_file(bottom->get(), "locked/x", "zzz");
    if (::fchmodat(bottom->get(), "locked", 0, 0) != 0) throw std::runtime_error("chmod");
  };
  const std::string want =
      fmt::format(R"({{"freedBytes":{},"deletedCount":0,"failedCount":1,"skippedCount":0,)"
                  R"("failures":{{"denied":1,"outsideFence":0,"other":0,"osErrors":[13]}},)"
                  R"("failedPaths":["/t"],"heldBack":0}})"
                  "\nmade: {}\nheld within the budget\nleft: {}\ntrash: none",
                  tree.bytes, census_text(tree), census_text(kDepth + 2, 1, 0, 3));
  for (const rlim_t limit : {16, 1024}) {
    for (const size_t t : {1, 8}) {
      EXPECT_EQ(
          clean_deep({kDepth, static_cast<rlim_t>(limit), t, DeleteMode::Permanent, lock_bottom}),
          want)
          << "ulimit -n " << limit << ", " << t << " threads";
    }
  }
}

#if BRUMLET_TEST_HOOKS
// A folder whose descriptor went long before, swapped for a link to a folder
// outside while the removal is far below it: everything under the folder
// still goes (it is reached again through ".." and known by its own device
// and inode), the link is never entered, and the folder above it is found
// again by name, so the target fails as without any budget: the link's
// folder cannot be removed as one (ENOTDIR).
TEST(DeepClean, AFolderSwappedForALinkMidWayIsNotFollowed) {
  constexpr size_t kDepth = 3000;
  constexpr size_t kSwapped = 1000;  // levels below the top
  constexpr size_t kWhen = 2500;     // as the removal enters this level
  const Made tree = expected_tree(kDepth);
  auto make_outside = [](const std::string& top) {
    for (const std::string& folder : {top + "/outside", top + "/outside/d"}) {
      if (::mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error(errno_text("mkdir"));
    }
    const int fd = ::open((top + "/outside").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    write_file(fd, "keep", "precious!");
    write_file(fd, "d/f", "x");
    ::close(fd);
  };
  auto swap = [](const std::string& top, std::string_view path) {
    if (path != top + "/t" + chain(kWhen)) return;
    const std::string swapped = top + "/t" + chain(kSwapped);
    if (::rename(swapped.c_str(), (top + "/aside").c_str()) != 0 ||
        ::symlink((top + "/outside").c_str(), swapped.c_str()) != 0) {
      std::abort();  // the case could not be set up
    }
  };
  const std::string want = fmt::format(
      R"({{"freedBytes":{},"deletedCount":0,"failedCount":1,"skippedCount":0,)"
      R"("failures":{{"denied":0,"outsideFence":0,"other":1,"osErrors":[20]}},)"
      R"("failedPaths":["/t"],"heldBack":0}})"
      "\nmade: {}\nheld within the budget\nleft: {}\ntrash: none\naside: {}\noutside: {}",
      tree.bytes, census_text(tree), census_text(kSwapped, 0, 1, 0), census_text(1, 0, 0, 0),
      census_text(2, 2, 0, 10));
  for (const rlim_t limit : {16, 1024}) {
    for (const size_t t : {1, 8}) {
      EXPECT_EQ(clean_deep({kDepth,
                            static_cast<rlim_t>(limit),
                            t,
                            DeleteMode::Permanent,
                            make_outside,
                            swap,
                            {"aside", "outside"}}),
                want)
          << "ulimit -n " << limit << ", " << t << " threads";
    }
  }
}
#endif

}  // namespace
}  // namespace brumlet
