// Permission cases must run without root, since root passes every check.
// run_unprivileged forks; the child drops to uid/gid 65534 (when it is root),
// runs the body and sends its text back. Nothing is exec'd.
#pragma once

#include <functional>
#include <string>

#include "kit/result.h"

namespace brumlet::testing {

inline constexpr unsigned kUnprivilegedId = 65534;

enum class Identity {
  Nobody,           // uid/gid 65534
  NoPasswordEntry,  // a uid the password database does not know: no home folder
};

// The body's text, or why the case could not run (never a silent skip).
Result<std::string> run_unprivileged(const std::function<std::string()>& body,
                                     Identity who = Identity::Nobody);

}  // namespace brumlet::testing
