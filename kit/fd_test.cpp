/*
 * Checks path handling beyond PATH_MAX and the counting of descriptor room. The path tests build a
 * chain of folders too long for one system call, reach its end through open_long_path, and create
 * links there relative to that descriptor. Tables of cases then compare contents, canonical paths
 * or errno values. The budget tests follow the held count through takes, moves and returns, and
 * across a fork.
 */
#include "kit/fd.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/fd_budget.h"
#include "testing/fd_limit.h"
#include "testing/in_child.h"
#include "testing/temp_tree.h"

namespace brumlet {
namespace {

using testing::Symlink;
using testing::TempTree;

// Does a single read of at most 64 bytes, enough for the short contents used here. A failed read
// gives an empty string, as an empty file does.
std::string read_fd(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::read(fd, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(OpenLongPath, OpensAPathPastPathMaxAndFollowsNoLinkPastItsPrefix) {
  TempTree tree{{"short/file", testing::Content{"short"}}, {"target/file", testing::Content{"t"}}};
  // Forty names of 200 bytes, each with its slash, come to 8040 bytes, well past the 4096 of
  // PATH_MAX on Linux.
  const std::string bottom = tree.add_chain("deep", 40, std::string(200, 'n'), "file", "deep");
  ASSERT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
  // The links sit in the chain's last folder, past any prefix under PATH_MAX.
  auto last = open_long_path(bottom, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(last);
  // symlinkat takes the descriptor because the link's full path would itself be too long for the
  // call.
  ASSERT_EQ(::symlinkat(tree.path("target").c_str(), last->get(), "to_dir"), 0);
  ASSERT_EQ(::symlinkat("file", last->get(), "to_file"), 0);

  struct Case {
    const char* label;
    std::string path;
    std::string contents;  // empty: the open fails with `error`
    int error;
  };
  // The two links fail differently. A component on the way is opened with O_DIRECTORY and
  // O_NOFOLLOW, which gives ENOTDIR for a link; the last one is opened with the caller's flags,
  // here without O_DIRECTORY, which gives ELOOP.
  const Case cases[] = {
      {"a short path, as open", tree.path("short/file"), "short", 0},
      {"a path past PATH_MAX", bottom + "/file", "deep", 0},
      {"with doubled slashes", bottom + "//file", "deep", 0},
      {"a missing leaf", bottom + "/nothing", "", ENOENT},
      {"a link to a folder on the way", bottom + "/to_dir/file", "", ENOTDIR},
      {"a link at the end", bottom + "/to_file", "", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto fd = open_long_path(c.path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (c.contents.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().os_error, c.error);
    } else {
      ASSERT_TRUE(fd) << engine_error_display(fd.error());
      EXPECT_EQ(read_fd(fd->get()), c.contents);
    }
  }
}

// Past PATH_MAX, where open and realpath give up, the path is resolved one
// component at a time as the kernel would: links followed, "." and ".."
// taken away.
TEST(CanonicalPath, ResolvesAPathPastPathMaxOneComponentAtATime) {
  TempTree tree{{"target/file", testing::Content{"t"}}};
  // The temporary folder may itself lie behind a link, so expected paths start from its canonical
  // form.
  const std::string root = canonical_path(tree.root()).value();
  const std::string bottom = tree.add_chain("deep", 40, std::string(200, 'n'), "file", "deep");
  ASSERT_GT(bottom.size(), static_cast<size_t>(PATH_MAX));
  auto last = open_long_path(bottom, O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(last);
  ASSERT_EQ(::mkdirat(last->get(), "sub", 0755), 0);
  ASSERT_EQ(::symlinkat("sub", last->get(), "to_sub"), 0);
  ASSERT_EQ(::symlinkat((root + "/target").c_str(), last->get(), "to_target"), 0);
  // The two links name each other, so resolving either never ends by itself; the 41st link met
  // gives ELOOP.
  ASSERT_EQ(::symlinkat("loop_b", last->get(), "loop_a"), 0);
  ASSERT_EQ(::symlinkat("loop_a", last->get(), "loop_b"), 0);
  // Swaps the root's spelling for the canonical one and keeps the rest of the chain, which holds
  // no links.
  const std::string canonical_bottom = root + bottom.substr(tree.root().size());

  struct Case {
    const char* label;
    std::string path;
    std::string want;  // empty: fails with `error`
    int error;
  };
  // "sub" must exist even where ".." leaves it again, because each folder is really entered. The
  // absolute link restarts from the root, so its result is short although the path given was not.
  const Case cases[] = {
      {"as it is", bottom + "/file", canonical_bottom + "/file", 0},
      {"doubled slashes and dots", bottom + "//./file", canonical_bottom + "/file", 0},
      {"down and back up", bottom + "/sub/../file", canonical_bottom + "/file", 0},
      {"a relative link", bottom + "/to_sub", canonical_bottom + "/sub", 0},
      {"a link out and below it", bottom + "/to_target/file", root + "/target/file", 0},
      {"a link loop", bottom + "/loop_a", "", ELOOP},
      {"a missing leaf", bottom + "/nothing", "", ENOENT},
      {"a file on the way", bottom + "/file/x", "", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = canonical_path(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().os_error, c.error);
    } else {
      ASSERT_TRUE(got) << engine_error_display(got.error());
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A helper leaves room for the walking thread; only the walking thread goes
// past the limit, and the peak shows it.
TEST(FdBudget, TakesRoomLeavingWhatIsAskedForAndCountsThePeak) {
  FdBudget budget(4);
  struct Step {
    int leave;  // -1: take anyway
    bool taken;
    size_t held;
  };
  // With a limit of 4, a take succeeds while held plus `leave` is below 4. Leaving 2 works at 0
  // and 1 but not at 2, where 2 + 2 reaches the limit; leaving 0 works up to 3. The last step goes
  // to 5 regardless.
  const Step steps[] = {{2, true, 1}, {2, true, 2},  {2, false, 2}, {0, true, 3},
                        {0, true, 4}, {0, false, 4}, {-1, true, 5}};
  std::vector<BudgetUnit> units;
  for (const Step& step : steps) {
    BudgetUnit unit = step.leave < 0 ? BudgetUnit::take_anyway(budget)
                                     : BudgetUnit::take(budget, static_cast<size_t>(step.leave));
    EXPECT_EQ(static_cast<bool>(unit), step.taken)
        << "leaving " << step.leave << " at " << budget.held();
    EXPECT_EQ(budget.held(), step.held);
    // Refused units are kept too; being empty, they give nothing back when destroyed.
    units.push_back(std::move(unit));
  }
  // Drops the unit taken past the limit, and the reset below gives back the first: 5 to 4 to 3.
  units.pop_back();
  units.front().reset();
  EXPECT_EQ(budget.held(), 3u);
  // The moved-from unit is left empty, so clearing the vector gives this room back once, not
  // twice.
  units.push_back(std::move(units[1]));  // moved, still held once
  EXPECT_EQ(budget.held(), 3u);
  EXPECT_EQ(budget.peak(), 5u);
  units.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// The parent's count belongs to threads a forked child does not have, and
// the child's limit may be its own.
TEST(FdBudget, AForkedChildTakesItsBudgetFromItsOwnLimit) {
  // The parent's budget is made and one unit held before the fork, so a child that went on using
  // it would report 1 held.
  FdBudget& parent = FdBudget::shared();
  BudgetUnit unit = BudgetUnit::take(parent);
  ASSERT_TRUE(unit);
  const auto outcome = testing::run_in_child([] {
    // The limit has to be lowered before shared() is first called in the child, which reads it
    // then: half of 64 is 32.
    if (std::string why = testing::limit_open_files(64); !why.empty()) return why;
    const FdBudget& child = FdBudget::shared();
    return fmt::format("limit {}, held {}", child.limit(), child.held());
  });
  unit.reset();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, "limit 32, held 0");
}

}  // namespace
}  // namespace brumlet
