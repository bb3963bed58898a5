// Starting, watching, checking, restarting and stopping the node's tunnel process.
#include "tunnel/supervisor.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "config/settings.h"
#include "config/shared_config.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "tunnel/files.h"
#include "tunnel/processes.h"

namespace tarnix::tunnel {
namespace {

namespace fs = std::filesystem;
using fs::perms;

constexpr perms kLogDirectoryMode = perms::owner_all | perms::group_read | perms::group_exec |
                                    perms::others_read | perms::others_exec;
constexpr perms kLogMode =
    perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
constexpr std::string_view kGuidePath =
    "/cloudflare-one/connections/connect-apps/install-and-setup/installation/";

// Callers use this to stay silent when a set-up ended by cancellation rather than by a real
// failure.
bool IsCancelled(const Error& error) { return error.kind() == ErrorKind::kCancelled; }

// How the process ended, as the exit line names it: "exit status 1", "signal: killed".
std::string ExitText(const platform::ExitStatus& status) {
  // The exit status is copied into a ProcessResult so that the shared ExitFailure formatter
  // produces the text; a clean exit yields no failure, so the literal is the fallback.
  platform::ProcessResult result;
  result.exit_code = status.exit_code;
  result.signal = status.signal;
  auto failure = platform::ExitFailure(result);
  return failure ? failure->message() : "exit status 0";
}

}  // namespace

std::string InstallGuideUrl() {
  return config::AddressOf(config::Address::kCloudflaredGuide) + std::string(kGuidePath);
}

std::string InstallHint() {
  return fmt::format("cloudflared not found in PATH.\nPlease install cloudflared:\n  Visit: {}",
                     InstallGuideUrl());
}

// One started process and its two watcher threads.
struct NodeTunnel::Watch {
  // Shared with the service through SetTunnelProcess, so comparing this pointer with
  // service.TunnelProcess() tells whether the service still holds this watch's process.
  std::shared_ptr<platform::ChildProcess> child;
  // Taken from the child before the child is moved into the shared pointer; only the pump thread
  // reads it.
  std::unique_ptr<platform::LineReader> output;
  fs::path log_path;
  // Set once the process outlived its startup check (or was started by a restart): only then
  // does its end count as a crash worth an exit line and an immediate check.
  std::atomic<bool> confirmed{false};
  // Set when the node ends the process itself; its end then asks for no check.
  std::atomic<bool> intended{false};
  // Set by the waiter as its very last step. JoinFinishedWatches(false) reaps only watches with it
  // set, and StartCloudflared reads it to catch an end that raced the confirmation.
  std::atomic<bool> finished{false};
  std::jthread pump;
  std::jthread waiter;
};

NodeTunnel::NodeTunnel(TunnelOptions options) : options_(std::move(options)) {}

// The watches are swapped out under the lock and joined after it is released. Each is marked
// intended before it is terminated, so its waiter asks for no check. The waiter is joined first
// because its group kill closes the pipe that ends the pump.
NodeTunnel::~NodeTunnel() {
  std::vector<std::shared_ptr<Watch>> watches;
  {
    std::lock_guard lock(process_mutex_);
    watches.swap(watches_);
  }
  for (auto& watch : watches) {
    watch->intended.store(true);
    if (watch->child->Running()) watch->child->Terminate(options_.stop_grace);
    if (watch->waiter.joinable()) watch->waiter.join();
    if (watch->pump.joinable()) watch->pump.join();
  }
}

void NodeTunnel::Print(node::HeartbeatService& service, std::string_view text) {
  // The registration service is built quiet, so none of the set-up chatter reaches its console.
  if (!service.QuietMode()) service.console().Write(text);
}

// Failures are printed, not returned: the loop carries on, and its periodic Check retries the
// set-up. A cancelled set-up prints nothing.
void NodeTunnel::SetUp(node::HeartbeatService& service, std::stop_token stop) {
  Print(service, "Setting up tunnel automatically...\n");
  if (auto set_up = SetupTunnel(service, stop); !set_up) {
    if (IsCancelled(set_up.error())) return;
    Print(service, fmt::format("Failed to setup tunnel: {}\n", set_up.error()));
    Print(service, "   Tunnel will be retried during heartbeat cycles\n");
    return;
  }
  Print(service, "✅ Tunnel setup completed successfully\n");
}

void NodeTunnel::Check(node::HeartbeatService& service, std::stop_token stop) {
  CheckAndRestartTunnel(service, stop);
}

void NodeTunnel::Stop(node::HeartbeatService& service) {
  {
    // First, so that no restart from the ingress API starts a process after this stop.
    std::lock_guard lock(process_mutex_);
    // With service_ null, RestartHeldTunnel returns nullopt from here on.
    service_ = nullptr;
  }
  (void)StopTunnel(service);
  // all=true also takes watches whose process still runs, so this blocks until every watched
  // process has ended and its output is drained.
  JoinFinishedWatches(/*all=*/true);
}

// The order is fetch, write the file, record its path in the service, then start. Launch reads the
// path back from the service, so it must be stored first.
Status NodeTunnel::SetupTunnel(node::HeartbeatService& service, std::stop_token stop) {
  Print(service, "Setting up tunnel...\n");
  auto fetched = FetchTunnelConfig(service, options_.fetch, stop);
  if (!fetched) return Wrap(fetched.error(), "failed to fetch tunnel config from API");
  Print(service, "Successfully fetched tunnel config from API\n");

  ConfigFileContext context;
  context.print = [&](std::string_view text) { Print(service, text); };
  // Captures stop by reference, so the credentials fetch the files step may make stays cancellable
  // along with the set-up.
  context.fetch_credentials = [&]() {
    return FetchTunnelCredentials(service, options_.fetch, stop);
  };
  context.directory = TunnelDirectory();
  // Rules added through the ingress API outlive every rewrite; unreadable ones are left out
  // rather than keeping the tunnel down.
  if (auto kept = LoadKeptRules(KeptRulesPath())) {
    context.kept = std::move(*kept);
  } else {
    service.LogCriticalError(fmt::format("⚠️  Ignoring kept ingress rules: {}", kept.error()));
  }
  auto path = CreateTunnelConfigFile(*fetched, context);
  if (!path) return Wrap(path.error(), "failed to create tunnel config from API response");
  // Stored before the start so that a later restart or check reuses this path without a fetch.
  service.SetTunnelConfigPath(path->string());

  if (auto started = StartCloudflared(service, stop); !started) {
    return Wrap(started.error(), "failed to start cloudflared");
  }
  Print(service, "Tunnel setup complete and running\n");
  return Ok();
}

// Callers must hold process_mutex_, because this pushes onto watches_. Restarts pass
// announce=false and print nothing. If any step fails before the spawn, no watch is registered and
// the service's handle is left as it was.
Status NodeTunnel::Launch(node::HeartbeatService& service, bool announce,
                          std::shared_ptr<Watch>* started) {
  auto say = [&](std::string_view text) {
    if (announce) Print(service, text);
  };
  say("Starting cloudflared process...\n");
  say("Checking for cloudflared binary...\n");
  auto program = platform::FindExecutable("cloudflared", platform::GetEnvOr("PATH"));
  if (!program) {
    say(fmt::format("Cloudflared not found: {}\n", program.error()));
    // A missing binary makes the install hint the whole error, so the user sees where to get
    // cloudflared.
    return Fail(InstallHint());
  }
  say(fmt::format("Cloudflared binary found at: {}\n", program->string()));

  const std::string config_path = service.TunnelConfigPath();
  // Empty until a SetupTunnel has written the file, so a restart before the first set-up fails
  // here.
  if (config_path.empty()) return Fail("tunnel config path not set");
  if (!platform::Exists(config_path)) {
    return Fail("tunnel config file does not exist: {}", config_path);
  }
  say(fmt::format("Running: cloudflared tunnel --config {} run\n", config_path));

  const fs::path log_directory = TunnelLogDirectory();
  say(fmt::format("Creating log directory: {}\n", log_directory.string()));
  if (auto made = platform::CreateDirectories(log_directory, kLogDirectoryMode); !made) {
    return Wrap(made.error(), "failed to create log directory");
  }
  const fs::path log_path = log_directory / "tunnel.log";
  // Appending empty text creates the file with kLogMode before the spawn, so an unwritable log
  // fails before any process starts.
  if (auto opened = platform::AppendToLog(log_path, "", kLogMode); !opened) {
    say(fmt::format("❌ Failed to create log file: {}\n", opened.error()));
    return Wrap(opened.error(), "failed to create log file");
  }
  say(fmt::format("📝 Logging to: {}\n", log_path.string()));

  say("🚀 Starting cloudflared process...\n");
  platform::SpawnOptions spawn;
  spawn.argv = {program->string(), "tunnel", "--config", config_path, "run"};
  spawn.extra_environment = kTunnelEnvironment;
  spawn.output = platform::OutputTarget::Pipe();
  // Standard error shares the output pipe, so the single pump captures both streams in order.
  spawn.error = platform::OutputTarget::SameAsOutput();
  auto child = platform::ChildProcess::Spawn(spawn);
  if (!child) {
    say(fmt::format("Failed to start cloudflared: {}\n", child.error()));
    return Wrap(child.error(), "failed to start cloudflared");
  }

  auto watch = std::make_shared<Watch>();
  // Must happen before the move below; after it, *child is a moved-from object.
  watch->output = child->TakeOutputLines();
  watch->child = std::make_shared<platform::ChildProcess>(std::move(*child));
  watch->log_path = log_path;
  service.SetTunnelProcess(watch->child);
  say(fmt::format("Cloudflared started with PID {}\n", watch->child->pid()));

  // The output is copied from the first byte, so the process never stalls on a full pipe.
  watch->pump = std::jthread([watch, limit = options_.log_limit] {
    while (auto line = watch->output->ReadLine()) {
      line->push_back('\n');
      (void)platform::AppendToLog(watch->log_path, *line, kLogMode, limit);
    }
  });
  // The thread captures this and service by reference, so both must outlive it; the destructor and
  // Stop join it.
  watch->waiter = std::jthread([this, &service, watch] { WatchProcess(service, watch); });
  watches_.push_back(watch);
  *started = std::move(watch);
  return Ok();
}

// Runs on the waiter thread. An end only produces an exit line when the process was confirmed,
// because unconfirmed ends are reported by StartCloudflared instead.
void NodeTunnel::WatchProcess(node::HeartbeatService& service, std::shared_ptr<Watch> watch) {
  const platform::ExitStatus status = watch->child->Wait().value_or(platform::ExitStatus{});
  // Whatever the process left running in its group goes with it, so its output pipe closes.
  (void)watch->child->Signal(platform::ProcessSignal::kKill);
  if (watch->confirmed.load()) {
    if (status.Succeeded()) {
      service.LogCriticalError("⚠️  Cloudflared process exited normally (unexpected)");
    } else {
      service.LogCriticalError(
          fmt::format("⚠️  Cloudflared process exited with error: {}", ExitText(status)));
    }
  }
  // True only while the service still held this very process. A process replaced by a restart, or
  // cleared by StopTunnel, therefore asks for no check.
  const bool cleared = service.ClearTunnelProcessIf(watch->child.get());
  if (cleared && watch->confirmed.load() && !watch->intended.load()) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(check_mutex_);
    // A zero time point means no check was asked yet, so the first crash asks at once. Example
    // with a 30 s spacing: crashes at 0 s, 10 s and 31 s ask at 0 s and 31 s only.
    if (last_immediate_check_ == std::chrono::steady_clock::time_point{} ||
        now - last_immediate_check_ >= options_.immediate_check_spacing) {
      last_immediate_check_ = now;
      service.RequestTunnelCheck();
    }
  }
  // This is last so that a reaper or StartCloudflared never sees finished before the handle was
  // cleared.
  watch->finished.store(true);
}

