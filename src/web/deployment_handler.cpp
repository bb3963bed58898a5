// The deployment API's routes and its registry, kept in memory and in each deployment directory.
#include "web/deployment_handler.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "console/format.h"
#include "config/paths.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "web/deployment_state.h"

namespace tarnix::web {
namespace {

using Clock = std::chrono::system_clock;

// Owner read and write only: the mode Persist gives each deployment's registry file.
constexpr auto kRegistryFileMode = std::filesystem::perms(0600);

// Only live and building deployments count against capacity. Pending, stopped and failed ones do
// not.
bool Active(std::string_view status) { return status == kStatusLive || status == kStatusBuilding; }

// Whether one line of the text, without its surrounding blanks, is `line`.
bool HasLine(std::string_view text, std::string_view line) {
  // Walks the text one line at a time. find returns npos for the last line, and min turns that
  // into the text's size. Example: text "a\nb" with line "b". First end is 1 and "a" fails, so two
  // characters are dropped. Then end is min(npos, 1) = 1 and "b" matches.
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    if (Trim(text.substr(0, end)) == line) return true;
    // Capping at the size keeps the last line, which has no newline, from removing past the end.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return false;
}

// The smallest limits that mean what they say: "--cpus 0.00" and "--memory 0m" are no limit at
// all to the engine, and it refuses memory limits under 6 MiB.
constexpr double kMinCpuLimit = 0.01;
constexpr int64_t kMinRamLimitMib = 6;

// The limits a container runs with, against what this computer has (as the capacity check reports
// it available); the whole 400 text, naming the field, or nullopt.
std::optional<std::string> CheckResourceFloor(const ResourceConfig& resources) {
  // Written as a negated >= so that a NaN, which fails every comparison, is rejected along with
  // values that are too small.
  if (!(resources.min_cpu >= kMinCpuLimit)) {
    return fmt::format("Invalid config.resources.minCpu: must be at least {} cores", kMinCpuLimit);
  }
  // min_ram is a whole number of MiB, so 5 fails and 6 passes.
  if (resources.min_ram < kMinRamLimitMib) {
    return fmt::format("Invalid config.resources.minRam: must be at least {} MiB", kMinRamLimitMib);
  }
  return std::nullopt;
}

// Compares the request against a capacity. HandleDeploy computes that capacity with no active
// deployments and empty resources, so this bounds one deployment by the node itself.
std::optional<std::string> CheckResourceCeiling(const ResourceConfig& resources,
                                                const Capacity& capacity) {
  // {:g} prints 2 instead of 2.000000, and 0.5 as is.
  if (resources.min_cpu > capacity.available_cpu) {
    return fmt::format(
        "Invalid config.resources.minCpu: {:g} cores is more than the {:g} this node has available",
        resources.min_cpu, capacity.available_cpu);
  }
  if (resources.min_ram > capacity.available_ram) {
    return fmt::format(
        "Invalid config.resources.minRam: {} MiB is more than the {} MiB this node has available",
        resources.min_ram, capacity.available_ram);
  }
  return std::nullopt;
}

// nosniff tells browsers not to guess a type other than plain text for the log.
http::Headers LogHeaders() {
  return {{"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}};
}

// The log as it is now, in pieces: a log of any size costs one piece of memory. What the pipeline
// appends meanwhile is left for the next request (or a follower).
void ServeLog(const std::filesystem::path& log_path, const http::ServerRequest& request,
              http::ResponseWriter& writer) {
  // The error_code form of file_size does not throw. A missing or unreadable log becomes a 404
  // before any header is sent.
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(log_path, error);
  if (error) {
    (void)writer.Send(http::TextError(404, "Logs not available"));
    return;
  }
  // A false Start means the client is already gone, so nothing is read.
  if (!writer.Start(200, LogHeaders())) return;
  uint64_t offset = 0;
  // The size is fixed once, at the start. The loop also ends early when the request's stop is
  // signalled.
  while (offset < size && !request.stop.stop_requested()) {
    auto piece = platform::ReadFileAt(
        log_path, offset,
        static_cast<size_t>(std::min<uint64_t>(kLogServePieceBytes, size - offset)));
    // The answer has begun: a read that fails (the log was removed) can only end it early.
    if (!piece || piece->empty()) return;
    // Advances by the bytes actually returned, which can be fewer than asked.
    offset += piece->size();
    if (!writer.Write(*piece)) return;
  }
}

}  // namespace

// The disk path is what GetSystemResources hands to df. An empty home falls back to the working
// directory.
DeploymentOptions DefaultDeploymentOptions(http::LogSink log) {
  DeploymentOptions options;
  options.deployments_dir = config::AgentPath(config::kDeploymentsDirectory);
  const std::filesystem::path home = config::HomeOrHere();
  options.disk_path = home.empty() ? std::filesystem::path(".") : home;
  options.log = std::move(log);
  return options;
}

// log_ falls back to standard error when no sink is given. The registry is loaded here, so the map
// is filled before RegisterRoutes can expose it to any request.
DeploymentHandler::DeploymentHandler(DeploymentOptions options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : http::StandardErrorLog()),
      // The queue absorbs only the moment between a pipeline thread giving up its place and
      // becoming idle: admission is counted in running_pipelines_.
      pipelines_(options_.max_running_pipelines, options_.max_running_pipelines,
                 kPipelineThreadLinger) {
  LoadRegistry();
}

// Order matters. The shutdown stop comes first, so RunPipelines stops taking from pending_ and
// HandleDeploy answers 503. Then every pipeline is told to stop. The queue is taken under mu_, so
// no pipeline thread can pop an entry from it afterwards.
DeploymentHandler::~DeploymentHandler() {
  shutdown_.request_stop();
  std::deque<Queued> never_started;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, deployment] : deployments_) deployment->pipeline_stop.request_stop();
    never_started.swap(pending_);
  }
  // Deployments still waiting were never started: nothing of them is on disk to mark.
  for (Queued& queued : never_started) queued.deployment->SetPipelineRunning(false);
  pipelines_.Stop();
}

