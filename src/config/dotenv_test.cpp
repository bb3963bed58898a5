// The ".env" loader: the forms it accepts, what it refuses, and which candidate wins.
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/temp_home.h"

namespace tarnix::config {
namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Expected values are after trimming, quote removal and expansion. Single quotes keep "$" and a
// backslash-n literally, while double quotes turn \n into a newline and \" into a quote. A quoted
// value may span lines, CRLF endings are stripped, and "A=" gives an empty value. The last case
// expands a key defined earlier in the same text.
TEST(DotEnv, ParsesTheUsualForms) {
  testing::ScopedEnv env;
  env.Set("TARNIX_TEST_OUTER", "outer");
  struct Case {
    std::string text;
    Variables want;
  };
  const Case cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"export NODE_ENV=local", {{"NODE_ENV", "local"}}},
      {"# comment\n\n   \nA=1 # trailing comment\n", {{"A", "1"}}},
      {"A=x#not-a-comment", {{"A", "x#not-a-comment"}}},
      {"A='single $TARNIX_TEST_OUTER \\n'", {{"A", "single $TARNIX_TEST_OUTER \\n"}}},
      {"A=\"double\\nline \\\"q\\\"\"", {{"A", "double\nline \"q\""}}},
      // An escaped dollar stays literal; an unescaped one expands.
      {"A=\"cost \\$TARNIX_TEST_OUTER $TARNIX_TEST_OUTER\"",
       {{"A", "cost $TARNIX_TEST_OUTER outer"}}},
      {"A=\"a # b\" # comment", {{"A", "a # b"}}},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=", {{"A", ""}}},
      {"A = spaced ", {{"A", "spaced"}}},
      {"A: colon", {{"A", "colon"}}},
      {"A=${TARNIX_TEST_OUTER}-x\nB=$A/y", {{"A", "outer-x"}, {"B", "outer-x/y"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDotEnv(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.want);
  }
}

// Each text fails as a whole. The cases are a bare word, a missing key, an unterminated quote,
// text after a closing quote, a lone "export", and a key containing a blank.
TEST(DotEnv, RefusesMalformedText) {
  for (const char* text :
       {"JUSTAWORD", "=value", "A=\"unterminated", "A='x' trailing", "export", "A B=1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDotEnv(text));
  }
}

// Both test variables are cleared before each test so that LoadDotEnv is free to set them.
class LoadDotEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env().Unset("TARNIX_TEST_A");
    home_.env().Unset("TARNIX_TEST_B");
  }
  // The loaded file is remembered process-wide; forget it so later tests see a clean start-up.
  void TearDown() override {
    std::filesystem::remove(".env");
    LoadDotEnv();
  }
  testing::TempHome home_;  // the working directory is the temporary home
};

// TARNIX_TEST_A keeps its process value, while TARNIX_TEST_B, absent before, takes the file's. The
// returned and remembered paths are both the relative ".env".
TEST_F(LoadDotEnvTest, SetsOnlyMissingVariablesAndRemembersTheFile) {
  home_.env().Set("TARNIX_TEST_A", "from-process");
  testing::WriteText(".env", "TARNIX_TEST_A=from-file\nTARNIX_TEST_B=from-file\n");
  EXPECT_EQ(LoadDotEnv(), std::filesystem::path(".env"));
  EXPECT_EQ(LoadedDotEnv(), std::filesystem::path(".env"));
  EXPECT_EQ(platform::GetEnvOr("TARNIX_TEST_A"), "from-process");
  EXPECT_EQ(platform::GetEnvOr("TARNIX_TEST_B"), "from-file");
}

// The valid first line is not applied either, because the bad second line fails the whole parse.
// The file is then not remembered.
TEST_F(LoadDotEnvTest, UnparsableFileIsPassedOverSilently) {
  testing::WriteText(".env", "TARNIX_TEST_A=1\nnot a valid line\n");
  EXPECT_EQ(LoadDotEnv(), std::nullopt);
  EXPECT_EQ(LoadedDotEnv(), std::nullopt);
  EXPECT_FALSE(platform::GetEnv("TARNIX_TEST_A"));
}

// A later call with no file present forgets the file an earlier call loaded.
TEST_F(LoadDotEnvTest, NoFileNothingRemembered) {
  testing::WriteText(".env", "TARNIX_TEST_A=1\n");
  ASSERT_TRUE(LoadDotEnv());
  std::filesystem::remove(".env");
  EXPECT_EQ(LoadDotEnv(), std::nullopt);
  EXPECT_EQ(LoadedDotEnv(), std::nullopt);
}

}  // namespace
}  // namespace tarnix::config
