/*
 * Splits path texts into components and builds ordering, equality, the prefix test and the last
 * name on that one splitter, so doubled slashes and a trailing slash make no difference to them.
 * The components don't say whether a path was absolute, so the comparisons look at the first byte
 * separately. The work is on text alone: ".." stays an ordinary component and links are not
 * followed.
 */
#include "kit/paths.h"

#include <cstdlib>

namespace brumlet {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

#if BRUMLET_TEST_HOOKS
const char* test_env(const char* name) {
  return std::getenv(name);
}
#endif

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty base gets the slash too: "" and "b" give "/b".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The parts are views into `path`, so its bytes must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/')
      ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/')
      ++i;
    if (i > start) {
      std::string_view part = path.substr(start, i - start);
      if (part != "." || parts.empty()) parts.push_back(part);
    }
  }
  // The loop keeps a leading "."; after a slash it means nothing: "/./a" ends as "a", while "./a"
  // keeps both parts.
  if (parts.size() > 1 && parts.front() == "." && !path.empty() && path[0] == '/') {
    parts.erase(parts.begin());
  }
  return parts;
}

int compare_paths(std::string_view a, std::string_view b) {
  const bool a_abs = !a.empty() && a[0] == '/';
  const bool b_abs = !b.empty() && b[0] == '/';
  if (a_abs != b_abs) return a_abs ? -1 : 1;
  const auto pa = path_components(a);
  const auto pb = path_components(b);
  const size_t n = pa.size() < pb.size() ? pa.size() : pb.size();
  for (size_t i = 0; i < n; ++i) {
    if (const int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (pa.size() == pb.size()) return 0;
  // All shared components are equal: a folder sorts before what is in it.
  return pa.size() < pb.size() ? -1 : 1;
}

bool paths_equal(std::string_view a, std::string_view b) {
  return compare_paths(a, b) == 0;
}

bool path_starts_with(std::string_view path, std::string_view root) {
  const bool p_abs = !path.empty() && path[0] == '/';
  const bool r_abs = !root.empty() && root[0] == '/';
  if (p_abs != r_abs) return false;
  const auto pp = path_components(path);
  const auto pr = path_components(root);
  if (pr.size() > pp.size()) return false;
  for (size_t i = 0; i < pr.size(); ++i) {
    if (pp[i] != pr[i]) return false;
  }
  return true;
}

std::string_view file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return path;
  return parts.back();
}

}  // namespace brumlet