// Every route goes through the token guard. Only the logs route is a stream handler, because it
// writes its answer piece by piece.
void DeploymentHandler::RegisterRoutes(http::Router& router, const ApiTokenGuard& guard) {
  router.Handle("POST", "/capacity-check", guard.Guard([this](const http::ServerRequest& r) {
    return HandleCapacityCheck(r);
  }));
  router.Handle("POST", "/deploy",
                guard.Guard([this](const http::ServerRequest& r) { return HandleDeploy(r); }));
  router.HandleStream(
      "GET", "/deploy/{id}/logs",
      guard.Guard(http::StreamHandler(
          [this](const http::ServerRequest& r, http::ResponseWriter& w) { HandleLogs(r, w); })));
  router.Handle("POST", "/deploy/{id}/stop",
                guard.Guard([this](const http::ServerRequest& r) { return HandleStop(r); }));
  router.Handle("GET", "/deploy/{id}/status",
                guard.Guard([this](const http::ServerRequest& r) { return HandleStatus(r); }));
  router.Handle("DELETE", "/deploy/{id}",
                guard.Guard([this](const http::ServerRequest& r) { return HandleDelete(r); }));
}

// A directory is registered only if its record reads, decodes and names that same directory.
// Anything else is skipped with a log line and left on disk.
void DeploymentHandler::LoadRegistry() {
  auto entries = platform::ListDirectory(options_.deployments_dir);
  if (!entries) return;  // no deployments yet
  for (const platform::DirectoryEntry& entry : *entries) {
    // Skips plain files and names that CheckDeploymentId faults, so no record is loaded under a
    // name a deploy could not use.
    if (!entry.is_directory || CheckDeploymentId(entry.name)) continue;
    const std::filesystem::path dir = options_.deployments_dir / entry.name;
    const std::filesystem::path file = dir / std::string(kRegistryFileName);
    if (!platform::Exists(file)) continue;  // an orphan, cleared when its name is deployed again
    auto text = platform::ReadFile(file);
    // The default Result is never read: the !text test below comes first.
    auto record = text ? DecodeDeploymentRecord(*text) : Result<DeploymentRecord>();
    // A record naming another id would otherwise sit in the map under a key different from its own
    // deployment_id.
    if (!text || !record || record->deployment_id != entry.name) {
      const std::string cause = !text     ? text.error().message()
                                : !record ? record.error().message()
                                          : "it names another deployment";
      log_(fmt::format("Ignoring deployment record {}: {}", file.string(), cause));
      continue;
    }
    auto deployment = std::make_shared<Deployment>();
    deployment->dir = dir;
    deployment->log_path = dir / "logs.txt";
    deployment->record = std::move(*record);
    // Pending or building at load time means the previous process died mid-pipeline. Live, stopped
    // and failed records are kept exactly as saved.
    const bool interrupted =
        deployment->record.status == kStatusPending || deployment->record.status == kStatusBuilding;
    // Inserted before UpdateStatus, which then saves the failed status into the record file.
    deployments_.emplace(entry.name, deployment);
    if (interrupted) {
      // Its pipeline ended with the process that ran it.
      UpdateStatus(*deployment, kStatusFailed, "Deployment interrupted: the node stopped");
      WriteLog(*deployment, "ERROR", "Deployment interrupted: the node stopped");
    }
  }
}

