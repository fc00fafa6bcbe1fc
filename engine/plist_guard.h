// A guard run before a binary property list reaches libplist.
#pragma once

#include <string_view>

namespace brumlet {

// libplist expands every shared reference of a binary list into a copy and
// recurses once per level: a file of a few hundred bytes can ask for
// gigabytes, and a deep chain overflows the stack. Object graphs that expand
// past anything a real entry holds, or that are malformed, are not parsed.
// True when the binary list's object graph is well formed, acyclic, at most
// 512 levels deep and at most 65,536 nodes once shared references are
// expanded.
bool binary_plist_is_tame(std::string_view data);

}  // namespace brumlet
