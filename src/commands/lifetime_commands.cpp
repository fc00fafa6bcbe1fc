#include <mutex>

#include "src/commands/bodies.h"
#include "src/lifetime.h"

namespace brumlet {

void lifetime_stats(Command& command) {
  Lifetime totals;
  {
    std::lock_guard lock(lifetime_lock());
    totals = load_lifetime();
  }
  command.responder.ok(to_json(totals));
}

}  // namespace brumlet