// Returns a shared_ptr, so a handler keeps its deployment alive even if a delete erases it from
// the map meanwhile.
std::shared_ptr<DeploymentHandler::Deployment> DeploymentHandler::Find(
    const std::string& id) const {
  std::shared_lock lock(mu_);
  auto found = deployments_.find(id);
  return found == deployments_.end() ? nullptr : found->second;
}

// Measures fresh every time, disk included, rather than through the ProcessorsAndMemory cache.
http::Response DeploymentHandler::HandleCapacityCheck(const http::ServerRequest& request) {
  auto decoded = DecodeCapacityCheckRequest(request.body);
  if (!decoded) return http::TextError(400, "Invalid request: " + decoded.error().message());
  auto system = GetSystemResources();
  if (!system) {
    return http::TextError(500, "Failed to get system resources: " + system.error().message());
  }
  // The statuses are read after the registry lock is released: a stop holds its deployment's
  // lock while docker runs, and a deploy waiting for the registry must not wait for that.
  std::vector<std::shared_ptr<Deployment>> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(deployments_.size());
    for (const auto& [id, deployment] : deployments_) all.push_back(deployment);
  }
  int64_t active = 0;
  for (const auto& deployment : all) {
    if (Active(deployment->Status())) ++active;
  }
  return http::JsonResponse(ToJson(ComputeCapacity(*system, active, decoded->resources)));
}

// The checks run cheapest first: decode, required fields, request rules, floor, then ceiling. The
// ceiling uses the cached measurement. Nothing is registered until all of them pass.
http::Response DeploymentHandler::HandleDeploy(const http::ServerRequest& request) {
  auto decoded = DecodeDeployRequest(request.body);
  if (!decoded) return http::TextError(400, "Invalid request: " + decoded.error().message());
  DeployRequest& deploy = *decoded;
  // A port of 0 counts as missing.
  if (deploy.deployment_id.empty() || deploy.repository_url.empty() || deploy.port == 0) {
    return http::TextError(400, "Missing required fields: deploymentId, repositoryUrl, port");
  }
  if (auto fault = CheckDeployRequest(deploy)) return http::TextError(400, *fault);
  if (auto fault = CheckResourceFloor(deploy.config.resources)) {
    return http::TextError(400, *fault);
  }
  auto system = ProcessorsAndMemory();
  if (!system) {
    return http::TextError(500, "Failed to get system resources: " + system.error().message());
  }
  if (auto fault = CheckResourceCeiling(deploy.config.resources, ComputeCapacity(*system, 0, {}))) {
    return http::TextError(400, *fault);
  }
  if (shutdown_.stop_requested()) return http::TextError(503, "Node is shutting down");

  auto deployment = std::make_shared<Deployment>();
  deployment->dir = options_.deployments_dir / deploy.deployment_id;
  deployment->log_path = deployment->dir / "logs.txt";
  DeploymentRecord& record = deployment->record;
  record.deployment_id = deploy.deployment_id;
  record.status = kStatusPending;
  record.port = deploy.port;
  record.repository_url = deploy.repository_url;
  record.branch = deploy.branch;
  record.config = deploy.config;
  record.started_at = record.updated_at = Clock::now();
  // Set before the deployment becomes visible. Followers and stops then treat a queued deployment
  // as running until it starts or is dequeued.
  deployment->pipeline_running = true;
  bool start_now = false;
  {
    std::unique_lock lock(mu_);
    // Any existing id answers 409, stopped or failed ones too: it must be deleted first.
    if (deployments_.contains(deploy.deployment_id)) {
      return http::TextError(409, "Deployment already exists");
    }
    // Admission is counted here under mu_. Example: with max_running_pipelines 2 and two running,
    // a third waits if pending_ has room, otherwise it gets 503.
    if (running_pipelines_ < options_.max_running_pipelines) {
      ++running_pipelines_;
      start_now = true;
    } else if (pending_.size() < options_.max_pending_deployments) {
      pending_.push_back({deployment, deploy.deploy_token});
    } else {
      return http::TextError(
          503, fmt::format("Too many deployments in progress ({} running, {} waiting): try again "
                           "when one has finished",
                           running_pipelines_, pending_.size()));
    }
    // Reached only on the two admitted paths. Every refusal above leaves no trace.
    deployments_.emplace(deploy.deployment_id, deployment);
  }
  if (start_now) {
    // Submitted outside mu_. The token moves into the task, while the queued path keeps a copy.
    const bool started =
        pipelines_.Submit([this, queued = Queued{deployment, std::move(deploy.deploy_token)}] {
          RunPipelines(queued);
        });
    // The pool refused, so the slot is given back. The deployment stays registered as failed and
    // is no longer seen as running.
    if (!started) {
      {
        std::unique_lock lock(mu_);
        --running_pipelines_;
      }
      UpdateStatus(*deployment, kStatusFailed, "Deployment interrupted: the node stopped");
      deployment->SetPipelineRunning(false);
      return http::TextError(503, "Node is shutting down");
    }
  }
  // Says pending whether the pipeline started now or was queued.
  json::OrderedJson answer = {{"deploymentId", deploy.deployment_id},
                              {"status", kStatusPending},
                              {"message", "Deployment started"},
                              {"port", deploy.port}};
  return http::JsonResponse(answer);
}

