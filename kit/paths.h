// Path helpers. Paths are byte strings; comparison is by component so that
// "/a/b" sorts before "/a-b". Where the user's folders are is kit/places.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brumlet {

// The value of an environment variable, or none when unset.
std::optional<std::string> env_value(const char* name);

#if BRUMLET_TEST_HOOKS
// A test build's BRUMLET_TEST_* variable, read at every use: null when
// unset. Only test builds have it, so a release build reads none.
const char* test_env(const char* name);
#endif

// "a" + "/" + "b", without doubling a slash already at the end of `base`.
std::string join_path(std::string_view base, std::string_view name);

// Non-empty components, in order ("." kept only as the first component).
std::vector<std::string_view> path_components(std::string_view path);

// Component-wise order: negative, zero or positive. Absolute paths sort
// before relative ones.
int compare_paths(std::string_view a, std::string_view b);
inline bool path_less(std::string_view a, std::string_view b) {
  return compare_paths(a, b) < 0;
}
bool paths_equal(std::string_view a, std::string_view b);

// True when `root`'s components are a prefix of `path`'s (equal paths too).
bool path_starts_with(std::string_view path, std::string_view root);

// The last component, or the path itself when it has none.
std::string_view file_name(std::string_view path);

}  // namespace brumlet
