// The "update" command: check for a newer release and install it.
#include "cli/groups.h"

namespace tarnix::cli {

std::unique_ptr<Command> UpdateCommand() {
  auto update = Leaf(
      "update", "Update Tarnix CLI to the latest version",
      "Check for and install Tarnix CLI updates.\n\nThe update command will:\n- Check for the "
      "latest version\n- Download and verify the update\n- Replace the current binary\n- "
      "Preserve your configuration\n\nUpdate channels:\n  stable    - Stable releases only "
      "(default)\n  beta      - Beta and stable releases\n  nightly   - All releases including "
      "nightlies",
      NotInThisBuild);
  FlagSpec channel = TextFlag("channel", 0, "Update channel (stable, beta, nightly)", "stable");
  channel.completions = {"stable", "beta", "nightly"};
  update->AddFlag(SwitchFlag("force", 'f', "Force update even if current version is newer"))
      .AddFlag(SwitchFlag("check", 'c', "Check for updates without installing"))
      .AddFlag(SwitchFlag("prerelease", 0, "Include pre-release versions"))
      .AddFlag(std::move(channel));
  return update;
}

}  // namespace tarnix::cli
