// lifetime_stats runs on the main route: a rebuilt file is written there,
// under the lock, and flushed by a task, so the window never waits for the
// disk.
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "src/commands/bodies.h"
#include "src/lifetime.h"

namespace brumlet {

void lifetime_stats(Command& command) {
  Lifetime totals;
  bool saved = false;
  {
    std::lock_guard lock(lifetime_lock());
    totals = load_lifetime(&saved);
  }
  if (saved) {
    try {
      if (auto path = lifetime_path()) {
        command.host.runtime().spawn_task([path = std::move(*path)] { flush_lifetime(path); });
      }
    } catch (const std::system_error&) {
      // No thread to flush on: the file is in place, only not flushed yet.
    }
  }
  command.responder.ok(to_json(totals));
}

}  // namespace brumlet
