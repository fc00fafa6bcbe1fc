/*
 * Parses semantic versions and orders them. parse_version cuts the text from the right, first
 * build metadata, then the pre-release, and expects exactly three numbers in what remains.
 * compare_versions relies on the checks made there, above all on numbers having no leading zeros.
 */
#include "src/update/version.h"

#include <charconv>

namespace brumlet {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits, no leading zero, fits in 64 bits.
bool read_number(std::string_view s, uint64_t& out) {
  // "0" passes and "01" does not. A number too large for 64 bits, such as 18446744073709551616,
  // makes from_chars report an error.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and the callers' checks reject it. The
// views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const auto bad = [&] { return fail("not a semantic version: \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  // Metadata goes first because it may contain a dash: "1.0.0+a-b" has no pre-release. It is
  // checked, then dropped, so it plays no part in comparisons.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (const auto part : split(rest.substr(plus + 1), '.'))
      if (!identifier_chars(part)) return bad();
    rest = rest.substr(0, plus);
  }
  Version v;
  // Only the first dash separates; "1.0.0-a-b" has the single part "a-b".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return bad();
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return bad();
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
      !read_number(core[2], v.patch)) {
    return bad();
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  const auto three = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  // The first differing part decides: "alpha.2" is below "alpha.10", since one digit is fewer than
  // two.
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as text.
      if (int c = three(x.size(), y.size())) return c;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numbers rank below words
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared parts are equal, so the longer list ranks higher: "alpha" is below "alpha.1".
  return three(a.pre_release.size(), b.pre_release.size());
}

}  // namespace brumlet
