// Starting, watching, checking, replacing and stopping the node's tunnel process.
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "config/paths.h"
#include "config/settings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/signals.h"
#include "tunnel/files.h"
#include "tunnel/processes.h"

namespace tarnix::tunnel {
namespace {

namespace fs = std::filesystem;
using fs::perms;

// cloudflared's output reaches the log through this process (a pipe), so it is the owner's alone.
constexpr perms kLogMode = platform::kPrivateFileMode;
constexpr std::string_view kGuidePath =
    "/cloudflare-one/connections/connect-apps/install-and-setup/installation/";
// The environment entries every tunnel process gets beside the node's own.
constexpr std::string_view kTunnelEnvironment[] = {"TUNNEL_ORIGIN_CERT_COMMAND=true",
                                                   "TUNNEL_TRANSPORT_PROTOCOL=auto"};
// How long a killed process that the node did not start may take to go.
constexpr std::chrono::milliseconds kKilledGrace{2000};

bool IsCancelled(const Error& error) { return error.kind() == ErrorKind::kCancelled; }

// How the process ended, as the exit line names it: "exit status 1", "signal: killed".
std::string ExitText(const platform::ExitStatus& status) {
  platform::ProcessResult result;
  result.exit_code = status.exit_code;
  result.signal = status.signal;
  auto failure = platform::ExitFailure(result);
  return failure ? failure->message() : "exit status 0";
}

// Waits until the process is gone; false when it still runs at the end of `patience`.
bool AwaitEnd(int pid, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (platform::ProcessRunning(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    platform::SleepFor(kEndPollInterval, {});
  }
  return true;
}

// Ends a process this node did not start: the terminate signal, the grace, then the kill.
Status EndForeign(int pid, std::chrono::milliseconds grace) {
  (void)platform::SignalProcess(pid, platform::ProcessSignal::kTerminate);
  if (AwaitEnd(pid, grace)) return Ok();
  (void)platform::SignalProcess(pid, platform::ProcessSignal::kKill);
  if (AwaitEnd(pid, kKilledGrace)) return Ok();
  return Fail("process {} did not end", pid);
}

}  // namespace

platform::SpawnOptions CloudflaredCommand(const fs::path& program, const fs::path& config_path) {
  platform::SpawnOptions spawn;
  spawn.argv = {program.string(), "tunnel", "--config", config_path.string(), "run"};
  spawn.extra_environment.assign(std::begin(kTunnelEnvironment), std::end(kTunnelEnvironment));
  return spawn;
}

std::string InstallGuideUrl() {
  return config::AddressOf(config::Address::kCloudflaredGuide) + std::string(kGuidePath);
}

std::string InstallHint() {
  return fmt::format("cloudflared not found in PATH.\nPlease install cloudflared:\n  Visit: {}",
                     InstallGuideUrl());
}

std::string RegistrationSetupMessage(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kTunnelConfig:
      return "unable to establish network connection - please check your internet and try again";
    case ErrorKind::kTunnelProcess:
      return "network tunnel setup failed - please try again later";
    default:
      return "network setup failed - please try again";
  }
}

// One started process and its two watcher threads.
struct Tunnel::Watch {
  std::shared_ptr<platform::ChildProcess> child;
  std::unique_ptr<platform::LineReader> output;
  fs::path log_path;
  // Set once the process outlived its start-up check (or was started by a reload): only then
  // does its end count as a crash worth an exit line and an immediate check.
  std::atomic<bool> confirmed{false};
  // Set when the node ends the process itself; its end then asks for no check.
  std::atomic<bool> intended{false};
  std::atomic<bool> finished{false};
  // Ends the output pump when the pipe stays open after the process (something else holds it).
  std::stop_source pump_stop;
  std::jthread pump;
  std::jthread waiter;
};

Tunnel::Tunnel(TunnelContext context, TunnelOptions options)
    : context_(std::move(context)), options_(std::move(options)) {}

Tunnel::~Tunnel() {
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    watches.swap(watches_);
  }
  for (auto& watch : watches) {
    watch->intended.store(true);
    if (watch->child->Running()) (void)End(*watch->child);
    Join(*watch);
  }
}

