// The deployment pipeline: clone, Dockerfile, image build, container start; and the stop.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "common/strings.h"
#include "console/format.h"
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

// What the files under `dir` hold, links not followed; what cannot be read counts as nothing.
uint64_t DirectorySize(const std::filesystem::path& dir) {
  uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator
           it(dir, std::filesystem::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error) && !it->is_symlink(size_error)) {
      const uintmax_t size = it->file_size(size_error);
      if (!size_error) total += size;
    }
  }
  return total;
}

// Whether docker's complaint is that the container is not there (removed by hand, or never made).
bool NoSuchContainer(const platform::ProcessResult& result) {
  return result.error.find("No such container") != std::string::npos ||
         result.output.find("No such container") != std::string::npos;
}

// One docker command with the tools' environment and `environment` added, both streams kept apart.
Result<platform::ProcessResult> RunDocker(const std::vector<std::string>& tool_environment,
                                          std::vector<std::string> arguments, std::stop_token stop,
                                          const std::vector<std::string>& environment = {}) {
  platform::ProcessOptions process;
  process.argv = {"docker"};
  process.argv.insert(process.argv.end(), arguments.begin(), arguments.end());
  process.extra_environment = tool_environment;
  process.extra_environment.insert(process.extra_environment.end(), environment.begin(),
                                   environment.end());
  process.stop = stop;
  return platform::RunProcess(process);
}

// Creates the deployments' network unless it exists.
Status EnsureDeploymentNetwork(const std::vector<std::string>& tool_environment,
                               std::stop_token stop) {
  const std::string network(kDeploymentNetwork);
  auto exists = [&] {
    auto inspected =
        RunDocker(tool_environment, {"network", "inspect", "--format", "{{.Name}}", network}, stop);
    return inspected && !platform::ExitFailure(*inspected);
  };
  if (exists()) return Ok();
  std::vector<std::string> create = DockerNetworkCreateArguments();
  create.erase(create.begin());
  auto created = RunDocker(tool_environment, create, stop);
  if (!created) return std::unexpected(created.error());
  if (auto failure = platform::ExitFailure(*created)) {
    // Another pipeline may have made it in between.
    if (exists()) return Ok();
    return Wrap(*failure, fmt::format("failed to create network {}", network));
  }
  return Ok();
}

// A line of git's output as the log keeps it. The token is hidden before the control sequences go
// (one could run into it and eat its first character) and again after (one could split it).
std::string CleanGitLine(const SecretScrubber& scrubber, std::string_view line) {
  return scrubber.Scrub(StripTerminalControls(scrubber.Scrub(line)));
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
  if (auto created = platform::CreatePrivateDirectories(d.dir, options_.deployments_dir);
      !created) {
    UpdateStatus(d, kStatusFailed,
                 fmt::format("Failed to create directory: {}", created.error().message()));
    return;
  }
  if (auto log = platform::WriteFileAtomic(d.log_path, "", platform::kPrivateFileMode); !log) {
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
    // A deployment that will not run keeps its log and record, not a stranger's files.
    (void)platform::RemoveAll(repository);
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
  for (std::string& entry : GitEnvironment(token, d.record.repository_url)) {
    spawn.extra_environment.push_back(std::move(entry));
  }
  const SecretScrubber scrubber(token);

  // The clone ends when the deployment is stopped, and when the deployment directory outgrows its
  // limit: a repository (or a server that sends without end) must not fill the disk.
  std::stop_source clone_stop;
  std::stop_callback forward_stop(d.pipeline_stop.get_token(),
                                  [&clone_stop] { clone_stop.request_stop(); });
  std::atomic<bool> too_large = false;
  const uint64_t limit = options_.clone_size_limit;
  std::jthread size_watch([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any never;
    while (!done.stop_requested()) {
      if (DirectorySize(d.dir) > limit) {
        too_large = true;
        clone_stop.request_stop();
        return;
      }
      std::unique_lock lock(mu);
      never.wait_for(lock, done, kCloneSizeCheckInterval, [] { return false; });
    }
  });
  auto result = RunLineByLine(
      spawn, options_.clone_timeout, clone_stop.get_token(), options_.child_stop_grace,
      [&](std::string_view line) { AppendLog(d, CleanGitLine(scrubber, line) + "\n"); });
  size_watch.request_stop();
  size_watch.join();
  if (!result) return std::unexpected(Error(scrubber.Scrub(result.error().message())));
  // A clone that finished between two looks is measured once more.
  if (too_large || DirectorySize(d.dir) > limit) {
    return Fail("the repository is larger than the limit of {}", console::FormatSizeLimit(limit));
  }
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
      [&](std::string_view line) { AppendLog(d, StripTerminalControls(line) + "\n"); });
  if (!result) return std::unexpected(result.error());
  if (result->timed_out) {
    return Fail("build timeout after {}", DescribeLimit(options_.build_timeout));
  }
  if (auto failure = platform::ExitFailure(*result)) return std::unexpected(*failure);
  return Ok();
}

