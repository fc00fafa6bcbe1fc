// The engine's one error type and its texts. Errno is kept as a number until
// the text is rendered, so tests can compare causes, not sentences.
#pragma once

#include <string>

#include "kit/result.h"

namespace brumlet {

struct EngineError {
  enum class Kind { Cancelled, Io, OutsideScope };

  Kind kind = Kind::Cancelled;
  int os_error = 0;    // Io: the errno, 0 when the error carries only a message
  std::string detail;  // Io without errno: the message; OutsideScope: the path

  static EngineError cancelled() { return {Kind::Cancelled, 0, {}}; }
  static EngineError io(int err) { return {Kind::Io, err, {}}; }
  static EngineError io_message(std::string message) { return {Kind::Io, 0, std::move(message)}; }
  static EngineError outside_scope(std::string path) {
    return {Kind::OutsideScope, 0, std::move(path)};
  }

  bool operator==(const EngineError&) const = default;
};

template <class T>
using EngineResult = Result<T, EngineError>;

// The system's description of an errno, as the C locale words it, whatever
// locale the process runs in.
std::string os_error_description(int err);

// "io error: Permission denied (os error 13)" and the other two texts.
std::string engine_error_display(const EngineError& error);

}  // namespace brumlet
