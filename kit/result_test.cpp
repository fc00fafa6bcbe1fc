#include "kit/result.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brumlet {
namespace {

Result<std::unique_ptr<int>> make(bool ok, int value) {
  if (!ok) return fail("no value");
  return std::make_unique<int>(value);
}

// Two tries in a row: the second runs only when the first passed, and each
// value arrives moved, so move-only values pass through.
Result<int> sum(bool first_ok, bool second_ok, std::vector<std::string>& calls) {
  calls.push_back("first");
  BRUMLET_TRY(auto first, make(first_ok, 1));
  calls.push_back("second");
  BRUMLET_TRY(const std::unique_ptr<int> second, make(second_ok, 2));
  return *first + *second;
}

TEST(Try, PassesValuesOnAndReturnsTheFirstError) {
  const struct {
    bool first_ok, second_ok;
    Result<int> expected;
    std::vector<std::string> calls;
  } cases[] = {
      {true, true, 3, {"first", "second"}},
      {false, true, fail("no value"), {"first"}},
      {true, false, fail("no value"), {"first", "second"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    const Result<int> got = sum(c.first_ok, c.second_ok, calls);
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.first_ok << c.second_ok;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// The target may be a variable declared earlier, and the expression is
// evaluated once.
Result<void> assign(int& into, int& evaluated) {
  BRUMLET_TRY(into, ([&]() -> Result<int> {
                ++evaluated;
                return 7;
              }()));
  return {};
}

TEST(Try, AssignsToAnExistingVariableEvaluatingOnce) {
  int into = 0;
  int evaluated = 0;
  ASSERT_TRUE(assign(into, evaluated).ok());
  EXPECT_EQ(into, 7);
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
}  // namespace brumlet
