// The deployment pipeline: clone, Dockerfile, image build, container start; and the stop.
#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/strings.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread_priority.h"
#include "web/deployment_handler.h"
#include "web/deployment_state.h"

namespace tarnix::web {
namespace {

using Clock = std::chrono::system_clock;

// "30 minutes", or seconds for limits that are no whole number of minutes (tests shrink them).
std::string DescribeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 60000 == 0) return fmt::format("{} minutes", limit.count() / 60000);
  return fmt::format("{} seconds", limit.count() / 1000.0);
}

// Runs a program with both output streams through `on_line`, a line at a time, so its output can
// be scrubbed before it is written anywhere. The time limit and a stop request end the whole
// process group (terminate, then kill after `grace`). Fails only when the program cannot start.
Result<platform::ProcessResult> RunLineByLine(
    platform::SpawnOptions spawn, std::chrono::milliseconds timeout, std::stop_token stop,
    std::chrono::milliseconds grace, const std::function<void(std::string_view)>& on_line) {
  spawn.output = platform::OutputTarget::Pipe();
  spawn.error = platform::OutputTarget::SameAsOutput();
  auto child = platform::ChildProcess::Spawn(spawn);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<platform::LineReader> lines = child->TakeOutputLines();

  platform::ProcessResult result;
  std::stop_source reader_stop;
  std::mutex mu;
  std::condition_variable_any reader_changed;
  bool reader_done = false;  // guarded by mu
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::jthread waiter([&] {
    std::optional<platform::ExitStatus> status = child->WaitUntil(deadline, stop);
    if (!status) {
      (stop.stop_requested() ? result.stopped : result.timed_out) = true;
      status = child->Terminate(grace);
    }
    result.exit_code = status->exit_code;
    result.signal = status->signal;
    // Whatever the program left in the pipe is read; a grandchild that keeps the pipe open does
    // not hold the pipeline.
    std::unique_lock lock(mu);
    if (!reader_changed.wait_for(lock, platform::kDrainLimitAfterExit,
                                 [&] { return reader_done; })) {
      reader_stop.request_stop();
    }
  });
  while (auto line = lines->ReadLine(reader_stop.get_token())) on_line(*line);
  {
    std::lock_guard lock(mu);
    reader_done = true;
    reader_changed.notify_all();
  }
  waiter.join();
  return result;
}

}  // namespace

void DeploymentHandler::ExecuteDeploy(const std::shared_ptr<Deployment>& deployment,
                                      const std::string& token) {
  Deployment& d = *deployment;
  // Whatever happens below, a stop waiting for this pipeline may go on once it is over.
  struct EndSignal {
    Deployment& d;
    ~EndSignal() { d.SetPipelineRunning(false); }
  } end_signal{d};
  // Builds are background work: the node's answers (and the owner's own programs) come first.
  platform::LowerThisThreadPriority();
  const std::stop_token stop = d.pipeline_stop.get_token();
  if (stop.stop_requested()) return;

  // No known deployment owns this directory (the identifier is new to the registry): it is a
  // leftover of a crash, and a clone into it would fail.
  if (platform::Exists(d.dir)) {
    if (auto cleared = platform::RemoveAll(d.dir); !cleared) {
      UpdateStatus(d, kStatusFailed,
                   fmt::format("Failed to create directory: {}", cleared.error().message()));
      return;
    }
  }
  if (auto created = platform::CreateDirectories(d.dir, std::filesystem::perms(0755)); !created) {
    UpdateStatus(d, kStatusFailed,
                 fmt::format("Failed to create directory: {}", created.error().message()));
    return;
  }
  if (auto log = platform::WriteFileAtomic(d.log_path, "", std::filesystem::perms(0644)); !log) {
    UpdateStatus(d, kStatusFailed,
                 fmt::format("Failed to create log file: {}", log.error().message()));
    return;
  }
  UpdateStatus(d, kStatusBuilding, "");
  WriteLog(d, "INFO", "Starting deployment process");
  WriteLog(d, "INFO", fmt::format("Cloning repository: {}", d.record.repository_url));

  const std::filesystem::path repository = d.dir / "repo";
  // The clone's metadata goes on every way out once the clone was tried.
  struct CredentialCleanup {
    std::filesystem::path git_dir;
    ~CredentialCleanup() { (void)platform::RemoveAll(git_dir); }
  } cleanup{repository / ".git"};

  auto fail = [&](std::string_view step, const Error& error) {
    if (stop.stop_requested()) {
      const bool by_request = [&] {
        std::shared_lock lock(d.mu);
        return d.stop_requested;
      }();
      if (by_request) {
        WriteLog(d, "INFO", "Deployment stopped before it was live");
      } else {
        WriteLog(d, "ERROR", "Deployment interrupted: the node stopped");
        UpdateStatus(d, kStatusFailed, "Deployment interrupted: the node stopped");
      }
      return;
    }
    const std::string message = fmt::format("{} failed: {}", step, error.message());
    UpdateStatus(d, kStatusFailed, message);
    WriteLog(d, "ERROR", message);
  };

  if (auto cloned = CloneRepository(d, token, repository); !cloned) {
    return fail("Clone", cloned.error());
  }
  WriteLog(d, "INFO", "Building container");
  if (auto built = BuildContainer(d, repository); !built) return fail("Build", built.error());
  if (stop.stop_requested()) return fail("Build", Error("stopped"));
  WriteLog(d, "INFO", fmt::format("Starting container on port {}", d.record.port));
  auto container = StartContainer(d);
  if (!container) return fail("Start", container.error());
  {
    std::unique_lock lock(d.mu);
    d.record.container_id = *container;
    d.record.updated_at = Clock::now();
  }
  UpdateStatus(d, kStatusLive, "");
  WriteLog(d, "INFO", "Deployment live");
  (void)platform::RemoveAll(repository / ".git");
  WriteLog(d, "INFO", "Credentials cleaned up");
}

