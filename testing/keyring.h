// Test binaries whose cases reach a kernel keyring are built with
// keyring_main.cpp (brumlet_add_test ... KEYRING): their process joins a
// session keyring of its own before any thread starts. A keyring is joined
// per thread and a thread keeps the one it was started with, so a case that
// joined on its own would still store from the run time's and the HTTP
// engine's threads, started by earlier cases, into the launcher's keyring.
#pragma once

#include "kit/result.h"

namespace brumlet::testing {

// How the join at start went: a case that uses the keyring asserts it.
const Result<void>& own_session_keyring();

}  // namespace brumlet::testing
