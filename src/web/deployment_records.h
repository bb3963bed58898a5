// The deployment API's records and the pure rules around them: request decoding, input checks,
// capacity arithmetic, generated Dockerfiles, the git and docker argument vectors, log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tarnix::web {

// The complete set of deployment states.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusBuilding = "building";
inline constexpr std::string_view kStatusLive = "live";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusStopped = "stopped";

// Longest deployment identifier; the same bound container names have in practice.
inline constexpr size_t kMaxDeploymentIdLength = 128;
// The most deployments the capacity rule allows on any computer.
inline constexpr int64_t kMaxDeployments = 5;
// Processes one container may hold, so a fork bomb in a stranger's application stays inside it.
inline constexpr int kContainerPidsLimit = 512;
// What a deployment directory may hold once its repository is cloned; a clone that outgrows it is
// ended. The capacity rule budgets 5,120 MiB of disk per deployment, the image included.
inline constexpr uint64_t kCloneSizeLimit = uint64_t{1024} * 1024 * 1024;
// How often a running clone's directory is measured.
inline constexpr std::chrono::milliseconds kCloneSizeCheckInterval{200};
// The bridge network every deployment's container joins. Traffic between its containers is off,
// so one tenant's container cannot reach another's; the published ports still reach each.
inline constexpr std::string_view kDeploymentNetwork = "tarnix-deployments";

// In a deployment the container's limits; in a capacity check the requirement.
struct ResourceConfig {
  double min_cpu = 0;    // "minCpu", CPU cores
  int64_t min_ram = 0;   // "minRam", MiB
  int64_t min_disk = 0;  // "minDisk", MiB
  bool operator==(const ResourceConfig&) const = default;
};

// The application settings of a deployment request.
struct DeploymentConfig {
  std::string app_type;       // "appType": "go", "nextjs", "nodejs" or "python" get a Dockerfile
  std::string language;       // "language": kept and echoed only
  int64_t port = 0;           // "port": where the application listens inside the container
  std::string build_command;  // "buildCommand"
  std::string start_command;  // "startCommand"
  std::map<std::string, std::string> env_vars;  // "envVars"
  ResourceConfig resources;                     // "resources"
  bool operator==(const DeploymentConfig&) const = default;
};

struct DeployRequest {
  std::string deployment_id;   // "deploymentId"
  std::string repository_url;  // "repositoryUrl"
  std::string branch;          // "branch"
  int64_t port = 0;            // "port": the host port
  DeploymentConfig config;     // "config"
  std::string deploy_token;    // "deployToken": for the clone only, never kept
};

struct CapacityCheckRequest {
  ResourceConfig resources;
};

// One deployment as the status route answers it and as "deployment.json" keeps it.
struct DeploymentRecord {
  std::string deployment_id;
  std::string status;
  std::string container_id;  // left out when empty
  int64_t port = 0;
  std::string repository_url;
  std::string branch;
  std::string commit_hash;  // left out when empty
  DeploymentConfig config;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point updated_at;
};

// Body decoding; the error is what follows "Invalid request: ". Unknown keys are ignored.
Result<DeployRequest> DecodeDeployRequest(std::string_view body);
Result<CapacityCheckRequest> DecodeCapacityCheckRequest(std::string_view body);

// Keys in the order "deploymentId", "status", "containerId", "port", "repositoryUrl", "branch",
// "commitHash", "config", "startedAt", "updatedAt".
json::OrderedJson ToJson(const DeploymentRecord& record);
json::OrderedJson ToJson(const DeploymentConfig& config);
// Reads what ToJson wrote (the registry file); times must be RFC 3339.
Result<DeploymentRecord> DecodeDeploymentRecord(std::string_view text);

// The time of an RFC 3339 text as records are written with it (common/time.h's Rfc3339: the local
// zone, the fraction of the second when there is one).
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

// One line of a deployment's log: "[2025-03-07 09:05:01] INFO: message\n", local time.
std::string LogLine(std::chrono::system_clock::time_point time, std::string_view level,
                    std::string_view message);

