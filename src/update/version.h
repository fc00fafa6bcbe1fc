// Semantic versions (MAJOR.MINOR.PATCH, optional pre-release, optional build
// part) and their precedence, for telling whether a release is newer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace brumlet {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence
// than `b`. The build part never counts.
int compare_versions(const Version& a, const Version& b);

}  // namespace brumlet
