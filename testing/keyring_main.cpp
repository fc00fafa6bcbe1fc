#include <gmock/gmock.h>

#include "src/auth/secret_store.h"
#include "testing/keyring.h"

namespace brumlet::testing {
namespace {

Result<void>& joined() {
  static auto* result = new Result<void>(fail("the test main has not run"));
  return *result;
}

}  // namespace

const Result<void>& own_session_keyring() {
  return joined();
}

}  // namespace brumlet::testing

int main(int argc, char** argv) {
  // First, on the only thread there is yet.
  brumlet::testing::joined() = brumlet::join_fresh_session_keyring();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
