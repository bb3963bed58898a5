// Shell completion over the program's own command tree. The tree's texts, flags and argument
// rules are pinned by the golden help texts of the end-to-end tests (tests/e2e/help_test.cpp).
#include "cli/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/completion.h"

namespace tarnix::cli {
namespace {

TEST(Completion, CandidatesFromTheTree) {
  auto root = BuildRootCommand();
  // Each candidate line carries a description after a tab. The helper keeps only the part before
  // it, so "device\tComplete…" becomes "device".
  auto names = [&](std::vector<std::string> words, std::string current) {
    std::vector<std::string> result;
    for (const auto& line : Complete(*root, words, current)) {
      result.push_back(line.substr(0, line.find('\t')));
    }
    return result;
  };
  // Candidates come out in alphabetical order, not in the order BuildRootCommand adds them, where
  // "network" is first.
  EXPECT_THAT(names({}, ""), ::testing::ElementsAre("completion", "device", "help", "network",
                                                    "referral", "service", "uninstall", "update"));
  EXPECT_THAT(names({}, "u"), ::testing::ElementsAre("uninstall", "update"));
  EXPECT_THAT(names({"device"}, ""), ::testing::ElementsAre("heartbeat", "link", "refresh",
                                                            "register", "status", "tunnel"));
  EXPECT_THAT(names({"network", "select"}, ""),
              ::testing::ElementsAre("local", "mainnet", "testnet"));
  // Once select has its one argument, nothing more is offered.
  EXPECT_THAT(names({"network", "select", "mainnet"}, ""), ::testing::IsEmpty());
  // After a text flag, the candidates are that flag's completions list filtered by the typed
  // prefix, so "n" leaves only "nightly".
  EXPECT_THAT(names({"update", "--channel"}, "n"), ::testing::ElementsAre("nightly"));
  // A "--" prefix offers the leaf's flags, including --help, which the link leaf does not add
  // itself.
  EXPECT_THAT(names({"device", "link"}, "--"), ::testing::ElementsAre("--help", "--token"));
  // While --token waits for its value, no words are suggested.
  EXPECT_THAT(names({"device", "link", "--token"}, ""), ::testing::IsEmpty());
  auto described = Complete(*root, {}, "dev");
  EXPECT_THAT(described, ::testing::ElementsAre("device\tComplete device and user registration"));
}

TEST(Completion, ScriptsForEveryShell) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string script = CompletionScript(shell, "tarnix", true);
    EXPECT_THAT(script, ::testing::HasSubstr("__complete")) << shell;
    // The adjacent literals join into one marker. Once the program name "tarnix" is given, the
    // marker must be gone from every script.
    EXPECT_THAT(script, ::testing::Not(::testing::HasSubstr("@"
                                                            "PROGRAM@")))
        << shell;
  }
  // An unsupported shell yields an empty script rather than an error.
  EXPECT_EQ(CompletionScript("tcsh", "tarnix", true), "");
}

}  // namespace
}  // namespace tarnix::cli
