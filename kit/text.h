// Text helpers shared by every part of the engine. Paths are bytes; anything
// that becomes a record or an event is text, so it passes through lossy_text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brumlet {

// Whether `fragment` occurs in `text`, byte for byte.
bool contains(std::string_view text, std::string_view fragment);

// Valid UTF-8 unchanged; each maximal invalid subsequence becomes one U+FFFD.
std::string lossy_text(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing in the root locale: the same result under any
// process locale (a Turkish one included).
std::string lower_full(std::string_view text);

// Removes Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

// The maximal runs of characters that are not Unicode White_Space, in order.
std::vector<std::string_view> white_space_words(std::string_view text);

// The byte length of the White_Space character that starts at `pos`, or 0
// when the character there is not white space (or not valid UTF-8).
size_t white_space_at(std::string_view text, size_t pos);

}  // namespace brumlet