Status DeploymentHandler::CloneRepository(Deployment& d, const std::string& token,
                                          const std::filesystem::path& destination) {
  platform::SpawnOptions spawn;
  spawn.argv = GitCloneArguments(d.record.repository_url, d.record.branch, destination.string());
  spawn.extra_environment = options_.tool_environment;
  for (std::string& entry : GitEnvironment(token)) {
    spawn.extra_environment.push_back(std::move(entry));
  }
  const SecretScrubber scrubber(token);
  auto result = RunLineByLine(
      spawn, options_.clone_timeout, d.pipeline_stop.get_token(), options_.child_stop_grace,
      [&](std::string_view line) { AppendLog(d, scrubber.Scrub(line) + "\n"); });
  if (!result) return std::unexpected(Error(scrubber.Scrub(result.error().message())));
  if (result->timed_out) {
    return Fail("clone timeout after {}", DescribeLimit(options_.clone_timeout));
  }
  if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
  return Ok();
}

Status DeploymentHandler::BuildContainer(Deployment& d, const std::filesystem::path& repository) {
  // Only a Dockerfile that is certainly absent is generated; a check that fails for another
  // reason leaves the repository as it is and lets the build report it.
  const std::filesystem::path dockerfile = repository / "Dockerfile";
  if (!platform::Exists(dockerfile)) {
    auto content = GenerateDockerfile(d.record.config);
    Status written =
        content ? platform::WriteFileAtomic(dockerfile, *content, std::filesystem::perms(0644))
                : Status(std::unexpected(content.error()));
    if (!written) return Wrap(written.error(), "failed to generate Dockerfile");
  }
  platform::SpawnOptions spawn;
  spawn.argv = {"docker", "build", "-t", ImageName(d.record.deployment_id), repository.string()};
  spawn.extra_environment = options_.tool_environment;
  auto result = RunLineByLine(
      spawn, options_.build_timeout, d.pipeline_stop.get_token(), options_.child_stop_grace,
      [&](std::string_view line) { AppendLog(d, std::string(line) + "\n"); });
  if (!result) return std::unexpected(result.error());
  if (result->timed_out) {
    return Fail("build timeout after {}", DescribeLimit(options_.build_timeout));
  }
  if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
  return Ok();
}

Result<std::string> DeploymentHandler::StartContainer(Deployment& d) {
  platform::ProcessOptions process;
  process.argv = DockerRunArguments(d.record.deployment_id, d.record.port, d.record.config);
  process.extra_environment = options_.tool_environment;
  process.merge_error_into_output = true;
  // A stop of this deployment waits for the container to exist rather than leave it unknown;
  // only the node's shutdown cuts the start short.
  process.stop = shutdown_.get_token();
  auto result = platform::RunProcess(process);
  if (!result) return std::unexpected(result.error());
  if (auto failure = platform::ExitFailure(*result)) {
    AppendLog(d, result->output);
    return std::unexpected(*failure);
  }
  return std::string(Trim(result->output));
}

void DeploymentHandler::StopDeployment(Deployment& d, std::stop_token stop) {
  const std::string image = ImageName(d.record.deployment_id);
  auto docker = [&](std::vector<std::string> arguments) -> Status {
    platform::ProcessOptions process;
    process.argv = {"docker"};
    process.argv.insert(process.argv.end(), arguments.begin(), arguments.end());
    process.extra_environment = options_.tool_environment;
    process.merge_error_into_output = true;
    process.stop = stop;
    auto result = platform::RunProcess(process);
    if (!result) return std::unexpected(result.error());
    if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
    return Ok();
  };
  {
    std::unique_lock lock(d.mu);
    const std::string container = d.record.container_id;
    if (!container.empty()) {
      if (auto stopped = docker({"stop", container}); !stopped) {
        log_(fmt::format("Failed to stop container {}: {}", container, stopped.error().message()));
      }
      if (auto removed = docker({"rm", container}); !removed) {
        log_(
            fmt::format("Failed to remove container {}: {}", container, removed.error().message()));
      }
    }
    (void)docker({"rmi", image});
    d.stop_requested = true;
  }
  UpdateStatus(d, kStatusStopped, "");
}

}  // namespace tarnix::web
