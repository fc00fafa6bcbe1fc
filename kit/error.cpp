/*
 * Renders an EngineError as one line of text, chosen by its kind. An Io error with an errno gets
 * the system's wording through a private C locale, and one without falls back to its stored
 * message.
 */
#include "kit/error.h"

#include <locale.h>
#include <string.h>

#include <fmt/format.h>

namespace brumlet {

std::string os_error_description(int err) {
  // Built once and never freed: other threads may render errors at exit.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // Without a locale the number alone is given, as in "Unknown error 13".
  if (c_locale == static_cast<locale_t>(nullptr)) return fmt::format("Unknown error {}", err);
  return strerror_l(err, c_locale);
}

std::string engine_error_display(const EngineError& error) {
  switch (error.kind) {
    case EngineError::Kind::Cancelled:
      return "operation cancelled";
    case EngineError::Kind::Io:
      if (error.os_error != 0) {
        return fmt::format("io error: {} (os error {})", os_error_description(error.os_error),
                           error.os_error);
      }
      return fmt::format("io error: {}", error.detail);
    case EngineError::Kind::OutsideScope:
      return fmt::format("path outside allowed scope: {}", error.detail);
  }
  // Reached only if `kind` holds none of the three enumerators.
  return "io error: unknown";
}

}  // namespace brumlet
