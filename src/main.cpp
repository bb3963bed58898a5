// The tarnix executable: installs the build's version strings, loads ".env" and runs the command
// line.
#include <string>
#include <vector>

#include "cli/root.h"
#include "config/config.h"
#include "config/dotenv.h"
#include "console/console.h"
#include "maintenance/set_aside.h"
#include "platform/env.h"
#include "platform/signals.h"

namespace {
const std::string Version = TARNIX_VERSION;
const std::string BuildTime = TARNIX_BUILD_TIME;
const std::string CommitHash = TARNIX_COMMIT_HASH;
}  // namespace

int main(int argc, char** argv) {
  tarnix::platform::IgnoreBrokenPipeSignal();
  // The program an update on Windows moved aside while it ran (nothing elsewhere).
  tarnix::maintenance::RemoveSetAsideAtStart();
  tarnix::cli::SetVersionInfo(Version, BuildTime, CommitHash);
  if (!Version.empty() && Version != "dev") tarnix::config::SetCliVersion(Version);
  // The only write to the environment, made while this is the only thread.
  tarnix::config::LoadDotEnv();
  return tarnix::cli::Execute(tarnix::platform::CommandLineArguments(argc, argv),
                              tarnix::console::Console::Standard());
}