void DeploymentHandler::HandleLogs(const http::ServerRequest& request,
                                   http::ResponseWriter& writer) {
  // Non-streaming requests get the log as it is now. Streaming ones follow it below.
  auto deployment = Find(request.PathValue("id"));
  if (!deployment) {
    (void)writer.Send(http::TextError(404, "Deployment not found"));
    return;
  }
  if (!platform::Exists(deployment->log_path)) {
    (void)writer.Send(http::TextError(404, "Logs not available"));
    return;
  }
  if (request.QueryValue("stream") != "true") {
    ServeLog(deployment->log_path, request, writer);
    return;
  }
  // Follow the log while its pipeline runs, which writes its last lines after the final status.
  // A follower sleeps until the pipeline wakes it (or the interval passes) and ends as soon as its
  // client is gone, so it holds its stream thread no longer than someone reads.
  uint64_t offset = 0;
  bool started = false;
  while (!request.stop.stop_requested()) {
    // Taken before the read. An append landing between the read and the wait has already changed
    // the version away from seen.
    const uint64_t seen = deployment->LogVersion();
    // Looked at before the read: once the pipeline is over, this read reaches the log's end.
    const bool running = deployment->PipelineRunning();
    auto piece = platform::ReadFileAt(deployment->log_path, offset, kLogPieceBytes);
    if (!piece) {
      // Before headers, a read failure can still be a 500. After them, the stream can only end.
      if (!started) (void)writer.Send(http::TextError(500, "Failed to open log file"));
      return;
    }
    if (!started) {
      started = true;
      if (!writer.Start(200, LogHeaders())) return;
    }
    if (!piece->empty()) {
      offset += piece->size();
      if (!writer.Write(*piece)) return;
      // Keeps reading without waiting while there is data.
      continue;
    }
    // The pipeline was over before this empty read, so the whole log has been sent.
    if (!running) return;
    deployment->WaitForLogChange(seen, options_.log_follow_interval, request.stop);
  }
}

