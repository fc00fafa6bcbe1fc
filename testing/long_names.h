// Names near the 255-byte limit for a linked file's target, where a save's
// marked sibling cannot carry the whole name and cuts it: ASCII, UTF-8 whose
// cut falls inside a character, and names that are not UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brumlet::testing {

inline std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Four bytes in UTF-8.
inline constexpr std::string_view kFourByteChar = "\xF0\x9F\x98\x80";

struct LongTarget {
  std::string label;
  std::string name;  // the file's name, in the folder "dots"
  std::string hop;   // when not empty: a link of that name in "dots" leads to it
};

inline std::vector<LongTarget> long_targets() {
  return {
      {"231 ASCII bytes: the whole name fits", std::string(231, 'a'), ""},
      {"232 ASCII bytes", std::string(232, 'a'), ""},
      {"240 ASCII bytes", std::string(240, 'a'), ""},
      {"247 ASCII bytes", std::string(247, 'a'), ""},
      {"248 ASCII bytes", std::string(248, 'a'), ""},
      {"255 ASCII bytes", std::string(255, 'b'), ""},
      {"240 bytes of UTF-8", "ab" + repeated(kFourByteChar, 59) + "cd", ""},
      {"255 bytes of UTF-8", "x" + repeated(kFourByteChar, 63) + "yz", ""},
      {"240 bytes, not UTF-8", std::string(1, '\xFF') + "ab" + repeated(kFourByteChar, 59) + "c",
       ""},
      {"255 bytes, not UTF-8", "\xFFx" + repeated(kFourByteChar, 63) + "y", ""},
      {"two links with long names", std::string(250, 't'), std::string(250, 'h')},
  };
}

}  // namespace brumlet::testing
