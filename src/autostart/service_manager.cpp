// The auto-start entry through schtasks or systemctl.
#include "autostart/service_manager.h"

#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tarnix::autostart {
namespace {

struct ToolRun {
  std::optional<Error> failure;  // nullopt: exit status 0
  std::string output;            // both streams, in the order written
};

ToolRun RunTool(std::vector<std::string> argv) {
  auto result = platform::RunProcess(
      {.argv = std::move(argv), .timeout = kToolTimeout, .merge_error_into_output = true});
  if (!result) return {result.error(), ""};
  return {platform::ExitFailure(*result), std::move(result->output)};
}

}  // namespace

std::filesystem::path UnitDirectory(const std::filesystem::path& home) {
  return home / ".config" / "systemd" / "user";
}

Result<ServiceManager> ServiceManager::Create(platform::OsFamily os, std::filesystem::path home) {
  auto executable = platform::ExecutablePath();
  if (!executable) return Wrap(executable.error(), "failed to get executable path");
  if (home.empty()) {
    if (auto found = platform::HomeDir()) home = *found;
  }
  return ServiceManager(os, std::move(*executable), std::move(home));
}

std::filesystem::path ServiceManager::UnitFile() const {
  if (os_ != platform::OsFamily::kLinux || home_.empty()) return {};
  return UnitDirectory(home_) / std::string(kUnitName);
}

bool ServiceManager::IsAutoStartEnabled() const {
  if (os_ == platform::OsFamily::kWindows) {
    return !RunTool({"schtasks", "/query", "/tn", std::string(kTaskName)}).failure;
  }
  return !RunTool({"systemctl", "--user", "is-enabled", std::string(kUnitName)}).failure;
}

bool ServiceManager::IsInstalled() const {
  if (IsAutoStartEnabled()) return true;
  const std::filesystem::path unit = UnitFile();
  return !unit.empty() && platform::Exists(unit);
}

Status ServiceManager::UninstallAutoStart() const {
  if (os_ == platform::OsFamily::kWindows) {
    ToolRun run = RunTool({"schtasks", "/delete", "/tn", std::string(kTaskName), "/f"});
    if (!run.failure || run.output.find("cannot find") != std::string::npos) return Ok();
    return Fail("failed to delete scheduled task: {} (output: {})", *run.failure, run.output);
  }
  // systemd removes the enabling links and stops the node when its user manager runs; without
  // one (no session bus) the files are removed here all the same, which is what keeps the node
  // from starting at the next log-on.
  (void)RunTool({"systemctl", "--user", "disable", "--now", std::string(kUnitName)});
  const std::filesystem::path unit = UnitFile();
  if (unit.empty()) return Ok();
  std::vector<std::filesystem::path> leftovers;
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
  if (os_ != platform::OsFamily::kLinux) return;
  (void)RunTool({"systemctl", "--user", "stop", std::string(kUnitName)});
}

}  // namespace tarnix::autostart
