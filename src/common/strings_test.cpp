// Tests of the small text helpers.
#include "common/strings.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(HideSecret, ReplacesEveryOccurrence) {
  struct Case {
    std::string text, secret, want;
  };
  // The search resumes after each inserted "***", so stars in the replacement are never matched
  // again. "****" with "**" is replaced twice and gives six stars.
  const Case cases[] = {
      {"token abc is used", "abc", "token *** is used"},
      {"abcabc", "abc", "******"},
      {"nothing here", "abc", "nothing here"},
      {"empty secret", "", "empty secret"},
      {"a*a", "*", "a***a"},
      {"****", "**", "******"},
  };
  for (const Case& c : cases) EXPECT_EQ(HideSecret(c.text, c.secret), c.want) << c.text;
}

}  // namespace
}  // namespace tarnix
