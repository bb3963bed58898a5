// The command tree as users see it: version, help, argument rules, unknown commands.
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace tarnix::e2e {
namespace {

TEST(Cli, VersionPrintsThreeLines) {
  Machine machine;
  Outcome outcome = machine.Run({"--version"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Tarnix CLI v1.5.3-dev.2+0bd13a6\nBuild Time: 2025-11-24_18:58:45_UTC\nCommit: 0bd13a6\n");
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace tarnix::e2e
