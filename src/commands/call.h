// A page call as the shell hands it over: the command's name, its arguments
// as raw JSON text (or a raw byte body), and the responder that answers it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <variant>

#include "kit/json.h"

namespace brumlet {

struct Answer {
  bool ok = false;
  std::string body;  // ok: the value as compact JSON; otherwise the error text
};

// Answers a call exactly once, from any thread. One that goes away without
// having answered answers "command ended without a reply", so a dropped task
// never leaves the page waiting.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept
      : deliver_(std::move(other.deliver_)), done_(other.done_.exchange(true)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void ok(const ordered_json& value);
  void error(std::string_view text);
  bool answered() const { return done_.load(); }

 private:
  void send(Answer answer);

  Deliver deliver_;
  std::atomic<bool> done_{false};
};

struct RawBody {
  std::string bytes;
};

struct PageCall {
  std::string command;
  std::variant<std::string, RawBody> args;  // JSON text; empty text means no arguments
  Responder responder;
};

}  // namespace brumlet
