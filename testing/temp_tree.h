// Small file trees for tests: TempTree tree{{"a/b.log", 2048}, {"link", Symlink{"a"}}}.
// The root is world-readable so an unprivileged child can walk it; the tree
// is removed, whatever its modes, when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brumlet::testing {

struct Symlink {
  std::string target;
};
struct Dir {};
struct Fifo {};
struct Content {
  std::string bytes;
};

struct TreeEntry {
  TreeEntry(std::string p, uint64_t size) : path(std::move(p)), what(size) {}
  TreeEntry(std::string p, Content c) : path(std::move(p)), what(std::move(c)) {}
  TreeEntry(std::string p, Symlink s) : path(std::move(p)), what(std::move(s)) {}
  TreeEntry(std::string p, Dir d) : path(std::move(p)), what(d) {}
  TreeEntry(std::string p, Fifo f) : path(std::move(p)), what(f) {}
  TreeEntry& age(std::chrono::seconds a) {
    age_ = a;
    return *this;
  }

  std::string path;  // relative to the root; parents are made as needed
  std::variant<uint64_t, Content, Symlink, Dir, Fifo> what;
  std::optional<std::chrono::seconds> age_;  // modification time this long ago (may be negative)
};

class TempTree {
 public:
  TempTree();
  TempTree(std::initializer_list<TreeEntry> entries);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const;

  void add(const TreeEntry& entry);
  // Sets the modification time of an existing entry (links: the link itself).
  void set_age(std::string_view relative, std::chrono::seconds age);
  void chmod(std::string_view relative, mode_t mode);
  bool exists(std::string_view relative) const;
  // Every entry below the root, relative and sorted; folders end in "/".
  std::vector<std::string> list() const;
  // A chain of `depth` folders named `level` below the folder `relative`
  // (made as needed), built through descriptors so that it may go deeper
  // than PATH_MAX; a file `leaf` holding `leaf_content` at the bottom when
  // `leaf` is not empty. Answers the bottom folder's path.
  std::string add_chain(std::string_view relative, size_t depth, std::string_view level = "d",
                        std::string_view leaf = "", std::string_view leaf_content = "");

 private:
  void make_parents(std::string_view relative);
  std::string root_;
};

}  // namespace brumlet::testing
