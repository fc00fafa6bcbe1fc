// The window-free part of start-up: the shared state, the analytics switch
// and the analytics client id. The shell adds the tray and the scheduler.
#pragma once

#include <string>

#include "kit/result.h"

namespace brumlet {

class Host;

// 16 bytes from the system's random source as 32 lower-case hex digits.
Result<std::string> draw_client_id();

// Makes AppState with the shared HTTPS client, sends "app_started" and
// registers the state with the host (a state already there stays). Fails
// only when the random source cannot deliver, which ends the program. In
// test builds BRUMLET_TEST_SECRET_STORE=session first gives the process a
// fresh session keyring.
Result<void> setup_core(Host& host);

}  // namespace brumlet
