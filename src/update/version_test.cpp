/*
 * Checks the order compare_versions gives to parsed texts, and the texts parse_version must
 * refuse.
 */
#include "src/update/version.h"

#include <gtest/gtest.h>

namespace brumlet {
namespace {

// Only the sign of a comparison is specified, so results are reduced to -1, 0 or 1 before they are
// checked.
int sign_of(int c) {
  return (c > 0) - (c < 0);
}

TEST(Version, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numeric identifiers count as numbers: beta.2 is lower than beta.11, though as text it would
  // sort after it.
  const Case cases[] = {
      {"0.1.27", "0.1.27", 0},
      {"0.1.28", "0.1.27", 1},
      {"0.2.0", "0.1.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.1.10", "0.1.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sign_of(compare_versions(*a, *b)), c.order);
    // Swapping the arguments must flip the sign, and an equal pair must stay 0.
    EXPECT_EQ(sign_of(compare_versions(*b, *a)), -c.order);
  }
}

// The last number is one above the largest uint64_t, so it must be refused, not wrapped; the table
// above accepts the largest itself.
TEST(Version, RefusesWhatIsNotSemantic) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01",
                           "1.2.3+", "1.2.3-a..b", " 1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
}

}  // namespace
}  // namespace brumlet
