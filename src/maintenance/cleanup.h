// The removal stages of the uninstall flow: the device and its tunnel at the Device API, the
// deployment containers and images, the auto-start entry, the configuration directory, the
// tunnel files and the executable. Each prints its own progress and fails only at its own job.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "console/console.h"
#include "maintenance/uninstall_system.h"

namespace tarnix::maintenance {

// Docker's names of the deployment objects.
inline constexpr std::string_view kContainerPrefix = "tarnix-deploy-";
inline constexpr std::string_view kImagePrefix = "tarnix-deployment-";
// The network the deployments' containers join, made by the node on first use.
inline constexpr std::string_view kDeploymentNetwork = "tarnix-deployments";

// Stage 1: DELETE of the device at the Device API.
Status DeregisterDevice(console::Console& console);
// Stage 2: DELETE of the device's tunnel at the Device API.
Status CleanupCloudflareResources(console::Console& console);
// Stage 3: the deployment containers, then the deployment images.
Status CleanupDockerContainers(console::Console& console);
// Stage 5: the auto-start entry.
Status RemoveAutoStartService(console::Console& console, const UninstallSystem& system);
// Stage 6: the tunnel files, the configuration directory (unless kept), the executable and the
// auto-start entry once more.
Status CleanupFileSystem(console::Console& console, const UninstallSystem& system,
                         bool keep_config);

// The deployment containers' names: `docker ps -a --filter name=^tarnix-deploy- --format
// {{.Names}}`, trimmed, empty lines and names that do not begin with the prefix dropped. Errors
// are the tool's.
Result<std::vector<std::string>> ListDeploymentContainers();
// Whether `docker version` succeeds.
bool DockerAvailable();

// ~/.tarnix, without creating it.
Result<std::filesystem::path> ConfigDirectoryPath();

// The files the program wrote for cloudflared in "$HOME/.cloudflared": "config.yml" (when it
// names a tunnel), the credentials file it names and "<tunnel>.json" of the stored tunnel.
// Empty without HOME or when none of them is there.
std::vector<std::filesystem::path> TunnelFiles();

// One place the executable may have been installed.
struct BinaryCandidate {
  std::filesystem::path path;
  // Outside the user's own directories: a failure to remove it needs the administrator (and on
  // Windows gets one more try through the command interpreter).
  bool system = false;
};

// The candidates in the order they are tried, each path once: the user's list, then the system
// list, each led by the search-path hits and the running executable when it looks installed.
std::vector<BinaryCandidate> BinaryCandidates(const UninstallSystem& system);

// Where the running executable went on Windows when it could not be removed at once: moved aside
// (SetAsidePath), which frees its name, and left for the restart to remove, when the system took
// that request, or for the user once the program has ended.
struct SetAsideExecutable {
  std::filesystem::path path;
  bool removed_at_restart = false;
};

// Removes every candidate that exists. Succeeds when one was removed; otherwise the last failure,
// or "no Tarnix binary found in common locations". The Windows form moves the running executable
// aside first and removes it from there; when it cannot be removed yet, `set_aside` (if given)
// says where it waits.
Status RemoveBinary(const UninstallSystem& system,
                    std::optional<SetAsideExecutable>* set_aside = nullptr);

}  // namespace tarnix::maintenance