void Tunnel::Print(std::string_view text) { context_.report.Print(text); }

Status Tunnel::End(platform::ChildProcess& child) {
  if (options_.terminate) return options_.terminate(child, options_.stop_grace);
  (void)child.Terminate(options_.stop_grace);
  return Ok();
}

void Tunnel::MarkIntended(const platform::ChildProcess* child) {
  for (auto& watch : watches_) {
    if (watch->child.get() == child) watch->intended.store(true);
  }
}

fs::path Tunnel::ConfigPath() {
  std::lock_guard lock(mutex_);
  return config_path_.empty() ? TunnelConfigPath() : config_path_;
}

void Tunnel::SetUp(std::stop_token stop) {
  Print("Setting up tunnel automatically...\n");
  if (auto set_up = SetupTunnel(stop); !set_up) {
    if (IsCancelled(set_up.error())) return;
    Print(fmt::format("Failed to setup tunnel: {}\n", set_up.error()));
    Print("   Tunnel will be retried during heartbeat cycles\n");
    return;
  }
  Print("✅ Tunnel setup completed successfully\n");
}

void Tunnel::Check(std::stop_token stop) {
  if (IsTunnelRunning()) return;
  context_.report.LogCritical(
      "⚠️  Tunnel process detected as not running, attempting restart...");
  auto set_up = SetupTunnel(stop);
  if (set_up) {
    context_.report.LogCritical("✅ Tunnel restarted successfully with fresh credentials");
  } else if (!IsCancelled(set_up.error())) {
    context_.report.LogCritical(fmt::format("❌ Failed to restart tunnel: {}", set_up.error()));
  }
}

Status Tunnel::Stop() {
  std::shared_ptr<platform::ChildProcess> held;
  {
    // First, so that nothing (a reload from the ingress API) starts a process after this stop.
    std::lock_guard lock(mutex_);
    stopped_ = true;
    held = child_;
    if (held) MarkIntended(held.get());
  }
  if (held) {
    if (Status ended = End(*held); !ended) return Wrap(ended.error(), "failed to stop tunnel");
    {
      std::lock_guard lock(mutex_);
      if (child_ == held) child_.reset();
    }
    Print("🌐 Tunnel stopped\n");
  }
  JoinFinishedWatches(/*all=*/true);
  return Ok();
}

Status Tunnel::SetupTunnel(std::stop_token stop) {
  Print("Setting up tunnel...\n");
  auto fetched = FetchTunnelConfig(context_, options_.fetch, stop);
  if (!fetched) {
    return Wrap(ErrorKind::kTunnelConfig, fetched.error(),
                "failed to fetch tunnel config from API");
  }
  Print("Successfully fetched tunnel config from API\n");

  ConfigFileContext files;
  files.print = [this](std::string_view text) { Print(text); };
  files.fetch_credentials = [&]() {
    return FetchTunnelCredentials(context_, options_.fetch, stop);
  };
  files.directory = TunnelDirectory();
  // Rules added through the ingress API outlive every rewrite; unreadable ones are left out
  // rather than keeping the tunnel down.
  if (auto kept = LoadKeptRules(KeptRulesPath())) {
    files.kept = std::move(*kept);
  } else {
    context_.report.LogCritical(
        fmt::format("⚠️  Ignoring kept ingress rules: {}", kept.error()));
  }
  auto path = CreateTunnelConfigFile(*fetched, files);
  if (!path) {
    return Wrap(ErrorKind::kTunnelConfig, path.error(),
                "failed to create tunnel config from API response");
  }
  {
    std::lock_guard lock(mutex_);
    config_path_ = *path;
  }
  if (auto started = StartCloudflared(stop); !started) {
    return Wrap(ErrorKind::kTunnelProcess, started.error(), "failed to start cloudflared");
  }
  Print("Tunnel setup complete and running\n");
  return Ok();
}

