// The "uninstall" command: remove the program and everything it set up.
#include "cli/groups.h"
#include "maintenance/uninstaller.h"

namespace tarnix::cli {
namespace {

Status RunUninstall(const Invocation& invocation) {
  // Each option reads the switch of the same name added in UninstallCommand. The names must match,
  // or Bool asks for an unregistered flag. The system operations are those of this running
  // process.
  maintenance::Uninstaller uninstaller(invocation.console(),
                                       {.force = invocation.Bool("force"),
                                        .keep_config = invocation.Bool("keep-config"),
                                        .keep_logs = invocation.Bool("keep-logs"),
                                        .dry_run = invocation.Bool("dry-run")},
                                       maintenance::UninstallSystem::ForThisProcess());
  // The uninstaller's own status is the command's result, unwrapped.
  return uninstaller.Run();
}

}  // namespace

// The long help text lists the options by hand. Changing a flag below means editing this text too,
// because nothing links the two.
std::unique_ptr<Command> UninstallCommand() {
  // The two blanks after "services" are part of the text users have always seen.
  auto uninstall = Leaf(
      "uninstall", "Uninstall Tarnix and clean up all resources",
      "Uninstall Tarnix CLI and clean up all associated resources including:\n- Stop all running "
      "Tarnix processes\n- Remove auto-start services  \n- Clean up configuration files\n- "
      "Remove Tarnix directory structure\n- Close network connections\n\nOptions:\n  --force    "
      "      Skip confirmation prompts\n  --keep-config    Keep configuration files (preserves "
      "registration data)\n  --keep-logs      Keep log files for troubleshooting\n  --dry-run   "
      "     Show what would be removed without actually removing it",
      RunUninstall);
  // Only --force gets a short letter, 'f'. The 0 passed for the other switches leaves them with a
  // long name only.
  uninstall->AddFlag(SwitchFlag("force", 'f', "Skip confirmation prompts"))
      .AddFlag(SwitchFlag("keep-config", 0, "Keep configuration files"))
      .AddFlag(SwitchFlag("keep-logs", 0, "Keep log files"))
      .AddFlag(SwitchFlag("dry-run", 0, "Show what would be removed without actually removing it"));
  return uninstall;
}

}  // namespace tarnix::cli
