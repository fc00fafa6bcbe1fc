#include "kit/text.h"

#include <clocale>

#include <gtest/gtest.h>

namespace brumlet {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

const std::string R = "\xEF\xBF\xBD";

TEST(LossyText, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const LossyCase cases[] = {
      LossyCase{"plain", "plain"}, LossyCase{"caf\xC3\xA9", "caf\xC3\xA9"},
      LossyCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, LossyCase{"a\xFFz", "a" + R + "z"},
      // a truncated 3-byte sequence is one maximal subpart
      LossyCase{"a\xE2\x82z", "a" + R + "z"},
      // overlong and surrogate lead-ins break at the first byte
      LossyCase{"\xC0\xAF", R + R}, LossyCase{"\xED\xA0\x80", R + R + R},
      LossyCase{"\xF4\x90\x80\x80", R + R + R + R}, LossyCase{"\xF0\x9F\x98", R},
      LossyCase{"\x80\x80", R + R}, LossyCase{std::string("a\0b", 3), std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_text(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(LowerFull, IsTheSameUnderATurkishLocale) {
  const std::string before = lower_full("ISO \xC4\xB0stanbul DATEI.PART \xC3\x84");
  // dotted capital I lower-cases to i + combining dot in the root locale
  EXPECT_EQ(before, "iso i\xCC\x87stanbul datei.part \xC3\xA4");
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "tr_TR.UTF-8 locale missing";
  EXPECT_EQ(lower_full("ISO \xC4\xB0stanbul DATEI.PART \xC3\x84"), before);
  ASSERT_NE(std::setlocale(LC_ALL, "en_US.UTF-8"), nullptr) << "en_US.UTF-8 locale missing";
  EXPECT_EQ(lower_full("ISO \xC4\xB0stanbul DATEI.PART \xC3\x84"), before);
  std::setlocale(LC_ALL, "C");
}

TEST(LowerFull, FullMappingsAndInvalidBytes) {
  EXPECT_EQ(lower_full("MOVIE.MKV.PART"), "movie.mkv.part");
  EXPECT_EQ(lower_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ
  EXPECT_EQ(lower_full("A\xFF"), "a" + R);
}

TEST(TrimWhiteSpace, UsesTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space("  Name \t\r\n"), "Name");
  // NEL, no-break space and ideographic space are White_Space
  EXPECT_EQ(trim_white_space("\xC2\x85\xC2\xA0x y\xE3\x80\x80"), "x y");
  // zero-width space is not
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(WhiteSpaceWords, SplitsAtRunsOfTheUnicodeProperty) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(white_space_words("  npm\t install\xC2\x85x "), (Words{"npm", "install", "x"}));
  // zero-width space and invalid bytes belong to the word
  EXPECT_EQ(white_space_words("a\xE2\x80\x8B"
                              "b\xFF c"),
            (Words{"a\xE2\x80\x8B"
                   "b\xFF",
                   "c"}));
  EXPECT_TRUE(white_space_words(" \t\xE3\x80\x80").empty());
}

TEST(WhiteSpaceAt, GivesTheLengthOfTheCharacter) {
  const std::string text = "a \xC2\x85\xE3\x80\x80\xE2\x80\x8B\xFF";
  EXPECT_EQ(white_space_at(text, 0), 0u);   // a
  EXPECT_EQ(white_space_at(text, 1), 1u);   // blank
  EXPECT_EQ(white_space_at(text, 2), 2u);   // NEL
  EXPECT_EQ(white_space_at(text, 4), 3u);   // ideographic space
  EXPECT_EQ(white_space_at(text, 7), 0u);   // zero-width space is not
  EXPECT_EQ(white_space_at(text, 10), 0u);  // invalid byte
  EXPECT_EQ(white_space_at(text, 11), 0u);  // past the end
}

}  // namespace
}  // namespace brumlet
