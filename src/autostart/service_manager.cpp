// The auto-start entry through schtasks or systemctl.
#include "autostart/service_manager.h"

#include <fmt/format.h>

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarnix::autostart {
namespace {

// The result of one schtasks or systemctl run, read by the public methods.
struct ToolRun {
  std::optional<Error> failure;  // nullopt: exit status 0
  std::string output;            // both streams, in the order written
};

// When the process cannot be run at all, the launch error becomes the failure and the output is
// empty. Otherwise ExitFailure turns a non-zero exit into the failure, and the merged output is
// kept for error messages.
ToolRun RunTool(std::vector<std::string> argv) {
  auto result = platform::RunProcess(
      {.argv = std::move(argv), .timeout = kToolTimeout, .merge_error_into_output = true});
  if (!result) return {result.error(), ""};
  return {platform::ExitFailure(*result), std::move(result->output)};
}

// A word of an ExecStart line: double-quoted, with the characters systemd would otherwise read
// as an escape, a specifier or a variable escaped.
std::string SystemdWord(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '$') {
      quoted += "$$";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

// Quoting the path keeps a path with spaces as a single program name for the task.
std::string TaskAction(const std::filesystem::path& executable) {
  return fmt::format("\"{}\" device heartbeat start --daemon", executable.string());
}

// The ExecStart line has no --daemon, unlike the task action: systemd runs the command as the
// supervised process and restarts it 10 seconds after a failure.
std::string UnitFileContent(const std::filesystem::path& executable) {
  return fmt::format(
      "[Unit]\n"
      "Description=Tarnix node\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Environment=TARNIX_BACKGROUND_MODE=true\n"
      "ExecStart={} device heartbeat start\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      SystemdWord(executable.string()));
}

std::filesystem::path UnitDirectory(const std::filesystem::path& home) {
  return home / ".config" / "systemd" / "user";
}

Result<ServiceManager> ServiceManager::Create(platform::OsFamily os, std::filesystem::path home) {
  auto executable = platform::ExecutablePath();
  if (!executable) return Wrap(executable.error(), "failed to get executable path");
  // When no home directory is found, home stays empty. UnitFile then returns empty, a Linux
  // install fails with "no home directory", and an uninstall returns Ok.
  if (home.empty()) {
    if (auto found = platform::HomeDir()) home = *found;
  }
  return ServiceManager(os, std::move(*executable), std::move(home));
}

std::filesystem::path ServiceManager::UnitFile() const {
  // Windows uses no unit file, so an empty path also tells IsInstalled and UninstallAutoStart to
  // skip file work.
  if (os_ != platform::OsFamily::kLinux || home_.empty()) return {};
  return UnitDirectory(home_) / std::string(kUnitName);
}

bool ServiceManager::IsAutoStartEnabled() const {
  // Only Windows goes to schtasks; every other family is handled with systemctl.
  if (os_ == platform::OsFamily::kWindows) {
    return !RunTool({"schtasks", "/query", "/tn", std::string(kTaskName)}).failure;
  }
  return !RunTool({"systemctl", "--user", "is-enabled", std::string(kUnitName)}).failure;
}

Status ServiceManager::InstallAutoStart() const {
  if (os_ == platform::OsFamily::kWindows) {
    ToolRun run =
        RunTool({"schtasks", "/create", "/tn", std::string(kTaskName), "/tr",
                 TaskAction(executable_path_), "/sc", "onlogon", "/rl", "limited", "/f", "/it"});
    if (!run.failure) return Ok();
    return Fail("failed to create scheduled task: {} (output: {})", *run.failure, run.output);
  }
  // Asked first, so that a machine without a user manager is left exactly as it was.
  auto probe = platform::RunProcess({.argv = {"systemctl", "--user", "show-environment"},
                                     .timeout = kToolTimeout,
                                     .merge_error_into_output = true});
  if (!probe) return Fail("systemctl not found: {}", probe.error());
  if (platform::ExitFailure(*probe)) {
    std::string_view output = probe->output;
    // Strips trailing line ends so the message closes cleanly inside its parentheses.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
      output.remove_suffix(1);
    }
    return Fail("no user service manager is running (systemctl --user: {})", output);
  }
  const std::filesystem::path unit = UnitFile();
  if (unit.empty()) return Fail("no home directory for the systemd user unit");
  using std::filesystem::perms;
  // The directories are created owner-only; the unit file itself is written below as readable by
  // all but writable only by its owner.
  if (Status made = platform::CreateDirectories(unit.parent_path(), perms::owner_all); !made) {
    return Fail("failed to write {}: {}", unit.string(), made.error());
  }
  if (Status written = platform::WriteFileAtomic(
          unit, UnitFileContent(executable_path_),
          perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
      !written) {
    return Fail("failed to write {}: {}", unit.string(), written.error());
  }
  (void)RunTool({"systemctl", "--user", "daemon-reload"});
  ToolRun enable = RunTool({"systemctl", "--user", "enable", std::string(kUnitName)});
  if (enable.failure) {
    return Fail("failed to enable {}: {} (output: {})", kUnitName, *enable.failure, enable.output);
  }
  return Ok();
}

// The insertion order here does not affect output, since the keys come out sorted.
json::Json ServiceManager::GetServiceStatus() const {
  json::Json status;
  status["platform"] = platform::OsName(os_);
  status["executablePath"] = executable_path_.string();
  status["serviceName"] = service_name();
  status["enabled"] = IsAutoStartEnabled();
  status["taskName"] = service_name();
  return status;
}

// On Windows UnitFile is empty, so the query result alone decides.
bool ServiceManager::IsInstalled() const {
  if (IsAutoStartEnabled()) return true;
  const std::filesystem::path unit = UnitFile();
  return !unit.empty() && platform::Exists(unit);
}

Status ServiceManager::UninstallAutoStart() const {
  if (os_ == platform::OsFamily::kWindows) {
    ToolRun run = RunTool({"schtasks", "/delete", "/tn", std::string(kTaskName), "/f"});
    // A delete that fails because the task is absent is recognized by "cannot find" in the
    // captured output, making a repeated uninstall succeed.
    if (!run.failure || run.output.find("cannot find") != std::string::npos) return Ok();
    return Fail("failed to delete scheduled task: {} (output: {})", *run.failure, run.output);
  }
  // systemd removes the enabling links and stops the node when its user manager runs; without
  // one (no session bus) the files are removed here all the same, which is what keeps the node
  // from starting at the next log-on.
  (void)RunTool({"systemctl", "--user", "disable", "--now", std::string(kUnitName)});
  const std::filesystem::path unit = UnitFile();
  if (unit.empty()) return Ok();
  // Collects enabling links such as default.target.wants/tarnix-node.service, then the unit file
  // itself. Removal stops at the first path that fails, leaving the later ones in place.
  std::vector<std::filesystem::path> leftovers;
  // When the directory cannot be listed, no enabling links are searched for and only the unit file
  // is considered.
  if (auto entries = platform::ListDirectory(unit.parent_path())) {
    for (const auto& entry : *entries) {
      const std::filesystem::path link = unit.parent_path() / entry.name / std::string(kUnitName);
      if (entry.is_directory && entry.name.ends_with(".wants") && platform::Exists(link)) {
        leftovers.push_back(link);
      }
    }
  }
  if (platform::Exists(unit)) leftovers.push_back(unit);
  for (const auto& path : leftovers) {
    if (auto removed = platform::RemoveFile(path); !removed) {
      return Fail("failed to remove {}: {}", path.string(), removed.error());
    }
  }
  // Lets a running user manager forget the unit.
  if (!leftovers.empty()) (void)RunTool({"systemctl", "--user", "daemon-reload"});
  return Ok();
}

void ServiceManager::StopSupervisedNode() const {
  // On Windows the task only launches the node at log-on, so there is nothing to stop.
  if (os_ != platform::OsFamily::kLinux) return;
  (void)RunTool({"systemctl", "--user", "stop", std::string(kUnitName)});
}

}  // namespace tarnix::autostart