void NodeTunnel::JoinFinishedWatches(bool all) {
  std::vector<std::shared_ptr<Watch>> done;
  {
    std::lock_guard lock(process_mutex_);
    // Watches are moved out under the lock and joined after it, so a long join does not hold up
    // starts, stops or restarts.
    std::erase_if(watches_, [&](const std::shared_ptr<Watch>& watch) {
      if (!all && !watch->finished.load()) return false;
      done.push_back(watch);
      return true;
    });
  }
  for (auto& watch : done) {
    if (watch->waiter.joinable()) watch->waiter.join();
    if (watch->pump.joinable()) watch->pump.join();
  }
}

Status NodeTunnel::StartCloudflared(node::HeartbeatService& service, std::stop_token stop) {
  // Reaping ended watches first keeps watches_ from growing with each restart.
  JoinFinishedWatches(/*all=*/false);
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(process_mutex_);
    // Remembered for RestartHeldTunnel, which has no service argument of its own.
    service_ = &service;
    if (auto launched = Launch(service, /*announce=*/true, &watch); !launched) return launched;
  }
  // Runs outside the lock, so an ingress restart can proceed during the wait. A fired stop token
  // cuts the wait short.
  platform::SleepFor(options_.startup_check, stop);
  // The probe also counts a tunnel found in the process table. If the node's own child died while
  // another one runs, the finished check below still reports the failure.
  if (!IsTunnelRunning(service))
    return Fail("cloudflared process exited immediately after startup");
  // A restart for the ingress API may have replaced it meanwhile; the new one is confirmed.
  if (service.TunnelProcess() != watch->child) return Ok();
  watch->confirmed.store(true);
  // It may have ended between the probe and the mark; the waiter then saw it unconfirmed.
  if (watch->finished.load()) return Fail("cloudflared process exited immediately after startup");
  return Ok();
}

