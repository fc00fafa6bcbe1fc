/*
 * Walks temporary trees, and at the end the machine's own / and /proc/self, and checks what walk()
 * hands to its callback: kinds, depths, metadata, errors and where the walk stops. Many tests go
 * through collect(), which turns each item into a short text, and often through sorted(), so that
 * they don't depend on the order of entries within a folder. Tests that need the raw item, such as
 * its parent descriptor or stat data, pass their own callback. The numbers in the expected error
 * texts are Linux errno values: 2 ENOENT, 13 EACCES, 22 EINVAL.
 */
#include "kit/walker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "testing/temp_tree.h"
#include "testing/unprivileged.h"

namespace brumlet {
namespace {

using testing::Dir;
using testing::Fifo;
using testing::Symlink;
using testing::TempTree;

// "rel kind" per item, errors as "rel error N", relative to the tree root.
std::vector<std::string> collect(const std::string& start, const std::string& root,
                                 const WalkOptions& options = {}) {
  std::vector<std::string> seen;
  walk(start, options, [&](const WalkItem& item) {
    // The min() keeps substr from throwing when an item's path is shorter than the root. With root
    // "/tmp/t", "/tmp/t/a" becomes "/a" and then "a", while the root itself becomes "", which is
    // why its text is " dir d0" with a leading blank.
    std::string rel(item.path.substr(std::min(item.path.size(), root.size())));
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    if (item.is_error()) {
      seen.push_back(rel + " error " + std::to_string(item.error));
    } else {
      // Indexed by the numeric value of item.kind, so the order here must stay that of the enum.
      static const char* kinds[] = {"file", "dir", "link", "other"};
      seen.push_back(rel + " " + kinds[static_cast<int>(item.kind)] + " d" +
                     std::to_string(item.depth));
    }
    return WalkStep::Continue;
  });
  return seen;
}

// Takes a copy, so the caller's list keeps the walk order; the link test still reads seen.front()
// from it.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Walk, FollowsTheStartLinkButNoLinkBelowIt) {
  TempTree tree{{"real/a.txt", 10},    {"real/.hidden", 1},
                {"real/sub/b.txt", 5}, {"real/to_other", Symlink{"../other"}},
                {"other/secret", 3},   {"start", Symlink{"real"}}};
  const auto seen = collect(tree.path("start"), tree.root());
  // Must be an ASSERT: front() on an empty vector is undefined, so the test has to end here if
  // nothing came.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "start dir d0");  // the start first, followed
  EXPECT_EQ(sorted(seen),
            sorted({"start dir d0", "start/a.txt file d1", "start/.hidden file d1",
                    "start/sub dir d1", "start/sub/b.txt file d2", "start/to_other link d1"}));
}

TEST(Walk, MetadataIsNotFollowedAndNamesAndParentsAreGiven) {
  TempTree tree{{"f", 1234}, {"l", Symlink{"f"}}};
  std::map<std::string, off_t> sizes;
  walk(tree.root(), {}, [&](const WalkItem& item) {
    if (item.depth == 1) {
      EXPECT_GE(item.parent_fd, 0);
      sizes[std::string(item.name)] = item.st->st_size;
      struct stat again {};
      // The name is resolved against parent_fd while the callback runs, so this fails if the
      // descriptor isn't the folder that holds the entry. fstatat needs a terminated name, hence
      // the std::string.
      EXPECT_EQ(
          fstatat(item.parent_fd, std::string(item.name).c_str(), &again, AT_SYMLINK_NOFOLLOW), 0);
    }
    return WalkStep::Continue;
  });
  // An entry that was never visited reads as 0 from the map, so a missing item fails here as well.
  EXPECT_EQ(sizes["f"], 1234);
  EXPECT_EQ(sizes["l"], 1);  // the link's own length
}

TEST(Walk, MetadataIsReadOnlyForTheEntriesAskedFor) {
  TempTree tree{{"d/f", 7}, {"l", Symlink{"d"}}, {"p", Fifo{}}};
  struct Case {
    WalkMetadata metadata;
    bool same_filesystem;
    std::string with_metadata;  // the kinds below the start that carry it
  };
  const Case cases[] = {
      {WalkMetadata::Every, false, "dir file link other"},
      {WalkMetadata::Files, false, "file"},
      {WalkMetadata::None, false, ""},
      {WalkMetadata::None, true, "dir file link other"},  // the device is needed
  };
  static const char* kinds[] = {"file", "dir", "link", "other"};
  for (const Case& c : cases) {
    WalkOptions options;
    options.metadata = c.metadata;
    options.same_filesystem = c.same_filesystem;
    std::set<std::string> filtered, yielded;
    options.filter = [&](const WalkItem& item) {
      // The start is left out by depth, as it carries metadata whatever the options say.
      if (item.depth > 0 && item.st != nullptr) filtered.insert(kinds[static_cast<int>(item.kind)]);
      return true;
    };
    std::string entries;
    walk(tree.root(), options, [&](const WalkItem& item) {
      EXPECT_FALSE(item.is_error()) << item.path;
      if (item.depth == 0) {
        EXPECT_NE(item.st, nullptr);  // the start always carries it
        return WalkStep::Continue;
      }
      entries += std::string(item.name) + ":" + kinds[static_cast<int>(item.kind)] + " ";
      if (item.st != nullptr) {
        yielded.insert(kinds[static_cast<int>(item.kind)]);
        // Two sources for the kind must agree: the item's own field and the mode bits in its stat
        // data.
        EXPECT_EQ(entry_kind(item.st->st_mode), item.kind);
        if (item.name == "f") {
          EXPECT_EQ(item.st->st_size, 7);
        }
      }
      return WalkStep::Continue;
    });
    std::string with;
    // Joins the kinds in the fixed order the table is written in: a set of link and dir gives "dir
    // link", and an empty set gives "".
    for (const char* k : {"dir", "file", "link", "other"}) {
      if (yielded.count(k) > 0) with += with.empty() ? k : std::string(" ") + k;
    }
    const auto label = ::testing::Message() << "metadata " << static_cast<int>(c.metadata)
                                            << " same_fs " << c.same_filesystem;
    EXPECT_EQ(with, c.with_metadata) << label;
    // The filter and the callback must be given metadata for the same kinds.
    EXPECT_EQ(filtered, yielded) << label;
    // the listing still gives every kind
    for (const char* e : {"d:dir", "f:file", "l:link", "p:other"})
      EXPECT_NE(entries.find(e), std::string::npos) << e << " " << label;
  }
}

TEST(Walk, FoldersLargerThanOneListingBlockAreListedWhole) {
  // Long names and folders entered mid-listing: each folder's listing must
  // survive the reads of the folders below it.
  TempTree tree;
  std::vector<std::string> expected{" dir d0"};
  const std::string pad(120, 'n');
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "d" + std::to_string(d);
    expected.push_back(dir + " dir d1");
    // Each folder gets 700 files and, at i = 0, 200, 400 and 600, a subfolder holding one file.
    // That makes 704 entries with names of over 120 bytes, more than 80 kB of names per folder.
    // The "x" keeps a subfolder's name apart from the file made with the same number.
    for (int i = 0; i < 700; ++i) {
      const std::string name = dir + "/" + pad + std::to_string(i);
      tree.add({name, 1});
      expected.push_back(name + " file d2");
      if (i % 200 == 0) {
        tree.add({name + "x/" + pad, 1});
        expected.push_back(name + "x dir d2");
        expected.push_back(name + "x/" + pad + " file d3");
      }
    }
  }
  WalkOptions options;
  options.metadata = WalkMetadata::None;
  EXPECT_EQ(sorted(collect(tree.root(), tree.root(), options)), sorted(expected));
}

