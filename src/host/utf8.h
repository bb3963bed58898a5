// Reading UTF-8 text one character at a time, tolerating invalid bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnix::host {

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

}  // namespace tarnix::host
