// What the uninstall flow needs to know about this process and this computer, gathered once so
// that tests can give every part of it (the system family, the environment, the tools).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autostart/service_manager.h"
#include "common/error.h"
#include "maintenance/processes.h"
#include "platform/system.h"

namespace tarnix::maintenance {

// The verification waits: copies of the program still listed get up to kVerifySettle to end
// before they count as left over, and a failed look is repeated after kVerifyRetry.
inline constexpr milliseconds kVerifySettle = std::chrono::seconds(1);
inline constexpr milliseconds kVerifyRetry = milliseconds(500);
inline constexpr int kVerifyAttempts = 3;
// A docker call that has not ended after this long is killed and counts as failed (`docker stop`
// alone waits up to 10 s for a container).
inline constexpr milliseconds kDockerTimeout = std::chrono::minutes(2);

struct UninstallSystem {
  platform::OsFamily os = platform::HostOsFamily();
  int self_pid = 0;
  // The running executable as the system reports it, links not resolved; empty when unknown.
  std::filesystem::path executable;
  // The executable search path (PATH).
  std::string search_path;
  // The environment as the candidates of the executable read it (LOCALAPPDATA, HOME, ...).
  std::function<std::optional<std::string>(const std::string&)> get_env;
  // An executable inside one of these trees is a development build, never removed.
  std::vector<std::filesystem::path> development_trees;
  std::function<Result<autostart::ServiceManager>()> service_manager;
  std::function<std::unique_ptr<ProcessControl>()> process_control;
  // Has the system remove a file at its next restart: for the running executable on Windows,
  // which cannot be removed while it runs (RemoveAtRestart). Unset: nothing is asked for.
  std::function<Status(const std::filesystem::path&)> remove_at_restart;
  StopTimings stop_timings;
  milliseconds verify_settle = kVerifySettle;
  milliseconds verify_retry = kVerifyRetry;

  // This process on this computer, with the real waits.
  static UninstallSystem ForThisProcess();
};

// The source and build trees this program was built from (set when the build is configured).
std::vector<std::filesystem::path> BuildTrees();

}  // namespace tarnix::maintenance
