/*
 * Checks and repairs UTF-8, lower-cases text and finds Unicode white space. Validation and repair
 * step through the bytes with the same decoder, so they agree on what is invalid, and lower-casing
 * repairs text that is not ASCII before ICU sees it. The white space functions decode with ICU's
 * macros instead and count invalid bytes as ordinary text. The views they return point into the
 * caller's bytes, which must outlive them.
 */
#include "kit/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace brumlet {

bool contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}
namespace {

// Length of the valid sequence starting at s[i], or the length of the
// maximal invalid prefix (at least 1) with *valid set to false.
size_t utf8_sequence(std::string_view s, size_t i, bool* valid) {
  const auto b = static_cast<uint8_t>(s[i]);
  *valid = true;
  if (b < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte only; later ones may be anything from 80 to BF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    // A lower second byte after E0 would be overlong, a higher one after ED a surrogate.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    // Likewise F0 rules out overlong forms, and F4 anything above U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *valid = false;
    return 1;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      *valid = false;
      return k;
    }
    const auto c = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      *valid = false;
      // The byte that did not fit is left for the next call: E2 82 7A gives 2, and the z survives.
      return k;
    }
  }
  return need;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    bool valid;
    const size_t n = utf8_sequence(bytes, i, &valid);
    if (valid) {
      out.append(bytes.substr(i, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += n;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    bool valid;
    i += utf8_sequence(bytes, i, &valid);
    if (!valid) return false;
  }
  return true;
}

std::string lower_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      // Plain arithmetic rather than tolower, which would follow the process locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = lossy_text(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // May change the length: U+0130 becomes i and a combining dot.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // Stops at begin, so it never steps back into what was trimmed in front.
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::vector<std::string_view> white_space_words(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::vector<std::string_view> words;
  int32_t word_start = -1;
  int32_t i = 0;
  while (i < length) {
    // U8_NEXT moves i past the character, but a word ends where the white space starts.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start >= 0) {
      words.push_back(
          text.substr(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start)));
      word_start = -1;
    } else if (!space && word_start < 0) {
      word_start = at;
    }
  }
  // A word that reaches the end of the text has no white space to close it.
  if (word_start >= 0) words.push_back(text.substr(static_cast<size_t>(word_start)));
  return words;
}

size_t white_space_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto next = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(s, next, length, c);
  // A pos inside a character lands on a trail byte, which decodes as invalid and gives 0.
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<size_t>(next) - pos;
}

}  // namespace brumlet