Status NodeTunnel::StopTunnel(node::HeartbeatService& service) {
  // The held process is marked intended before termination so that its waiter asks for no check.
  // Without a held process, nothing is ended and the result is Ok.
  std::lock_guard lock(process_mutex_);
  auto held = service.TunnelProcess();
  if (!held) return Ok();
  for (auto& watch : watches_) {
    if (watch->child == held) watch->intended.store(true);
  }
  held->Terminate(options_.stop_grace);
  // Cleared here so that IsTunnelRunning stops seeing the handle right away, before the waiter
  // clears it.
  service.ClearTunnelProcessIf(held.get());
  Print(service, "🌐 Tunnel stopped\n");
  return Ok();
}

bool NodeTunnel::IsTunnelRunning(node::HeartbeatService& service) {
  // A dead held process is cleared. Then the process table is searched on the service's path, or
  // the default path when none is set, so a tunnel started outside the node counts as running. A
  // failed search counts as not running.
  if (auto held = service.TunnelProcess()) {
    if (held->Running()) return true;
    service.ClearTunnelProcessIf(held.get());
  }
  std::string config_path = service.TunnelConfigPath();
  if (config_path.empty()) config_path = TunnelConfigPath().string();
  auto found = FindTunnelProcesses(fs::path(config_path), false, options_.proc_root);
  return found && !found->empty();
}