// Input checks. Each answers nullopt for acceptable input, else the whole 400 text, which names
// the field.
//
// Identifiers name a directory, an image and a container, so they follow the engine's rule for a
// part of an image name: lower-case letters and digits in runs separated by one ".", one or two
// "_", or any number of "-"; starting and ending with a letter or digit; at most
// kMaxDeploymentIdLength characters.
std::optional<std::string> CheckDeploymentId(std::string_view id);
// Only https:// addresses with a host and without user information (a token goes in
// "deployToken", which never reaches a command line), no blanks or control characters.
std::optional<std::string> CheckRepositoryUrl(std::string_view url);
// Empty (the repository's default branch) or a valid branch name that does not start with "-".
std::optional<std::string> CheckBranch(std::string_view branch);
// A variable name: not empty, no "=", no control characters, and none that the container engine's
// client or the C library reads from its own environment (the values reach the container through
// that environment: see DockerRunEnvironment).
std::optional<std::string> CheckEnvVarName(std::string_view name);
// Every field of an accepted request that reaches a file, a child's arguments or a header: the
// four above, the token (no control characters), variable values (no NUL) and the build command
// (one line: it becomes one Dockerfile instruction).
std::optional<std::string> CheckDeployRequest(const DeployRequest& request);

// What this computer has, as the capacity check measures it.
struct SystemResources {
  int64_t cpu_cores = 0;
  int64_t memory_mib = 0;  // total
  int64_t disk_mib = 0;    // available under the home directory
};

struct Capacity {
  bool available = false;
  double available_cpu = 0;
  int64_t available_ram = 0;
  int64_t available_disk = 0;
  double current_load = 0;
  int64_t deployments = 0;
  int64_t max_deployments = 0;
};

// Each deployment is budgeted one core, 2,048 MiB and 5,120 MiB of disk out of 80% of the
// computer, and no node runs more than five.
Capacity ComputeCapacity(const SystemResources& system, int64_t active_deployments,
                         const ResourceConfig& wanted);
// Keys "available", "availableCpu", "availableRam", "availableDisk", "currentLoad",
// "deployments", "maxDeployments".
json::OrderedJson ToJson(const Capacity& capacity);

// The first run of decimal digits in the text, 0 when there is none.
int64_t FirstInteger(std::string_view text);
// The "total" column of the "Mem:" line of `free -m`.
std::optional<int64_t> TotalFromFree(std::string_view output);
// The fourth field of the second line of `df -m <dir>`: "unexpected df output" with fewer than two
// lines, "unexpected df output format" with fewer than four fields.
Result<int64_t> AvailableFromDf(std::string_view output);

// "tarnix-deployment-<id>" and "tarnix-deploy-<id>".
std::string ImageName(std::string_view id);
std::string ContainerName(std::string_view id);

// The Dockerfile for the application type, or "unsupported app type: <type>". The start command
// goes into CMD as a JSON string, so a quote in it cannot break the array.
Result<std::string> GenerateDockerfile(const DeploymentConfig& config);

// git's arguments for a shallow clone of an https repository: the protocol pinned to https,
// redirects refused (the token's header would follow them to another host), credential helpers
// and symbolic links off, "--" before the URL and the destination.
std::vector<std::string> GitCloneArguments(std::string_view url, std::string_view branch,
                                           std::string_view destination);
// The environment entries for that one git command: the owner's own git settings (global and
// system files) and LFS downloads left out, nothing asked on a terminal, and the token as an
// Authorization header (the token as user name, as in "https://<token>@host") configured for the
// repository's origin alone, never on the command line.
std::vector<std::string> GitEnvironment(std::string_view token, std::string_view url);
// "https://host[:port]" of an accepted repository address.
std::string RepositoryOrigin(std::string_view url);

// docker's arguments to run the image detached on the deployments' network, published on
// 127.0.0.1 only, with the limits. Variables are named ("-e NAME") but their values are not
// there: every local user can read a command line.
std::vector<std::string> DockerRunArguments(std::string_view id, int64_t host_port,
                                            const DeploymentConfig& config);
// The NAME=value entries that give `docker run` the values of the variables it names.
std::vector<std::string> DockerRunEnvironment(const DeploymentConfig& config);
// docker's arguments to create the deployments' network.
std::vector<std::string> DockerNetworkCreateArguments();

// What a tool printed, made safe to keep in a log that remote callers read: escape sequences
// (colours, cursor moves, titles) and control characters other than tab and line feed removed,
// a carriage return inside a line turned into a line break (progress updates become lines),
// one at a line's end dropped.
std::string StripTerminalControls(std::string_view text);

// Replaces every appearance of a secret (and of the header value carrying it) with "***".
class SecretScrubber {
 public:
  explicit SecretScrubber(std::string_view token);
  std::string Scrub(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace tarnix::web
