/*
 * Checks that the body runs without root, where file modes count, and that an exception in the
 * child reaches the parent as an error.
 */
#include "testing/unprivileged.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_tree.h"

namespace brumlet::testing {
namespace {

TEST(RunUnprivileged, ChildRunsWithoutRootAndCannotReadAPrivateFile) {
  TempTree tree{{"secret", Content{"x"}}};
  // Mode 0000 refuses even the owner, so the case also holds when the tests run as an ordinary
  // user and the child keeps that uid.
  tree.chmod("secret", 0000);
  auto answer = run_unprivileged([&] {
    const int fd = ::open(tree.path("secret").c_str(), O_RDONLY);
    if (fd >= 0) ::close(fd);
    return std::to_string(geteuid() != 0) + (fd < 0 ? " refused" : " opened");
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "1 refused");
}

TEST(RunUnprivileged, ExceptionInTheChildIsAnError) {
  auto answer = run_unprivileged([]() -> std::string { throw std::runtime_error("boom"); });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "exception: boom");
}

}  // namespace
}  // namespace brumlet::testing
