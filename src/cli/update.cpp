// The "update" command: check for a newer release and install it.
#include "cli/groups.h"
#include "cli/root.h"
#include "config/settings.h"
#include "maintenance/updater.h"
#include "platform/terminal.h"

namespace tarnix::cli {
namespace {

// --prerelease and --channel are accepted, but the manifest has no channels to choose from.
Status RunUpdate(const Invocation& invocation) {
  // The updater is configured from four sources: the releases address in the settings, the running
  // version, a terminal check and the downgrade switch.
  maintenance::UpdaterOptions options;
  options.releases_url = config::AddressOf(config::Address::kReleases);
  // The running version is whatever GetVersionInfo holds at this moment, so SetVersionInfo must
  // already have run at start-up.
  options.running_version = GetVersionInfo().version;
  // Progress is shown only when standard output is a terminal. Output piped to a file gets none.
  options.show_progress = platform::IsTerminal(platform::StandardStream::kOutput);
  options.allow_downgrade = invocation.Bool("allow-downgrade");
  maintenance::Updater updater(invocation.console(), std::move(options));
  // Only --force and --check reach RunUpdate. --channel and --prerelease are never read in this
  // handler.
  return updater.RunUpdate(invocation.Bool("force"), invocation.Bool("check"));
}

}  // namespace

std::unique_ptr<Command> UpdateCommand() {
  auto update = Leaf(
      "update", "Update Tarnix CLI to the latest version",
      "Check for and install Tarnix CLI updates.\n\nThe update command will:\n- Check for the "
      "latest version\n- Download and verify the update\n- Replace the current binary\n- "
      "Preserve your configuration\n\nUpdate channels:\n  stable    - Stable releases only "
      "(default)\n  beta      - Beta and stable releases\n  nightly   - All releases including "
      "nightlies",
      RunUpdate);
  // The channel flag defaults to "stable". Its completions list is what shell completion offers,
  // so "n" completes to "nightly".
  FlagSpec channel = TextFlag("channel", 0, "Update channel (stable, beta, nightly)", "stable");
  channel.completions = {"stable", "beta", "nightly"};
  // All five flags attach to the one update leaf. --force and --check also get the short letters
  // 'f' and 'c'.
  update
      ->AddFlag(
          SwitchFlag("allow-downgrade", 0, "Allow installing a version older than the current one"))
      .AddFlag(SwitchFlag("force", 'f', "Force update even if current version is newer"))
      .AddFlag(SwitchFlag("check", 'c', "Check for updates without installing"))
      .AddFlag(SwitchFlag("prerelease", 0, "Include pre-release versions"))
      .AddFlag(std::move(channel));
  return update;
}

}  // namespace tarnix::cli
