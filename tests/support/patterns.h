// Matchers for text against ECMAScript regular expressions, the same on every system: GoogleTest's
// own MatchesRegex and ContainsRegex use POSIX expressions on Linux but a simple dialect without
// bracket classes, counts or groups on Windows.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace tarnix::testing {

// The whole text matches the expression.
MATCHER_P(MatchesPattern, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// Some part of the text matches the expression; ^ and $ stand for the text's start and end.
MATCHER_P(ContainsPattern, pattern, "contains the regular expression " + std::string(pattern)) {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace tarnix::testing
