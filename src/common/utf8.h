// Reading UTF-8 text one character at a time, tolerating invalid bytes, and how wide it shows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnix {

struct Utf8Character {
  char32_t code_point = 0;  // U+FFFD for a byte that starts no valid sequence
  size_t length = 1;        // bytes taken, 1 to 4
};

// The character that starts at `position` (< text.size()). A byte that does not begin a complete,
// shortest-form sequence is taken alone, so every byte of any input is consumed exactly once.
Utf8Character DecodeUtf8(std::string_view text, size_t position);

inline size_t Utf8SequenceLength(std::string_view text, size_t position) {
  return DecodeUtf8(text, position).length;
}

// Columns a terminal gives the character: 0 for control characters, combining marks, joiners
// and variation selectors; 2 for East Asian wide and full-width characters and emoji shown as
// pictures; 1 otherwise (an invalid byte shows as one replacement character).
size_t CharacterWidth(char32_t code_point);

// Columns the text takes on a terminal: the sum of its characters' widths.
size_t DisplayWidth(std::string_view text);

// A path as UTF-8 text, on every system (path::string() gives the ANSI code page on Windows,
// which cannot hold every name).
inline std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The text followed by blanks up to `width` columns; unchanged when it is that wide already.
std::string PadToWidth(std::string_view text, size_t width);

// The first `count` characters of the text (all of it when it has fewer), never cutting one
// apart.
std::string_view FirstCharacters(std::string_view text, size_t count);
// The last `count` characters of the text, likewise.
std::string_view LastCharacters(std::string_view text, size_t count);
// How many characters the text has; an invalid byte counts as one.
size_t CharacterCount(std::string_view text);

// Whether the character is Unicode white space: the ASCII blanks and controls tab to carriage
// return, and the others a copy from a web page brings along (no-break space, the wide spaces,
// line and paragraph separators, the ideographic space).
bool IsWhiteSpace(char32_t code_point);

// The text without leading and trailing white space in the sense of IsWhiteSpace.
std::string_view TrimWhiteSpace(std::string_view text);

}  // namespace tarnix
