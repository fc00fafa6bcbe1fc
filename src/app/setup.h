// Start-up once the loop is ready: the shared state, the analytics switch
// and client id, then the tray, then the scheduler thread.
#pragma once

#include <functional>
#include <string>

#include "kit/result.h"

namespace brumlet {

class Host;

// 16 bytes from the system's random source as 32 lower-case hex digits.
Result<std::string> draw_client_id();

// In test builds BRUMLET_TEST_SECRET_STORE=session gives the process a
// fresh session keyring of its own. A keyring is joined per thread, and a
// thread keeps the one it was started with: main calls this before any
// thread starts. An error ends the program.
Result<void> join_test_keyring();

// Removes what saves killed part way left: the marked siblings of the data
// folder's own files, over an hour old, in the data folder and, for a file
// saved through a link, beside the link's final target.
void remove_stale_siblings();

// Tidies the data folder (remove_stale_siblings), makes AppState with the
// shared HTTPS client, sends "app_started" and registers the state with the
// host (a state already there stays). Fails only when the random source
// cannot deliver, which ends the program.
Result<void> setup_core(Host& host);

// setup_core, the tray through the host, then the scheduler thread, started
// once for the process. Main thread. An error ends the program.
Result<void> setup_app(Host& host);
// The same with the scheduler's start given (it may throw
// std::system_error when no thread can be had).
Result<void> setup_app(Host& host, const std::function<void(Host&)>& start_scheduler_thread);

}  // namespace brumlet