Result<std::string> DeploymentHandler::StartContainer(Deployment& d) {
  auto log = [&](std::string_view text) {
    const std::string clean = StripTerminalControls(text);
    if (clean.empty()) return;
    AppendLog(d, clean.ends_with('\n') ? clean : clean + "\n");
  };
  // A stop of this deployment waits for the container to exist rather than leave it unknown;
  // only the node's shutdown cuts the start short.
  const std::stop_token stop = shutdown_.get_token();
  if (auto network = EnsureDeploymentNetwork(options_.tool_environment, stop); !network) {
    return std::unexpected(network.error());
  }
  std::vector<std::string> run =
      DockerRunArguments(d.record.deployment_id, d.record.port, d.record.config);
  run.erase(run.begin());
  // The variables' values reach docker through its environment: its arguments are public.
  auto result =
      RunDocker(options_.tool_environment, run, stop, DockerRunEnvironment(d.record.config));
  if (!result) return std::unexpected(result.error());
  // What the engine says on standard error (a warning about limits it cannot apply) belongs in
  // the log; the container's identifier is what it prints on standard output.
  log(result->error);
  if (auto failure = platform::ExitFailure(*result)) {
    log(result->output);
    // The engine may have created the container before the start failed (a host port taken):
    // nothing of this deployment is left behind.
    (void)RunDocker(options_.tool_environment, {"rm", "-f", ContainerName(d.record.deployment_id)},
                    stop);
    (void)RunDocker(options_.tool_environment, {"rmi", ImageName(d.record.deployment_id)}, stop);
    return std::unexpected(*failure);
  }
  const std::string_view output = Trim(result->output);
  const size_t last_line = output.rfind('\n');
  return std::string(
      Trim(last_line == std::string_view::npos ? output : output.substr(last_line + 1)));
}

Status DeploymentHandler::StopDeployment(Deployment& d, std::stop_token stop) {
  const std::string image = ImageName(d.record.deployment_id);
  // By name: the name is certain, while an identifier read from the engine's output need not be.
  const std::string container = ContainerName(d.record.deployment_id);
  // A container that is already gone counts as stopped and removed.
  auto docker = [&](std::vector<std::string> arguments) -> Status {
    auto result = RunDocker(options_.tool_environment, std::move(arguments), stop);
    if (!result) return std::unexpected(result.error());
    if (auto failure = platform::ExitFailure(*result); failure && !NoSuchContainer(*result)) {
      return std::unexpected(*failure);
    }
    return Ok();
  };
  {
    std::unique_lock lock(d.mu);
    if (!d.record.container_id.empty()) {
      // With restart policy unless-stopped a container that was not stopped goes on: the stop
      // is not reported done then, and the status stays as it was.
      if (auto stopped = docker({"stop", container}); !stopped) {
        log_(fmt::format("Failed to stop container {}: {}", container, stopped.error().message()));
        return Wrap(stopped.error(), fmt::format("failed to stop container {}", container));
      }
      if (auto removed = docker({"rm", container}); !removed) {
        log_(
            fmt::format("Failed to remove container {}: {}", container, removed.error().message()));
        return Wrap(removed.error(), fmt::format("failed to remove container {}", container));
      }
    }
    (void)docker({"rmi", image});
    d.stop_requested = true;
  }
  (void)platform::RemoveAll(d.dir / "repo");
  UpdateStatus(d, kStatusStopped, "");
  return Ok();
}

}  // namespace tarnix::web
