// Shell completion: the "completion" command's scripts and the hidden request they call back.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "console/console.h"

namespace tarnix::cli {

// The word that starts a completion request: `tarnix __complete --current=<word> <words...>`.
inline constexpr const char* kCompleteRequest = "__complete";

// Adds "completion" with its bash, zsh, fish and powershell sub-commands to the root.
void AddCompletionCommand(Command& root);

// The script for one shell ("bash", "zsh", "fish", "powershell"); empty for another name.
std::string CompletionScript(const std::string& shell, const std::string& program,
                             bool descriptions);

// Candidates for the word being typed after `words`, one per line as "candidate\tdescription".
std::vector<std::string> Complete(const Command& root, const std::vector<std::string>& words,
                                  const std::string& current);

// Answers a completion request (the words after "__complete"); always exit status 0.
int RunCompletionRequest(const Command& root, const std::vector<std::string>& words,
                         console::Console& console);

}  // namespace tarnix::cli
