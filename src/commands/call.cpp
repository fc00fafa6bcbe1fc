#include "src/commands/call.h"

#include "kit/text.h"

namespace brumlet {

Responder::~Responder() {
  if (!done_.load()) send({false, "command ended without a reply"});
}

void Responder::ok(const ordered_json& value) {
  // Texts are made lossy where they are built; replace is the last guard.
  send({true, value.dump(-1, ' ', false, ordered_json::error_handler_t::replace)});
}

void Responder::error(std::string_view text) {
  send({false, lossy_text(text)});
}

void Responder::send(Answer answer) {
  if (done_.exchange(true)) return;
  if (deliver_) deliver_(std::move(answer));
}

}  // namespace brumlet
