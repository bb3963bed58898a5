// The auto-start entry that brings the node back after the user logs on: a Windows Task
// Scheduler task, or on Linux a systemd user unit. Installing, querying and removing it; the
// scheduler (or systemd) is the only record of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/system.h"

namespace tarnix::autostart {

// The scheduled task's name on Windows.
inline constexpr std::string_view kTaskName = "tarnix-node";
// The systemd user unit's name on Linux; its file lives in UnitDirectory.
inline constexpr std::string_view kUnitName = "tarnix-node.service";
// A schtasks or systemctl call that has not ended after this long is killed and counts as failed.
inline constexpr std::chrono::seconds kToolTimeout{60};

// "<home>/.config/systemd/user", where systemd looks for a user's own units.
std::filesystem::path UnitDirectory(const std::filesystem::path& home);

// The scheduled task's action: "\"<executable>\" device heartbeat start --daemon".
std::string TaskAction(const std::filesystem::path& executable);

// The systemd user unit that runs the node itself under systemd's supervision: the executable
// as `device heartbeat start` with TARNIX_BACKGROUND_MODE=true, restarted when it fails, started
// with the user's session.
std::string UnitFileContent(const std::filesystem::path& executable);

// The task operations for one family's mechanism, each running schtasks or systemctl as a child
// process and waiting for it. Holds no state of its own; callable from any thread.
class ServiceManager {
 public:
  // The manager for the running executable: "failed to get executable path: %v" when the system
  // cannot tell it. `home` is where the Linux unit file lives (empty: the user's home directory;
  // without one, no unit file is looked at).
  static Result<ServiceManager> Create(platform::OsFamily os = platform::HostOsFamily(),
                                       std::filesystem::path home = {});

  platform::OsFamily os() const { return os_; }
  const std::filesystem::path& executable_path() const { return executable_path_; }
  // "tarnix-node" on both families.
  std::string service_name() const { return std::string(kTaskName); }
  // The Linux unit file; empty without a home directory or on Windows.
  std::filesystem::path UnitFile() const;

  // Windows: `schtasks /query /tn tarnix-node` exits with status 0. Linux: `systemctl --user
  // is-enabled tarnix-node.service` exits with status 0. Any failure, a missing tool included,
  // reads as not enabled.
  bool IsAutoStartEnabled() const;

  // Creates the entry, replacing one that exists.
  // Windows: `schtasks /create /tn tarnix-node /tr <TaskAction> /sc onlogon /rl limited /f /it`,
  // output of both streams captured; "failed to create scheduled task: %v (output: %s)".
  // Linux: makes sure a user service manager answers (`systemctl --user show-environment`), then
  // writes the unit file, has systemd reread its units and enables the unit. Without a user
  // service manager (a container, no session bus) nothing is written and the error names that
  // cause: "no user service manager is running (systemctl --user: %s)", or "systemctl not found:
  // %v" without systemd at all. Other errors: "failed to write %s: %v", "failed to enable
  // tarnix-node.service: %v (output: %s)".
  Status InstallAutoStart() const;

  // The summary `service status` shows, keys sorted: "enabled" (IsAutoStartEnabled),
  // "executablePath", "platform" ("windows" or "linux"), "serviceName" and "taskName" (both
  // "tarnix-node").
  json::Json GetServiceStatus() const;

  // Whether anything of the entry is left to remove: enabled, or on Linux a unit file that is
  // still there (a unit that is not enabled, or one whose user service manager is not running).
  bool IsInstalled() const;

  // Removes the entry; one that does not exist counts as removed.
  // Windows: `schtasks /delete /tn tarnix-node /f`, output of both streams captured; a failure
  // whose output contains "cannot find" is the absent task. Otherwise "failed to delete scheduled
  // task: %v (output: %s)".
  // Linux: `systemctl --user disable --now tarnix-node.service` (whose failure, such as no user
  // service manager running, is not an error), then the unit file and any enabling link to it in
  // a "*.wants" directory beside it are removed and systemd rereads its units. A file that cannot
  // be removed: "failed to remove %s: %v".
  Status UninstallAutoStart() const;

  // Linux: asks systemd to stop the node it supervises (`systemctl --user stop
  // tarnix-node.service`), so that it does not start the node again while the copies of the
  // program are being ended; the result is not looked at. Windows: nothing (the task only starts
  // the node at log-on).
  void StopSupervisedNode() const;

 private:
  ServiceManager(platform::OsFamily os, std::filesystem::path executable_path,
                 std::filesystem::path home)
      : os_(os), executable_path_(std::move(executable_path)), home_(std::move(home)) {}

  platform::OsFamily os_;
  std::filesystem::path executable_path_;
  std::filesystem::path home_;
};

}  // namespace tarnix::autostart
