// The deployment API: its five routes, the registry of deployments, and the pipeline that takes
// one deployment from an https Git repository to a running container.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "http/handler.h"
#include "http/log.h"
#include "http/router.h"
#include "http/worker_pool.h"
#include "web/api_token.h"
#include "web/deployment_records.h"

namespace tarnix::web {

// The clone and the image build each end (their process group killed) after this long.
inline constexpr std::chrono::minutes kCloneTimeout{30};
inline constexpr std::chrono::minutes kBuildTimeout{30};
// nproc, free, df and sysctl answer at once; one that hangs fails the capacity check instead of
// holding a handler thread.
inline constexpr std::chrono::seconds kProbeTimeout{10};
// A clone or build that is stopped gets this long to end after the terminate signal.
inline constexpr std::chrono::seconds kChildStopGrace{5};
// A log follower looks at the file and the status this often when nothing wakes it earlier.
inline constexpr std::chrono::seconds kLogFollowInterval{1};
// A log follower reads and sends the file in pieces of this size.
inline constexpr size_t kLogPieceBytes = 4096;
// The plain log route reads and sends the file in pieces of this size.
inline constexpr size_t kLogServePieceBytes = 64 * 1024;
// A deployment's log holds at most this much; then one line says it was cut and nothing more is
// written, so a build that prints without end cannot fill the disk or a reader's memory.
inline constexpr uint64_t kLogLimitBytes = 10 * 1024 * 1024;
// Pipelines that run at once: the capacity rule's most deployments. Accepted deployments beyond
// that wait as "pending", at most kMaxPendingDeployments of them; further requests answer 503 and
// register nothing, so a flood of new identifiers cannot start unbounded clones and builds.
inline constexpr size_t kMaxRunningPipelines = static_cast<size_t>(kMaxDeployments);
inline constexpr size_t kMaxPendingDeployments = 20;
// A deploy request checks its resource limits against the cores and memory measured at most this
// long ago, so a flood of requests does not start a flood of nproc and free.
inline constexpr std::chrono::seconds kResourceMeasureLifetime{60};
// A pipeline thread that found no new deployment for this long ends.
inline constexpr std::chrono::seconds kPipelineThreadLinger{60};
// The registry file in each deployment directory.
inline constexpr std::string_view kRegistryFileName = "deployment.json";

struct DeploymentOptions {
  // Where deployment directories go: "~/.tarnix/deployments".
  std::filesystem::path deployments_dir;
  // Whose free space the capacity check measures (`df -m`): the home directory.
  std::filesystem::path disk_path;
  // NAME=value entries added to the environment of every outside program (git, docker, nproc,
  // free, df, sysctl); the program's own environment is inherited. Tests give PATH and the fakes'
  // settings here, since the environment is written only at start-up.
  std::vector<std::string> tool_environment;
  std::chrono::milliseconds clone_timeout = kCloneTimeout;
  uint64_t clone_size_limit = kCloneSizeLimit;
  std::chrono::milliseconds build_timeout = kBuildTimeout;
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
  std::chrono::milliseconds child_stop_grace = kChildStopGrace;
  std::chrono::milliseconds log_follow_interval = kLogFollowInterval;
  uint64_t log_limit = kLogLimitBytes;
  size_t max_running_pipelines = kMaxRunningPipelines;
  size_t max_pending_deployments = kMaxPendingDeployments;
  // The diagnostic log; empty means http::StandardErrorLog().
  http::LogSink log;
};

// The options for this user: "~/.tarnix/deployments", df on the home directory. Without a known
// home directory both are relative to the working directory.
DeploymentOptions DefaultDeploymentOptions(http::LogSink log = {});

// The deployment API and its pipelines.
//
// The registry lives on disk: every deployment directory holds "deployment.json" (0600, replaced
// atomically) with the deployment's record, so a restarted node still knows its deployments for
// status, stop, logs, the capacity count and the 409 on a reused identifier. A deployment that was
// pending or building when the node went away is marked failed when the registry is loaded. A
// directory without a readable record (left by a crash) belongs to no deployment and is cleared
// when its identifier is deployed again.
//
// Threads: the route handlers run on the server's handler and stream threads, any number at once;
// each accepted deployment runs its pipeline on a thread of its own. Construction, RegisterRoutes
// and destruction happen on one owning thread while no request is being served (before the server
// starts, after it is gone).
class DeploymentHandler {
 public:
  // Loads the registry from options.deployments_dir; unreadable records are skipped and logged.
  explicit DeploymentHandler(DeploymentOptions options);
  // Ends every running pipeline (its clone or build is terminated; the deployment is marked failed
  // with the reason in its log) and waits for them.
  ~DeploymentHandler();
  DeploymentHandler(const DeploymentHandler&) = delete;
  DeploymentHandler& operator=(const DeploymentHandler&) = delete;

