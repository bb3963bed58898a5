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

// ASCII white space: blank, tab, line feed, carriage return, vertical tab, form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// The text without leading and trailing characters from `chars`.
inline std::string_view Trim(std::string_view text, std::string_view chars = kAsciiSpace) {
  const size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

// The text without trailing characters from `chars`.
inline std::string_view TrimRight(std::string_view text, std::string_view chars = kAsciiSpace) {
  const size_t end = text.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// The text with every occurrence of `secret` replaced by "***", for words of a peer that may
// quote a secret sent to it; an empty secret leaves the text unchanged.
inline std::string HideSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace tarnix
