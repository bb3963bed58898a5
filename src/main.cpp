// The tarnix executable: installs the build's version strings and runs the command line.
#include <string>
#include <vector>

#include "cli/root.h"
#include "config/config.h"
#include "console/console.h"

namespace {
const std::string Version = TARNIX_VERSION;
const std::string BuildTime = TARNIX_BUILD_TIME;
const std::string CommitHash = TARNIX_COMMIT_HASH;
}  // namespace

int main(int argc, char** argv) {
  tarnix::cli::SetVersionInfo(Version, BuildTime, CommitHash);
  if (!Version.empty() && Version != "dev") tarnix::config::SetCliVersion(Version);
  return tarnix::cli::Execute(std::vector<std::string>(argv + 1, argv + argc),
                              tarnix::console::Console::Standard());
}
