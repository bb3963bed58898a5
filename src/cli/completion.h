// Shell completion: the scripts of the "completion" command (built in completion.cpp, declared in
// groups.h) and the hidden request they call back.
#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "console/console.h"

namespace tarnix::cli {

// The word that starts a completion request: `tarnix __complete --current=<word> <words...>`.
inline constexpr const char* kCompleteRequest = "__complete";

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
