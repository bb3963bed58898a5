// The "help" command: the help of any command named by its path.
#include "cli/groups.h"

namespace tarnix::cli {

// The lambda captures a plain pointer to the root command, not a copy of it, so the help command
// always searches the live tree it was added to.
std::unique_ptr<Command> HelpCommand(const Command& root) {
  const Command* tree = &root;
  return Leaf(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type tarnix help [path to "
      "command] for full details.",
      [tree](const Invocation& invocation) -> Status {
        Found found = FindCommand(*tree, invocation.args());
        // A lookup that stops at the root while words other than flags are left means no command
        // matched. For example, "help frobnicate" prints the error, but a bare "help" prints the
        // root's help.
        if (found.command == tree && !StripFlags(*tree, found.rest).empty()) {
          std::string topics;
          for (const auto& word : invocation.args()) {
            // Each asked word is back-quoted and joined by a blank, so {"a","b"} gives "`a` `b`".
            // The branch still returns Ok after writing the error.
            topics += (topics.empty() ? "`" : " `") + word + "`";
          }
          invocation.console().WriteError("Unknown help topic [" + topics + "]\n" +
                                          tree->UsageText());
          return Ok();
        }
        invocation.console().Write(found.command->HelpText());
        return Ok();
      });
}

}  // namespace tarnix::cli
