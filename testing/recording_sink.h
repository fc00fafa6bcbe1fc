// An event sink that keeps every event, in order, for a test to inspect.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/progress.h"

namespace brumlet::testing {

class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    ordered_json payload;
  };

  bool emit(std::string_view name, const ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    return accept_;
  }

  // Makes every later emission report failure (the job must not care).
  void refuse() { accept_ = false; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool accept_ = true;
};

// The events, one line each: the name, then the payload.
inline std::string dump_events(const RecordingSink& sink) {
  std::string out;
  for (const auto& e : sink.events())
    out += e.name + " " + e.payload.dump() + "\n";
  return out;
}

}  // namespace brumlet::testing