TEST(Walk, APathHoldingANulByteIsOneErrorItem) {
  TempTree tree{{"a/b", 1}};
  using namespace std::string_literals;
  // The s suffix keeps the text behind the NUL; a plain literal would end there. As "a" is a real
  // folder, a path cut at the NUL would list it instead of giving the error.
  EXPECT_EQ(collect(tree.path("a") + "\0/b"s, tree.root()),
            (std::vector<std::string>{"a\0/b error 22"s}));
}

TEST(Walk, FilterSeesTheStartTooAndKeepsFoldersFromBeingEntered) {
  TempTree tree{{"keep/a", 1}, {"skip/b", 1}};
  WalkOptions no_root;
  no_root.filter = [](const WalkItem& item) { return item.depth > 0; };
  // Refusing the start ends the walk with no items at all, although the filter would accept the
  // entries below it.
  EXPECT_TRUE(collect(tree.root(), tree.root(), no_root).empty());

  WalkOptions no_skip;
  no_skip.filter = [](const WalkItem& item) { return item.name != "skip"; };
  EXPECT_EQ(sorted(collect(tree.root(), tree.root(), no_skip)),
            sorted({" dir d0", "keep dir d1", "keep/a file d2"}));
}

TEST(Walk, MaxDepthAndStop) {
  TempTree tree{{"a/b/c", 1}, {"x", 1}};
  WalkOptions options;
  // Depth 1 is still yielded but not entered: "a" appears, "a/b" doesn't.
  options.max_depth = 1;
  EXPECT_EQ(sorted(collect(tree.root(), tree.root(), options)),
            sorted({" dir d0", "a dir d1", "x file d1"}));
  int calls = 0;
  // walk() returns false when the callback stopped it, and no further item may follow the Stop.
  const bool finished = walk(tree.root(), {}, [&](const WalkItem&) {
    ++calls;
    return WalkStep::Stop;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(calls, 1);
}

TEST(Walk, MissingStartIsOneErrorItem) {
  TempTree tree;
  EXPECT_EQ(collect(tree.path("nope"), tree.root()), (std::vector<std::string>{"nope error 2"}));
  // The start link is followed, so a link to nothing fails like a missing path, and the error
  // carries the link's own path.
  tree.add({"dangling", Symlink{"nope"}});
  EXPECT_EQ(collect(tree.path("dangling"), tree.root()),
            (std::vector<std::string>{"dangling error 2"}));
}

TEST(Walk, UnlistableFolderIsOneErrorItemAndNotEntered) {
  TempTree tree{{"open/a", 1}, {"locked/inner/b", 1}};
  tree.chmod("locked", 0300);  // can pass through, cannot list
  // Root ignores permission bits and could list the folder, so the walk has to run without
  // privileges.
  auto answer = testing::run_unprivileged([&] {
    std::string out;
    for (const auto& s : sorted(collect(tree.root(), tree.root())))
      out += s + "\n";
    return out;
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The locked folder gives two items, its normal dir item and the error from listing it;
  // "locked/inner" must not appear.
  EXPECT_EQ(*answer, " dir d0\nlocked dir d1\nlocked error 13\nopen dir d1\nopen/a file d2\n");
}

TEST(Walk, StaysOffPseudoFileSystemsAndOtherDevicesWhenAsked) {
  WalkOptions options;
  // Keeps the walk to the entries directly below /, not the whole machine.
  options.max_depth = 1;
  options.same_filesystem = true;
  std::set<std::string> names;
  walk("/", options, [&](const WalkItem& item) {
    names.emplace(item.name);
    return WalkStep::Continue;
  });
  EXPECT_EQ(names.count("proc"), 0u);  // /proc is always its own file system

  WalkOptions no_pseudo;
  no_pseudo.enter_filesystem = [](const struct statfs& fs) { return !is_pseudo_filesystem(fs); };
  int items = 0;
  // The refused file system is that of the start itself: it is still yielded once, but its entries
  // are not.
  walk("/proc/self", no_pseudo, [&](const WalkItem&) {
    ++items;
    return WalkStep::Continue;
  });
  EXPECT_EQ(items, 1);  // the start only, not listed
}

}  // namespace
}  // namespace brumlet