Status Tunnel::Launch(bool announce, std::shared_ptr<Watch>* started) {
  auto say = [&](std::string_view text) {
    if (announce) Print(text);
  };
  if (stopped_) return Fail("the tunnel is stopped");
  say("Starting cloudflared process...\n");
  say("Checking for cloudflared binary...\n");
  auto program = platform::FindExecutable("cloudflared", platform::GetEnvOr("PATH"));
  if (!program) {
    say(fmt::format("Cloudflared not found: {}\n", program.error()));
    return Fail(InstallHint());
  }
  say(fmt::format("Cloudflared binary found at: {}\n", program->string()));

  const fs::path config_path = config_path_;
  if (config_path.empty()) return Fail("tunnel config path not set");
  if (!platform::Exists(config_path)) {
    return Fail("tunnel config file does not exist: {}", config_path.string());
  }
  say(fmt::format("Running: cloudflared tunnel --config {} run\n", config_path.string()));

  const fs::path log_directory = TunnelLogDirectory();
  say(fmt::format("Creating log directory: {}\n", log_directory.string()));
  if (auto made = config::CreateAgentDirectory(log_directory); !made) {
    return Wrap(made.error(), "failed to create log directory");
  }
  const fs::path log_path = log_directory / "tunnel.log";
  if (auto opened = platform::AppendToLog(log_path, "", kLogMode); !opened) {
    say(fmt::format("❌ Failed to create log file: {}\n", opened.error()));
    return Wrap(opened.error(), "failed to create log file");
  }
  say(fmt::format("📝 Logging to: {}\n", log_path.string()));

  say("🚀 Starting cloudflared process...\n");
  platform::SpawnOptions spawn = CloudflaredCommand(*program, config_path);
  spawn.output = platform::OutputTarget::Pipe();
  spawn.error = platform::OutputTarget::SameAsOutput();
  auto child = platform::ChildProcess::Spawn(spawn);
  if (!child) {
    say(fmt::format("Failed to start cloudflared: {}\n", child.error()));
    return Wrap(child.error(), "failed to start cloudflared");
  }

  auto watch = std::make_shared<Watch>();
  watch->output = child->TakeOutputLines();
  watch->child = std::make_shared<platform::ChildProcess>(std::move(*child));
  watch->log_path = log_path;
  child_ = watch->child;
  say(fmt::format("Cloudflared started with PID {}\n", watch->child->pid()));

  // The output is copied from the first byte, so the process never stalls on a full pipe.
  watch->pump = std::jthread([watch, limit = options_.log_limit] {
    const std::stop_token stop = watch->pump_stop.get_token();
    while (auto line = watch->output->ReadLine(stop)) {
      line->push_back('\n');
      (void)platform::AppendToLog(watch->log_path, *line, kLogMode, limit);
    }
  });
  watch->waiter = std::jthread([this, watch] { WatchProcess(watch); });
  watches_.push_back(watch);
  *started = std::move(watch);
  return Ok();
}

void Tunnel::WatchProcess(std::shared_ptr<Watch> watch) {
  const platform::ExitStatus status = watch->child->Wait().value_or(platform::ExitStatus{});
  // Whatever the process left running in its group goes with it, so its output pipe closes and
  // the pump ends once it has copied the rest.
  (void)watch->child->Signal(platform::ProcessSignal::kKill);
  if (watch->confirmed.load()) {
    if (status.Succeeded()) {
      context_.report.LogCritical("⚠️  Cloudflared process exited normally (unexpected)");
    } else {
      context_.report.LogCritical(
          fmt::format("⚠️  Cloudflared process exited with error: {}", ExitText(status)));
    }
  }
  bool ask = false;
  {
    std::lock_guard lock(mutex_);
    const bool was_held = child_ == watch->child;
    if (was_held) child_.reset();
    if (was_held && watch->confirmed.load() && !watch->intended.load() && !stopped_) {
      const auto now = std::chrono::steady_clock::now();
      if (last_immediate_check_ == std::chrono::steady_clock::time_point{} ||
          now - last_immediate_check_ >= options_.immediate_check_spacing) {
        last_immediate_check_ = now;
        ask = true;
      }
    }
  }
  if (ask && context_.request_check) context_.request_check();
  watch->finished.store(true);
}

