// The program's command tree and the entry point that runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "console/console.h"

namespace tarnix::cli {

// The build's version strings as the command layer holds them. `version` starts as "1.5.0" and
// is replaced at start-up; the update command treats "" and "dev" as unknown.
struct VersionInfo {
  std::string version = "1.5.0";
  std::string build_time;
  std::string commit_hash;
};
const VersionInfo& GetVersionInfo();

// Stores the three strings and makes them the root command's version output:
// "Tarnix CLI %s\nBuild Time: %s\nCommit: %s\n".
void SetVersionInfo(const std::string& version, const std::string& build_time,
                    const std::string& commit_hash);

// The whole tree: the root with every command group (see groups.h) beneath it.
std::unique_ptr<Command> BuildRootCommand();

// Runs the command line (without the program name) and returns the exit status.
int Execute(const std::vector<std::string>& words, console::Console& console);

}  // namespace tarnix::cli
