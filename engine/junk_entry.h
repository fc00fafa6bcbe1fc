// One listed item of a scan: a junk category's entry, and also what an
// installed application leaves behind.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace brumlet {

struct JunkEntry {
  std::string path;  // lossy text
  std::string name;  // lossy text, or a developer cache's label
  uint64_t bytes = 0;
  uint64_t files = 0;
  bool is_dir = false;

  bool operator==(const JunkEntry&) const = default;
};

inline nlohmann::ordered_json to_json(const JunkEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["name"] = e.name;
  j["bytes"] = e.bytes;
  j["files"] = e.files;
  j["isDir"] = e.is_dir;
  return j;
}

}  // namespace brumlet