void NodeTunnel::CheckAndRestartTunnel(node::HeartbeatService& service, std::stop_token stop) {
  // A restart is a full set-up with a fresh fetch, not a relaunch of the old files.
  if (IsTunnelRunning(service)) return;
  service.LogCriticalError("⚠️  Tunnel process detected as not running, attempting restart...");
  auto set_up = SetupTunnel(service, stop);
  if (set_up) {
    service.LogCriticalError("✅ Tunnel restarted successfully with fresh credentials");
  } else if (!IsCancelled(set_up.error())) {
    service.LogCriticalError(fmt::format("❌ Failed to restart tunnel: {}", set_up.error()));
  }
}

std::optional<Result<int>> NodeTunnel::RestartHeldTunnel() {
  std::lock_guard lock(process_mutex_);
  // Null before the first start and after Stop. A held process that is not running also yields
  // nullopt, leaving the loop's Check to restart it.
  if (service_ == nullptr) return std::nullopt;
  node::HeartbeatService& service = *service_;
  auto held = service.TunnelProcess();
  if (!held || !held->Running()) return std::nullopt;
  for (auto& watch : watches_) {
    if (watch->child == held) watch->intended.store(true);
  }
  // The lock stays held across the termination and the launch, so no stop or set-up can
  // interleave.
  held->Terminate(options_.stop_grace);
  service.ClearTunnelProcessIf(held.get());
  std::shared_ptr<Watch> watch;
  if (auto launched = Launch(service, /*announce=*/false, &watch); !launched) {
    service.LogCriticalError(fmt::format("❌ Failed to restart tunnel: {}", launched.error()));
    return Result<int>(std::unexpected(launched.error()));
  }
  // There is no startup wait: the process is confirmed at once, so an early crash gets an exit
  // line and asks for a check.
  watch->confirmed.store(true);
  return Result<int>(watch->child->pid());
}

// The tests run in order on the wrapped text. Example: "failed to start cloudflared: tunnel config
// path not set" contains "tunnel config", so it gets the second message.
std::string RegistrationSetupMessage(const Error& error) {
  const std::string& text = error.message();
  if (text.find("AccountTag") != std::string::npos) {
    return "network configuration incomplete - please contact support";
  }
  if (text.find("tunnel config") != std::string::npos) {
    return "unable to establish network connection - please check your internet and try again";
  }
  if (text.find("cloudflared") == std::string::npos) {
    return "network setup failed - please try again";
  }
  return "network tunnel setup failed - please try again later";
}

RegistrationTunnel::~RegistrationTunnel() {
  // The tunnel is stopped while the service is still alive, because member destruction would
  // release the service first.
  if (service_ && tunnel_) tunnel_->Stop(*service_);
}

Result<std::unique_ptr<RegistrationTunnel>> SetupTunnelDuringRegistration(
    const config::Config& config, console::Console& console, TunnelOptions options) {
  console.Line(console::Color::kCyan, "Setting up network connection...");
  auto shared = std::make_shared<config::SharedConfig>(config);
  auto tunnel = std::make_shared<NodeTunnel>(std::move(options));
  // A service built only to hold the tunnel: it is quiet, installs no signal handling and never
  // yields heartbeat data.
  auto service = std::make_unique<node::HeartbeatService>(
      shared, console,
      node::HeartbeatOptions{.quiet = true,
                             .tunnel = tunnel,
                             // This service only carries the tunnel: it never sends a heartbeat.
                             .collect = [](std::stop_token) -> Result<node::HeartbeatData> {
                               return Fail("no heartbeat from this service");
                             },
                             .handle_signals = false});
  // The empty stop token means the set-up cannot be cancelled.
  if (auto set_up = tunnel->SetupTunnel(*service, {}); !set_up) {
    // Ends any process started and joins its watchers before the service and tunnel are released.
    tunnel->Stop(*service);
    return Fail(RegistrationSetupMessage(set_up.error()));
  }
  return std::make_unique<RegistrationTunnel>(std::move(shared), std::move(service),
                                              std::move(tunnel));
}

}  // namespace tarnix::tunnel
