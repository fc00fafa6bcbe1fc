#include "kit/progress.h"

namespace brumlet {

const SteadyClock& SteadyClock::instance() {
  static const SteadyClock* clock = new SteadyClock();  // never destroyed
  return *clock;
}

}  // namespace brumlet
