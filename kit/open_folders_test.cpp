// The folder cache on its own: how a folder given up is found again, what a
// swap on the way does, and how room is found or refused.
#include "kit/open_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fd_limit.h"
#include "testing/in_child.h"
#include "testing/temp_tree.h"

namespace brumlet::folders {
namespace {

using testing::TempTree;

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The folders from the start down a chain of names, each opened in the one
// above and left idle; the last stays pinned.
struct Chain {
  Chain(OpenFolders& cache, Room& room, const std::string& start,
        const std::vector<std::string>& names) {
    cache.start(start);
    folders.push_back(std::make_shared<Folder>(cache, nullptr, std::string()));
    opened = cache.open(*folders.back(), -1, room) >= 0;
    for (const std::string& name : names) {
      Folder& above = *folders.back();
      folders.push_back(std::make_shared<Folder>(cache, folders.back(), name));
      opened = opened && cache.open(*folders.back(), above.fd(), room) >= 0;
      cache.unpin(above);
      cache.idle(above);
    }
  }
  std::vector<std::shared_ptr<Folder>> folders;
  bool opened = false;
};

// Gives up every idle folder; answers how many.
int give_up_all(OpenFolders& cache) {
  int n = 0;
  while (cache.give_up_one() == OpenFolders::Eviction::Done)
    ++n;
  return n;
}

// What pinning `f` gives: the inode it holds, or the error.
std::string pinned(OpenFolders& cache, Folder& f, Room& room) {
  const int fd = cache.pin(f, room);
  if (fd < 0) return fmt::format("error {}", errno);
  const ino_t ino = inode_of(fd);
  cache.unpin(f);
  return fmt::format("inode {}", ino);
}

// A cache on a budget of its own, and the walking thread's room in it.
struct Cache {
  explicit Cache(size_t limit) : budget(limit) {}
  FdBudget budget;
  OpenFolders cache{budget};
  Room room{cache, Room::Role::Walking};

