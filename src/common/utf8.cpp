// UTF-8 decoding with one-byte steps over invalid input, and display widths.
#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tarnix {
namespace {

// Stands in for every byte that starts no valid sequence, and is returned with length 1 so that
// decoding resumes at the very next byte.
constexpr char32_t kReplacement = 0xFFFD;

bool InRange(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

struct Range {
  char32_t first, last;
};

// Needs the ranges sorted by `first` and not overlapping. upper_bound finds the first range
// starting after the code point, so only the range just before it can hold the point. For U+0301
// in kZeroWidth that is {0x0300, 0x036F}, and 0x301 <= 0x36F gives true. A code point below the
// first range makes `found == begin`, which gives false.
bool InRanges(char32_t code_point, const Range* begin, const Range* end) {
  const Range* found =
      std::upper_bound(begin, end, code_point,
                       [](char32_t value, const Range& range) { return value < range.first; });
  return found != begin && code_point <= std::prev(found)->last;
}

// Characters that take no column of their own: combining marks, zero-width spaces and joiners,
// variation selectors, tags.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x0900, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0x302A, 0x302D},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and emoji that terminals draw as pictures.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF},
    {0x1AFF0, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335},
    {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F3FA}, {0x1F400, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// The byte offset where each character begins, and the text's size at the end.
std::vector<size_t> CharacterStarts(std::string_view text) {
  // Ends with text.size() as a sentinel, so size() - 1 is the character count; empty text gives
  // {0}, which is zero characters.
  std::vector<size_t> starts;
  for (size_t position = 0; position < text.size();
       position += Utf8SequenceLength(text, position)) {
    starts.push_back(position);
  }
  starts.push_back(text.size());
  return starts;
}

}  // namespace

Utf8Character DecodeUtf8(std::string_view text, size_t position) {
  // Reads without bounds checks; bytes past the first are read only after `available` is checked
  // against `length`.
  auto byte = [&](size_t offset) { return static_cast<uint8_t>(text[position + offset]); };
  const uint8_t lead = byte(0);
  const size_t available = text.size() - position;
  // ASCII is its own code point, one byte long.
  if (lead < 0x80) return {lead, 1};

  // The allowed range of the second byte excludes overlong forms, surrogates and code points
  // beyond U+10FFFF; later bytes are plain continuation bytes.
  size_t length = 0;
  // The defaults accept any continuation byte; the standard limits below tighten them for
  // particular lead bytes.
  uint8_t second_low = 0x80, second_high = 0xBF;
  char32_t code_point = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. They fall
  // through to the replacement branch, as do continuation bytes and 0xF5 to 0xFF.
  if (InRange(lead, 0xC2, 0xDF)) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    length = 3;
    code_point = lead & 0x0F;
    // E0 with a second byte below A0 would be an overlong three-byte form. ED with a second byte
    // above 9F would encode a surrogate, U+D800 to U+DFFF.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (InRange(lead, 0xF0, 0xF4)) {
    length = 4;
    code_point = lead & 0x07;
    // F0 below 90 would be overlong, and F4 above 8F would go past U+10FFFF.
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // A cut-short or wrong second byte rejects only the lead byte. The bytes after it are decoded
  // again on their own.
  if (available < length || !InRange(byte(1), second_low, second_high)) return {kReplacement, 1};
  // Each step shifts in six payload bits. For C3 A9: 0x03 << 6 | 0x29 = 0xE9.
  for (size_t i = 1; i < length; ++i) {
    // The second byte was checked against its tighter range before the loop, so only the third and
    // fourth bytes are checked here.
    if (i > 1 && !InRange(byte(i), 0x80, 0xBF)) return {kReplacement, 1};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, length};
}

size_t CharacterWidth(char32_t code_point) {
  // C0 controls, DEL and the C1 controls take no column.
  if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) return 0;
  // Zero width is tested first; a code point found in neither table, U+FFFD included, counts as
  // one column.
  if (InRanges(code_point, std::begin(kZeroWidth), std::end(kZeroWidth))) return 0;
  if (InRanges(code_point, std::begin(kDoubleWidth), std::end(kDoubleWidth))) return 2;
  return 1;
}

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  // DecodeUtf8 always returns a length of at least 1, so the loop advances on any input, invalid
  // bytes included.
  for (size_t position = 0; position < text.size();) {
    const Utf8Character c = DecodeUtf8(text, position);
    width += CharacterWidth(c.code_point);
    position += c.length;
  }
  return width;
}

// Pads by columns, not bytes, and never shortens. For example, "日" is two columns, so padding to 5
// appends three blanks.
std::string PadToWidth(std::string_view text, size_t width) {
  std::string padded(text);
  const size_t current = DisplayWidth(text);
  if (current < width) padded.append(width - current, ' ');
  return padded;
}

std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t position = 0;
  // Stops at the text's end, so a count larger than the number of characters returns the whole
  // text; a count of 0 returns the empty prefix.
  for (size_t taken = 0; taken < count && position < text.size(); ++taken) {
    position += Utf8SequenceLength(text, position);
  }
  return text.substr(0, position);
}

std::string_view LastCharacters(std::string_view text, size_t count) {
  // Needs every boundary, because a character's start cannot be found by walking backwards through
  // invalid bytes.
  const std::vector<size_t> starts = CharacterStarts(text);
  const size_t characters = starts.size() - 1;
  if (count >= characters) return text;
  // For "éabc日" the starts are {0,2,3,4,5,8}, so characters is 5. A count of 2 takes starts[3] =
  // 4, which gives "c日".
  return text.substr(starts[characters - count]);
}

size_t CharacterCount(std::string_view text) { return CharacterStarts(text).size() - 1; }

bool IsWhiteSpace(char32_t c) {
  // U+200B, the zero-width space, is deliberately outside the 0x2000 to 0x200A range.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  // Invalid bytes decode to U+FFFD, which is not white space, so they end the trim and are kept.
  while (begin < text.size()) {
    const Utf8Character c = DecodeUtf8(text, begin);
    if (!IsWhiteSpace(c.code_point)) break;
    begin += c.length;
  }
  size_t end = begin;  // one past the last character that is not white space
  // Scans forward from `begin` and moves `end` past each non-blank character. Trailing blanks are
  // never taken in, and all-blank text leaves `end == begin`, which gives an empty result.
  for (size_t position = begin; position < text.size();) {
    const Utf8Character c = DecodeUtf8(text, position);
    position += c.length;
    if (!IsWhiteSpace(c.code_point)) end = position;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tarnix
