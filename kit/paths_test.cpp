/*
 * Checks that path comparison, prefix tests and joining work on whole components rather than raw
 * bytes, including doubled and trailing slashes and an inner ".".
 */
#include "kit/paths.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace brumlet {
namespace {

TEST(ComparePaths, OrdersByComponent) {
  // Plain byte order would put "/a-b" before "/a/b", since '-' is less than '/'. By component, "a"
  // is a prefix of "a-b" and comes first with everything below it.
  std::vector<std::string> paths = {"/a-b", "/a/b", "/a", "/a/b/c", "/a b", "rel", "/b"};
  std::stable_sort(paths.begin(), paths.end(), path_less);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a b", "/a-b", "/b", "rel"}));
  EXPECT_TRUE(paths_equal("/a//b/", "/a/b"));
  EXPECT_TRUE(paths_equal("/a/./b", "/a/b"));
}

struct StartsCase {
  const char* path;
  const char* root;
  bool expected;
};

TEST(PathStartsWith, ComparesWholeComponents) {
  const StartsCase cases[] = {
      {"/home/u/.cache/x", "/home/u/.cache", true},
      {"/home/u/.cache", "/home/u/.cache", true},
      {"/home/u/.cache2/x", "/home/u/.cache", false},
      {"/home/u", "/home/u/.cache", false},
      {"/x", "/", true},
      {"x/y", "/x", false},
      {"/a/b/", "/a/b", true},
  };
  // "/home/u/.cache2/x" shares the root's bytes but not its last component.
  for (const auto& c : cases) {
    EXPECT_EQ(path_starts_with(c.path, c.root), c.expected) << c.path << " in " << c.root;
  }
}

TEST(FileName, IsTheLastComponent) {
  EXPECT_EQ(file_name("/a/b.txt"), "b.txt");
  EXPECT_EQ(file_name("/a/b/"), "b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
}

}  // namespace
}  // namespace brumlet