  // A chain whose folders are all idle.
  Chain idle_chain(const std::string& start, const std::vector<std::string>& names) {
    Chain chain(cache, room, start, names);
    cache.unpin(*chain.folders.back());
    cache.idle(*chain.folders.back());
    return chain;
  }
};

struct Case {
  const char* name;
  // Answers what happened and what was expected.
  std::function<std::pair<std::string, std::string>(TempTree&)> run;
};

TEST(OpenFolders, FindsAFolderAgainOnlyWhereItIsTheOneItWas) {
  const Case cases[] = {
      {"through \"..\" from the folder below as that closes",
       [](TempTree& tree) {
         FdBudget budget(16);
         OpenFolders cache(budget);
         Room room(cache, Room::Role::Walking);
         Chain chain(cache, room, tree.path("t"), {"a", "b"});
         Folder& a = *chain.folders[1];
         Folder& b = *chain.folders[2];
         cache.unpin(b);
         const int given_up = give_up_all(cache);  // t and a: b is not idle
         // Moved meanwhile, with b in it: ".." follows it.
         ::rename(tree.path("t/a").c_str(), tree.path("moved").c_str());
         cache.release(b);
         return std::pair{
             fmt::format("gave up {}, a open {}, {}", given_up, cache.is_open(a),
                         pinned(cache, a, room)),
             fmt::format("gave up 2, a open true, inode {}", inode_of(tree.path("moved")))};
       }},
      {"by name from the nearest open folder above",
       [](TempTree& tree) {
         Cache setup(16);
         OpenFolders& cache = setup.cache;
         Room& room = setup.room;
         Chain chain = setup.idle_chain(tree.path("t"), {"a", "b", "c"});
         Folder& t = *chain.folders[0];
         Folder& c = *chain.folders[3];
         (void)cache.pin(t, room);  // t stays, a, b and c go
         give_up_all(cache);
         const std::string got = pinned(cache, c, room);
         cache.unpin(t);
         return std::pair{fmt::format("{}, a open {}", got, cache.is_open(*chain.folders[1])),
                          fmt::format("inode {}, a open false", inode_of(tree.path("t/a/b/c")))};
       }},
      {"a level swapped for another folder, or for a link to the very folder it was",
       [](TempTree& tree) {
         std::string got;
         for (const bool link : {false, true}) {
           TempTree fresh;
           fresh.add({"t/a/b/c", 1});
           Cache setup(16);
           Chain chain = setup.idle_chain(fresh.path("t"), {"a", "b"});
           give_up_all(setup.cache);
           ::rename(fresh.path("t/a").c_str(), fresh.path("aside").c_str());
           if (link) {
             ::symlink(fresh.path("aside").c_str(), fresh.path("t/a").c_str());
           } else {
             fresh.add({"t/a/b/decoy", 1});
           }
           got += pinned(setup.cache, *chain.folders[2], setup.room) + "; ";
         }
         (void)tree;
         return std::pair{got, std::string("error 2; error 20; ")};
       }},
      {"a lost level with levels below it, the swap undone after",
       [](TempTree& tree) {
         Cache setup(16);
         OpenFolders& cache = setup.cache;
         Room& room = setup.room;
         Chain chain = setup.idle_chain(tree.path("t"), {"a", "b", "c"});
         Folder& b = *chain.folders[2];
         Folder& c = *chain.folders[3];
         give_up_all(cache);
         ::rename(tree.path("t/a").c_str(), tree.path("aside").c_str());
         ::mkdir(tree.path("t/a").c_str(), 0755);
         const std::string first = pinned(cache, c, room);
         ::rmdir(tree.path("t/a").c_str());
         ::rename(tree.path("aside").c_str(), tree.path("t/a").c_str());
         // What lies below a lost level is not looked for again.
         return std::pair{fmt::format("{}; then b {}, c {}", first, pinned(cache, b, room),
                                      pinned(cache, c, room)),
                          std::string("error 2; then b error 2, c error 2")};
       }},
      {"a budget of 2, ten levels down and back",
       [](TempTree& tree) {
         FdBudget budget(2);
         OpenFolders cache(budget);
         Room room(cache, Room::Role::Walking);
         std::vector<std::string> names(10, "d");
         Chain chain(cache, room, tree.path("t"), names);
         std::string inodes;
         for (size_t i = chain.folders.size(); i-- > 1;) {
           Folder& f = *chain.folders[i];
           // The last is pinned still; each above is opened again as the one
           // below closes.
           if (i + 1 < chain.folders.size()) (void)cache.pin(f, room);
           inodes += fmt::format("{} ", inode_of(f.fd()));
           cache.release(f, &room, true);
         }
         std::string want;
         std::string path = tree.path("t");
         std::vector<std::string> paths;
         for (int i = 0; i < 10; ++i)
           paths.push_back(path += "/d");
         for (size_t i = paths.size(); i-- > 0;)
           want += fmt::format("{} ", inode_of(paths[i]));
         return std::pair{fmt::format("{}peak {}", inodes, budget.peak()),
                          fmt::format("{}peak 2", want)};
       }},
      {"a helper refused while the walking thread goes past",
       [](TempTree& tree) {
         FdBudget budget(2);
         OpenFolders cache(budget);
         Room walking(cache, Room::Role::Walking);
         Room helper(cache, Room::Role::Helper);
         Chain chain(cache, walking, tree.path("t"), {"a"});
         Folder& a = *chain.folders[1];
         (void)cache.pin(*chain.folders[0], walking);  // both pinned: nothing to give up
         auto b = std::make_shared<Folder>(cache, chain.folders[1], "b");
         const int by_helper = cache.open(*b, a.fd(), helper);
         const int helper_error = errno;
         const int by_walking = cache.open(*b, a.fd(), walking);
         const std::string got =
             fmt::format("helper {} {}, walking {}, held {}", by_helper, helper_error,
                         by_walking >= 0 ? "opened" : "failed", budget.held());
         cache.release(*b, nullptr, true);
         cache.unpin(*chain.folders[0]);
         cache.unpin(a);
         return std::pair{got, fmt::format("helper -1 {}, walking opened, held 3", EMFILE)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.add({"t/a/b/c/f", 1});
    tree.add_chain("t", 10);
    const auto [got, want] = c.run(tree);
    EXPECT_EQ(got, want);
  }
}

// The kernel's limit below the budget: an open it refuses is tried again
// once an idle folder is given up; with none, the walking thread meets the
// error and a helper is refused.
TEST(OpenFolders, AKernelLimitBelowTheBudgetGivesUpAnIdleFolder) {
  TempTree tree;
  tree.add({"t/a/b/c/f", 1});
  const std::string start = tree.path("t");
  const auto outcome = testing::run_in_child([&] {
    FdBudget budget(100);
    OpenFolders cache(budget);
    Room walking(cache, Room::Role::Walking);
    Room helper(cache, Room::Role::Helper);
    Chain chain(cache, walking, start, {"a", "b"});  // t and a idle, b pinned
    if (!chain.opened) return std::string("the chain did not open");
    // No descriptor more, against a budget of 100: the lowest free number.
    const int free_fd = ::dup(0);
    ::close(free_fd);
    if (std::string why = testing::limit_open_files(static_cast<rlim_t>(free_fd)); !why.empty())
      return why;
    auto c = std::make_shared<Folder>(cache, chain.folders[2], "c");
    const int fd = cache.open(*c, chain.folders[2]->fd(), walking);
    std::string got =
        fmt::format("opened {}, t open {}", fd >= 0, cache.is_open(*chain.folders[0]));
    // Nothing idle is left to give up now.
    if (cache.pin(*chain.folders[1], walking) < 0) return got + ", a lost";
    ::mkdir((start + "/a/b/c/d").c_str(), 0755);
    auto d = std::make_shared<Folder>(cache, c, "d");
    const int by_helper = cache.open(*d, c->fd(), helper);
    const int helper_error = errno;
    const int by_walking = cache.open(*d, c->fd(), walking);
    got += fmt::format("; helper {} {} helper {}, walking {} {}", by_helper, helper_error,
                       helper.helper(), by_walking, errno);
    cache.unpin(*chain.folders[1]);
    cache.unpin(*chain.folders[2]);
    if (fd >= 0) cache.unpin(*c);
    return got;
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome,
            fmt::format("opened true, t open false; helper -1 {} helper true, walking -1 {}",
                        EMFILE, EMFILE));
}

}  // namespace
}  // namespace brumlet::folders