// Steps in order: leave the queue if waiting, mark stop_requested, end the pipeline if one runs,
// then stop under control_mu.
http::Response DeploymentHandler::HandleStop(const http::ServerRequest& request) {
  auto deployment = Find(request.PathValue("id"));
  if (!deployment) return http::TextError(404, "Deployment not found");
  // A deployment still waiting leaves the queue and never starts.
  bool dequeued = false;
  {
    std::unique_lock lock(mu_);
    auto waiting = std::ranges::find_if(
        pending_, [&](const Queued& queued) { return queued.deployment == deployment; });
    if (waiting != pending_.end()) {
      pending_.erase(waiting);
      dequeued = true;
    }
  }
  {
    std::unique_lock lock(deployment->mu);
    // From here UpdateStatus accepts only stopped. A pipeline ending with failed or live cannot
    // overwrite the stop.
    deployment->stop_requested = true;
  }
  if (dequeued) {
    deployment->SetPipelineRunning(false);
  } else {
    // A pipeline still cloning or building ends now; one starting its container finishes that,
    // so the container it made is known and removed below.
    deployment->pipeline_stop.request_stop();
    // The wait gave up because the request was stopped. The deployment keeps stop_requested set.
    if (!deployment->WaitForPipelineEnd(request.stop)) {
      return http::TextError(503, "Node is shutting down");
    }
  }
  {
    std::lock_guard control(deployment->control_mu);
    // A delete that got control_mu first has already removed everything.
    if (deployment->Removed()) return http::TextError(404, "Deployment not found");
    if (dequeued) {
      // A dequeued deployment never ran, so it has no container. Only its status changes, with no
      // log line.
      UpdateStatus(*deployment, kStatusStopped, "");
    } else if (auto stopped = StopDeployment(*deployment, request.stop); !stopped) {
      return http::TextError(500, "Failed to stop deployment: " + stopped.error().message());
    }
  }
  json::OrderedJson answer = {{"deploymentId", deployment->record.deployment_id},
                              {"message", "Deployment stopped successfully"},
                              {"status", kStatusStopped}};
  return http::JsonResponse(answer);
}

http::Response DeploymentHandler::HandleStatus(const http::ServerRequest& request) {
  auto deployment = Find(request.PathValue("id"));
  if (!deployment) return http::TextError(404, "Deployment not found");
  return http::JsonResponse(ToJson(deployment->Snapshot()));
}

// control_mu is held throughout, so a stop and a delete of the same deployment never interleave.
http::Response DeploymentHandler::HandleDelete(const http::ServerRequest& request) {
  auto deployment = Find(request.PathValue("id"));
  if (!deployment) return http::TextError(404, "Deployment not found");
  const std::string& id = deployment->record.deployment_id;
  std::lock_guard control(deployment->control_mu);
  // A pipeline that is over never runs again, so a stopped or failed deployment whose pipeline
  // ended stays as it is while it is removed: only a stop could change it, and stops wait for
  // control_mu.
  const std::string status = deployment->Status();
  if (deployment->Removed()) return http::TextError(404, "Deployment not found");
  // Only stopped or failed deployments whose pipeline ended may go. Example: a live one answers
  // "Deployment is live", and a stopped one whose pipeline still runs answers "still running".
  if ((status != kStatusStopped && status != kStatusFailed) || deployment->PipelineRunning()) {
    return http::TextError(
        409, fmt::format(
                 "Deployment is {}: stop it before removing it",
                 status == kStatusFailed || status == kStatusStopped ? "still running" : status));
  }
  // Runs docker with the request's stop and no timeout. A nonzero exit becomes an error.
  auto docker = [&](std::vector<std::string> arguments) -> Result<std::string> {
    platform::ProcessOptions process;
    process.argv = {"docker"};
    process.argv.insert(process.argv.end(), arguments.begin(), arguments.end());
    process.extra_environment = options_.tool_environment;
    process.stop = request.stop;
    auto result = platform::RunProcess(process);
    if (!result) return std::unexpected(result.error());
    if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
    return std::move(result->output);
  };
  // Each failure logs and answers 500 but leaves the deployment registered, so the delete can be
  // retried. Whatever was removed stays removed.
  auto failed = [&](std::string_view what, const Error& error) {
    log_(fmt::format("[Deployment {}] failed to remove {}: {}", id, what, error.message()));
    return http::TextError(
        500, fmt::format("Failed to remove deployment: {}: {}", what, error.message()));
  };
  // Asked by exact name: the engine's name filter matches parts of names.
  const std::string container = ContainerName(id);
  // Lists every container, stopped ones too, with untruncated names. A filter for "app" would also
  // match "app-2".
  auto names = docker({"ps", "--all", "--no-trunc", "--format", "{{.Names}}"});
  if (!names) return failed("container", names.error());
  if (HasLine(*names, container)) {
    // Removed only when present, so an already missing container is no error.
    if (auto removed = docker({"rm", "--force", container}); !removed) {
      return failed("container", removed.error());
    }
  }
  const std::string image = ImageName(id);
  // --quiet prints only image ids. Empty output means there is no image to remove.
  auto images = docker({"images", "--quiet", image});
  if (!images) return failed("image", images.error());
  if (!Trim(*images).empty()) {
    // The container goes first because the engine refuses to remove an image a container still
    // uses.
    if (auto removed = docker({"rmi", image}); !removed) return failed("image", removed.error());
  }
  {
    // Under persist_mu no record write is half done, and none starts after: the directory stays
    // gone.
    std::lock_guard persist(deployment->persist_mu);
    if (auto cleared = platform::RemoveAll(deployment->dir); !cleared) {
      return failed("directory", cleared.error());
    }
    std::unique_lock lock(deployment->mu);
    // Set under persist_mu. Persist checks it under the same lock, so no later write recreates the
    // directory, and UpdateStatus ignores this deployment from now on.
    deployment->removed = true;
  }
  {
    std::unique_lock lock(mu_);
    auto found = deployments_.find(id);
    // Erased only if the entry is still this object.
    if (found != deployments_.end() && found->second == deployment) deployments_.erase(found);
  }
  // Wakes followers, whose next read of the removed log fails and ends their stream.
  deployment->NotifyFollowers();
  log_(fmt::format("[Deployment {}] removed", id));
  json::OrderedJson answer = {{"deploymentId", id}, {"message", "Deployment removed"}};
  return http::JsonResponse(answer);
}