void Tunnel::JoinFinishedWatches(bool all) {
  std::vector<std::shared_ptr<Watch>> done;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [&](const std::shared_ptr<Watch>& watch) {
      if (!all && !watch->finished.load()) return false;
      done.push_back(watch);
      return true;
    });
  }
  for (auto& watch : done) Join(*watch);
}

void Tunnel::Join(Watch& watch) {
  if (watch.waiter.joinable()) watch.waiter.join();
  // The process has ended; a pipe something else still holds open no longer keeps the pump.
  watch.pump_stop.request_stop();
  if (watch.pump.joinable()) watch.pump.join();
}

Status Tunnel::StartCloudflared(std::stop_token stop) {
  JoinFinishedWatches(/*all=*/false);
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    if (auto launched = Launch(/*announce=*/true, &watch); !launched) return launched;
  }
  platform::SleepFor(options_.startup_check, stop);
  if (!IsTunnelRunning()) return Fail("cloudflared process exited immediately after startup");
  {
    std::lock_guard lock(mutex_);
    // A reload may have replaced it meanwhile; the new one is confirmed.
    if (child_ != watch->child) return Ok();
    watch->confirmed.store(true);
  }
  // It may have ended between the probe and the mark; the waiter then saw it unconfirmed.
  if (watch->finished.load()) return Fail("cloudflared process exited immediately after startup");
  return Ok();
}

bool Tunnel::IsTunnelRunning() {
  std::shared_ptr<platform::ChildProcess> held;
  fs::path config_path;
  {
    std::lock_guard lock(mutex_);
    held = child_;
    config_path = config_path_.empty() ? TunnelConfigPath() : config_path_;
  }
  if (held) {
    if (held->Running()) return true;
    std::lock_guard lock(mutex_);
    if (child_ == held) child_.reset();
  }
  auto found = FindTunnelProcesses(config_path, false, options_.proc_root);
  return found && !found->empty();
}

Result<int> Tunnel::Reload() {
  std::shared_ptr<platform::ChildProcess> held;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return Fail("the tunnel is stopped");
    held = child_;
    if (held) {
      MarkIntended(held.get());
      child_.reset();
    }
  }
  if (held) {
    if (held->Running()) {
      if (Status ended = End(*held); !ended) {
        std::lock_guard lock(mutex_);
        if (!child_) child_ = held;
        return Wrap(ended.error(), "failed to stop the running tunnel");
      }
    }
  } else {
    // A tunnel this node does not hold gets no hang-up signal, which would end it: it is ended
    // here and replaced by one the node holds and watches.
    auto found = FindTunnelProcesses(ConfigPath(), false, options_.proc_root);
    if (!found) return Wrap(found.error(), "failed to find cloudflared process");
    if (found->empty())
      return Fail("failed to find cloudflared process: no cloudflared process found");
    for (int pid : *found) {
      if (Status ended = EndForeign(pid, options_.stop_grace); !ended) {
        return Wrap(ended.error(), "failed to stop the running tunnel");
      }
    }
  }
  std::lock_guard lock(mutex_);
  // A set-up of the loop may have started one meanwhile: that one runs on the current files.
  if (child_ && child_->Running()) return child_->pid();
  if (config_path_.empty()) config_path_ = TunnelConfigPath();
  std::shared_ptr<Watch> watch;
  if (auto launched = Launch(/*announce=*/false, &watch); !launched) {
    context_.report.LogCritical(fmt::format("❌ Failed to restart tunnel: {}", launched.error()));
    return std::unexpected(launched.error());
  }
  watch->confirmed.store(true);
  return watch->child->pid();
}

}  // namespace tarnix::tunnel
