// Tests of UTF-8 decoding, display widths and cutting text at character boundaries.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnix {
namespace {

TEST(Utf8, DecodesEachSequenceAndStepsOverInvalidBytesOneAtATime) {
  struct Case {
    std::string text;
    char32_t code_point;
    size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},             // é
      {"\xE2\x94\x80", 0x2500, 3},       // ─
      {"\xF0\x9F\x93\x8B", 0x1F4CB, 4},  // 📋
      {"\xC3", 0xFFFD, 1},               // cut short
      {"\xC0\xAF", 0xFFFD, 1},           // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},       // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},   // beyond U+10FFFF
      {"\xE2\x28\xA1", 0xFFFD, 1},       // bad continuation
      {"\x80", 0xFFFD, 1},               // continuation byte alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Utf8Character got = DecodeUtf8(c.text, 0);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
  }
}

TEST(Utf8, DisplayWidthCountsColumnsNotBytes) {
  struct Case {
    std::string text;
    size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"PENDING", 7},
      {"caf\xC3\xA9", 4},               // café, precomposed
      {"cafe\xCC\x81", 4},              // café, e and a combining accent
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},  // 日本
      {"\xEF\xBC\xA1", 2},              // full-width A
      {"\xE2\x9C\x85 ok", 5},           // ✅ ok
      {"\xE2\x9A\xA0\xEF\xB8\x8F", 1},  // ⚠️: a narrow sign, the selector takes nothing
      {"\xF0\x9F\x93\x8B", 2},          // 📋
      {"a\xE2\x80\x8B"
       "b",
       2},                              // zero-width space
      {"\x1b", 0},                      // control character
      {"\xFF", 1},                      // invalid byte: one replacement character
      {"\xE2\x94\x80\xE2\x94\x80", 2},  // ──
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
}

TEST(Utf8, PadToWidthFillsByColumns) {
  EXPECT_EQ(PadToWidth("ab", 5), "ab   ");
  EXPECT_EQ(PadToWidth("\xE6\x97\xA5", 5), "\xE6\x97\xA5   ");
  EXPECT_EQ(PadToWidth("caf\xC3\xA9", 6), "caf\xC3\xA9  ");
  EXPECT_EQ(PadToWidth("toolong", 3), "toolong");
}

TEST(Utf8, FirstAndLastCharactersNeverCutACharacterApart) {
  const std::string text =
      "\xC3\xA9"
      "abc\xE6\x97\xA5";  // é a b c 日
  EXPECT_EQ(FirstCharacters(text, 2),
            "\xC3\xA9"
            "a");
  EXPECT_EQ(LastCharacters(text, 2), "c\xE6\x97\xA5");
  EXPECT_EQ(FirstCharacters(text, 9), text);
  EXPECT_EQ(LastCharacters(text, 9), text);
  EXPECT_EQ(FirstCharacters(text, 0), "");
  EXPECT_EQ(LastCharacters(text, 0), "");
  EXPECT_EQ(CharacterCount(text), 5u);
  EXPECT_EQ(CharacterCount("\xFF\xFE"), 2u);
}

TEST(Utf8, TrimWhiteSpaceTakesEveryUnicodeBlankFromBothEnds) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {" \t\r\nab cd\v\f ", "ab cd"},
      {"\u00a0AB12CD34\u00a0", "AB12CD34"},  // no-break space
      {"\u3000ab\u2003\u2028", "ab"},        // ideographic, em, line separator
      {"\u0085x\u202f\u205f\u1680", "x"},    // next line, narrow, medium, ogham
      {"a\u00a0b", "a\u00a0b"},              // inside stays
      {"\u200bab", "\u200bab"},              // a zero-width space is no white space
      {"\xC2", "\xC2"},                      // an invalid byte is kept
      {"\u00a0 \u3000", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimWhiteSpace(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarnix
