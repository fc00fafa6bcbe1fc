// A shell script that stands in for a program looked up on PATH (ps,
// xdg-open): its folder goes first on PATH for as long as the object lives.
#pragma once

#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace brumlet::testing {

class FakeProgram {
 public:
  // `script` is the body after "#!/bin/sh".
  FakeProgram(const std::string& name, const std::string& script) {
    folder_.add({name, Content{"#!/bin/sh\n" + script + "\n"}});
    folder_.chmod(name, 0755);
    const char* old = std::getenv("PATH");
    env_.set("PATH", folder_.root() + ":" + (old ? old : "/usr/bin:/bin"));
  }

 private:
  TempTree folder_;
  ScopedEnv env_;
};

}  // namespace brumlet::testing