// A pool thread keeps its admission slot and takes the next waiting deployment itself. The count
// drops only when nothing waits or the node shuts down, and always under mu_, so HandleDeploy sees
// a consistent count.
void DeploymentHandler::RunPipelines(Queued first) {
  Queued current = std::move(first);
  while (true) {
    ExecuteDeploy(current.deployment, current.token);
    std::unique_lock lock(mu_);
    // On shutdown, whatever still waits is left for the destructor to mark.
    if (pending_.empty() || shutdown_.stop_requested()) {
      --running_pipelines_;
      return;
    }
    current = std::move(pending_.front());
    pending_.pop_front();
  }
}

// Measures processors and memory at most once per kResourceMeasureLifetime, under resources_mu_. A
// failure is returned but not cached, so the next call measures again. The steady clock keeps
// wall-clock changes from affecting the cache's age.
Result<SystemResources> DeploymentHandler::ProcessorsAndMemory() {
  std::lock_guard lock(resources_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (resources_ && now - resources_measured_ < kResourceMeasureLifetime) return *resources_;
  auto measured = MeasureProcessorsAndMemory();
  if (!measured) return measured;
  resources_ = *measured;
  resources_measured_ = now;
  return measured;
}

void DeploymentHandler::UpdateStatus(Deployment& deployment, std::string_view status,
                                     std::string_view message) {
  {
    std::unique_lock lock(deployment.mu);
    // A removed deployment keeps no status, and no record is written for it.
    if (deployment.removed) return;
    if (deployment.stop_requested && status != kStatusStopped) return;
    deployment.record.status = status;
    deployment.record.updated_at = Clock::now();
  }
  // An empty message writes no log line, as for a dequeued stop, but the status is still saved.
  if (!message.empty()) {
    log_(fmt::format("[Deployment {}] {}: {}", deployment.record.deployment_id, status, message));
  }
  // Saved and announced outside deployment.mu, so followers never wait on the write.
  Persist(deployment);
  deployment.NotifyFollowers();
}

void DeploymentHandler::WriteLog(Deployment& deployment, std::string_view level,
                                 std::string_view message) {
  AppendLog(deployment, LogLine(Clock::now(), level, message));
}

// The first append in this process reads the file's size, taking 0 when it is missing. Appends go
// through while the total stays within log_limit. Example: a limit of 100 and size 90 takes a
// 10-byte line, making 100. A 1-byte line after that writes the cut line instead. Nothing is
// written after the cut.
void DeploymentHandler::AppendLog(Deployment& deployment, std::string_view text) {
  {
    std::lock_guard lock(deployment.log_write_mu);
    if (deployment.log_cut) return;
    if (!deployment.log_size) {
      // A log written by an earlier process may already be full (its cut line is past the limit).
      std::error_code error;
      const uint64_t size = std::filesystem::file_size(deployment.log_path, error);
      deployment.log_size = error ? 0 : size;
      if (*deployment.log_size >= options_.log_limit) {
        deployment.log_cut = true;
        return;
      }
    }
    if (*deployment.log_size + text.size() <= options_.log_limit) {
      // The size grows only when the append succeeds, so a failed write does not count against the
      // limit.
      if (platform::AppendToLog(deployment.log_path, text, platform::kPrivateFileMode)) {
        *deployment.log_size += text.size();
      }
    } else {
      // The cut line itself goes past the limit, which is why an earlier process's log can already
      // be full.
      deployment.log_cut = true;
      (void)platform::AppendToLog(deployment.log_path,
                                  LogLine(Clock::now(), "ERROR",
                                          fmt::format("Log cut at {}: nothing more is written",
                                                      console::FormatSizeLimit(options_.log_limit))),
                                  platform::kPrivateFileMode);
    }
  }
  // Early returns skip this, since nothing was written.
  deployment.NotifyFollowers();
}

// Under persist_mu, a delete cannot remove the directory in the middle of this write. A failure is
// only logged, and the in-memory record stays as it is.
void DeploymentHandler::Persist(Deployment& deployment) {
  std::lock_guard persist(deployment.persist_mu);
  if (deployment.Removed()) return;
  // Indented by 2 and ended with a newline. LoadRegistry decodes the same format back.
  const std::string text = json::Encode(ToJson(deployment.Snapshot()), 2) + "\n";
  Status written = platform::CreatePrivateDirectories(deployment.dir, options_.deployments_dir);
  if (written) {
    written = platform::WriteFileAtomic(deployment.dir / std::string(kRegistryFileName), text,
                                        kRegistryFileMode);
  }
  if (!written) {
    log_(fmt::format("[Deployment {}] failed to save its record: {}",
                     deployment.record.deployment_id, written.error().message()));
  }
}

// Processors and memory are measured fresh, not from the cache. The disk figure comes from df -m
// on disk_path, in MiB, under the probe timeout.
Result<SystemResources> DeploymentHandler::GetSystemResources() {
  auto system = MeasureProcessorsAndMemory();
  if (!system) return system;
  platform::ProcessOptions process;
  process.argv = {"df", "-m", options_.disk_path.string()};
  process.extra_environment = options_.tool_environment;
  process.timeout = options_.probe_timeout;
  auto df = platform::RunProcess(process);
  if (!df) return std::unexpected(df.error());
  if (auto failure = platform::ExitFailure(*df)) return std::unexpected(*failure);
  auto disk = AvailableFromDf(df->output);
  if (!disk) return std::unexpected(disk.error());
  system->disk_mib = *disk;
  return system;
}

// Each probe is tried with a fallback: nproc, then sysctl hw.ncpu. A core count failing both is an
// error.
Result<SystemResources> DeploymentHandler::MeasureProcessorsAndMemory() {
  auto run = [&](std::vector<std::string> argv) -> Result<std::string> {
    platform::ProcessOptions process;
    process.argv = std::move(argv);
    process.extra_environment = options_.tool_environment;
    process.timeout = options_.probe_timeout;
    auto result = platform::RunProcess(process);
    if (!result) return std::unexpected(result.error());
    if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
    return std::move(result->output);
  };
  SystemResources system;
  auto cores = run({"nproc"});
  if (!cores) cores = run({"sysctl", "-n", "hw.ncpu"});
  if (!cores) return std::unexpected(cores.error());
  system.cpu_cores = FirstInteger(Trim(*cores));

  // free -m reports MiB. Its fallback hw.memsize reports bytes, so 17179869184 becomes 16384. If
  // both fail, memory_mib keeps its default and no error is returned.
  if (auto free = run({"free", "-m"}); free && TotalFromFree(*free)) {
    system.memory_mib = *TotalFromFree(*free);
  } else if (auto bytes = run({"sysctl", "-n", "hw.memsize"})) {
    system.memory_mib = FirstInteger(Trim(*bytes)) / (1024 * 1024);
  }
  return system;
}

}  // namespace tarnix::web
