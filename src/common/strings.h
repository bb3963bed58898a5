// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace tarnix {

// The text with ASCII letters in lower case; other bytes, UTF-8 included, are left alone.
inline std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The text with its first letter in lower case, as error texts start: "connection refused".
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tarnix