  // Adds the six routes, each behind `guard`: POST "/capacity-check", POST "/deploy",
  // GET "/deploy/{id}/logs" (a streamed route: it counts against the server's stream limit),
  // POST "/deploy/{id}/stop", GET "/deploy/{id}/status", DELETE "/deploy/{id}". The handler must
  // outlive the server.
  void RegisterRoutes(http::Router& router, const ApiTokenGuard& guard = {});

  // The route operations, for callers that route themselves.
  http::Response HandleCapacityCheck(const http::ServerRequest& request);
  http::Response HandleDeploy(const http::ServerRequest& request);
  void HandleLogs(const http::ServerRequest& request, http::ResponseWriter& writer);
  http::Response HandleStop(const http::ServerRequest& request);
  http::Response HandleStatus(const http::ServerRequest& request);
  // Removes a stopped or failed deployment: its container and image, its directory and its
  // registry entry, so its identifier can be deployed again. 409 while it is pending, building or
  // live; 500 when docker or the file system fails (the deployment is then kept).
  http::Response HandleDelete(const http::ServerRequest& request);

  // CPU cores, total memory and free disk space, through nproc (or sysctl hw.ncpu), free -m (or
  // sysctl hw.memsize) and df -m.
  Result<SystemResources> GetSystemResources();

 private:
  struct Deployment;

  void LoadRegistry();
  std::shared_ptr<Deployment> Find(const std::string& id) const;
  // A deployment accepted but not yet started, with the token its clone needs.
  struct Queued {
    std::shared_ptr<Deployment> deployment;
    std::string token;
  };
  // Runs `first` and then, on the same thread, the deployments waiting, oldest first, until none
  // waits.
  void RunPipelines(Queued first);
  // The cores and memory, measured at most kResourceMeasureLifetime ago (disk_mib is left 0).
  Result<SystemResources> ProcessorsAndMemory();
  // The cores and memory measured now (disk_mib is left 0).
  Result<SystemResources> MeasureProcessorsAndMemory();
  // The pipeline of one deployment, on its own thread.
  void ExecuteDeploy(const std::shared_ptr<Deployment>& deployment, const std::string& token);
  Status CloneRepository(Deployment& deployment, const std::string& token,
                         const std::filesystem::path& destination);
  Status BuildContainer(Deployment& deployment, const std::filesystem::path& repository);
  Result<std::string> StartContainer(Deployment& deployment);
  // Fails, leaving the status as it was, when the container could not be stopped or removed.
  Status StopDeployment(Deployment& deployment, std::stop_token stop);
  // Sets the status unless a stop request came first; a message also goes to the diagnostic log.
  void UpdateStatus(Deployment& deployment, std::string_view status, std::string_view message);
  void WriteLog(Deployment& deployment, std::string_view level, std::string_view message);
  // Appends to the deployment's log up to options_.log_limit; the piece that would go past it is
  // replaced by one line saying the log was cut, and later pieces are dropped.
  void AppendLog(Deployment& deployment, std::string_view text);
  void Persist(Deployment& deployment);

  const DeploymentOptions options_;
  http::LogSink log_;
  // Requested by the destructor: running pipelines end, docker run included.
  std::stop_source shutdown_;

  // Lock order: mu_ before any Deployment's locks, never the other way round.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Deployment>> deployments_;  // guarded by mu_
  // Accepted deployments waiting for a pipeline thread, oldest first.
  std::deque<Queued> pending_;  // guarded by mu_
  // Threads running pipelines (each takes the waiting ones when its own is over).
  size_t running_pipelines_ = 0;  // guarded by mu_

  // Taken alone: a deploy's resource check measures under it, so concurrent requests share one
  // measurement.
  std::mutex resources_mu_;
  std::optional<SystemResources> resources_;                  // guarded by resources_mu_
  std::chrono::steady_clock::time_point resources_measured_;  // guarded by resources_mu_

  // One thread per running pipeline, at most options_.max_running_pipelines; a thread whose
  // pipeline ended takes the next one, so a deploy request rarely waits for a thread to be made.
  http::WorkerPool pipelines_;
};

}  // namespace tarnix::web
