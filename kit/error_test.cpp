/*
 * Pins the exact wording of each kind of error, with and without an errno, and its independence
 * from the process locale.
 */
#include "kit/error.h"

#include <clocale>

#include <gtest/gtest.h>

namespace brumlet {
namespace {

TEST(EngineErrorDisplay, TheThreeTexts) {
  EXPECT_EQ(engine_error_display(EngineError::cancelled()), "operation cancelled");
  EXPECT_EQ(engine_error_display(EngineError::io(13)), "io error: Permission denied (os error 13)");
  EXPECT_EQ(engine_error_display(EngineError::io(2)),
            "io error: No such file or directory (os error 2)");
  EXPECT_EQ(engine_error_display(EngineError::io_message("bad header")), "io error: bad header");
  EXPECT_EQ(engine_error_display(EngineError::outside_scope("/etc/x")),
            "path outside allowed scope: /etc/x");
}

TEST(EngineErrorDisplay, IoTextIgnoresTheProcessLocale) {
  // A missing locale must fail the test: setlocale would change nothing and the check would prove
  // nothing.
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "tr_TR.UTF-8 locale missing";
  EXPECT_EQ(engine_error_display(EngineError::io(13)), "io error: Permission denied (os error 13)");
  // The locale belongs to the whole process, so it is put back for later tests.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace brumlet
