// The background node: the welcome server operations, the port probe, "node.pid", the node
// process itself and the heartbeat commands.
#include "node/background.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "common/strings.h"
#include "console/format.h"
#include "platform/detached_process.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "platform/signals.h"
#include "platform/tcp_connect.h"
#include "web/welcome_config.h"

namespace tarnix::node {
namespace {

using console::Color;

NodeParts& MutableParts() {
  static auto* parts = new NodeParts;
  return *parts;
}

// The process's welcome server. Never destroyed: a look during the program's exit must still find
// its lock.
struct CurrentServer {
  std::mutex mutex;
  std::shared_ptr<web::WelcomeServer> server;  // guarded by mutex
};

CurrentServer& Current() {
  static auto* current = new CurrentServer;
  return *current;
}

void SetCurrentWelcomeServer(std::shared_ptr<web::WelcomeServer> server) {
  std::shared_ptr<web::WelcomeServer> earlier;
  {
    std::lock_guard lock(Current().mutex);
    earlier = std::exchange(Current().server, std::move(server));
  }
  // `earlier` goes here, outside the lock: a server's destructor waits for its connections.
}

// Looks at the port until it is in the wanted state or the time is up; true when it got there.
bool WaitForPort(int port, bool in_use, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (IsPortInUse(port) == in_use) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPortProbeInterval);
  }
}

void SaveHeartbeatDisabled(console::Console& console) {
  auto loaded = config::LoadConfig(console);
  if (!loaded) return;
  loaded->heartbeat_enabled = false;
  (void)loaded->Save();
}

// Removes the record when it still names this process: a node that lost its record to a newer
// one must not remove the newer one's.
void RemoveOwnNodePid() {
  auto path = NodePidPath();
  if (!path) return;
  if (ReadNodePid(*path) == OwnNodePidRecord()) (void)platform::RemoveFile(*path);
}

}  // namespace

void SetNodeParts(NodeParts parts) { MutableParts() = std::move(parts); }
const NodeParts& GetNodeParts() { return MutableParts(); }

bool IsPortInUse(int port) {
  return platform::TimeTcpConnect("localhost", std::to_string(port), kPortProbeTimeout).has_value();
}

Status CheckPortConflict(int port, console::Console& console) {
  if (!IsPortInUse(port)) return Ok();
  console.Line(Color::kYellow, "⚠️  Port {} is already in use", port);
  console.Write("   Tarnix needs port {} to run the welcome interface.\n", port);
  console.Write("   Please free up this port and try again.\n\n");
  console.Write("To find what's using port {}:\n", port);
  console.Write("   Run: netstat -ano | findstr :{}\n", port);
  console.Write("   Then: taskkill /PID <PID> /F\n");
  return Fail("port {} is in use - please free it and try again", port);
}

std::shared_ptr<web::WelcomeServer> CurrentWelcomeServer() {
  std::lock_guard lock(Current().mutex);
  return Current().server;
}

Status StartWelcomeServer(std::shared_ptr<config::SharedConfig> config, console::Console& console,
                          web::WelcomeServerOptions options) {
  if (auto running = CurrentWelcomeServer(); running && running->Running()) {
    if (Status restarted = running->Restart(); !restarted) {
      console.Line(Color::kYellow, "Failed to restart welcome server: {}", restarted.error());
    }
    return Ok();
  }
  const NodeParts& parts = GetNodeParts();
  options.tunnel_domains.insert(options.tunnel_domains.end(), parts.tunnel_domains.begin(),
                                parts.tunnel_domains.end());
  auto server = std::make_shared<web::WelcomeServer>(std::move(config), std::move(options));
  for (const web::RouteRegistrar& registrar : parts.routes) server->RegisterRoutes(registrar);
  SetCurrentWelcomeServer(server);
  if (Status started = server->Start(); !started) {
    return Wrap(started.error(), "failed to start welcome server");
  }
  return Ok();
}

Status StartWelcomeServer(const config::Config& config) {
  return StartWelcomeServer(std::make_shared<config::SharedConfig>(config),
                            console::Console::Standard());
}

web::NodeInfo UpdateNodeInfo(const config::Config& config, bool service_running,
                             std::chrono::system_clock::time_point now) {
  web::NodeInfo info;
  info.device_id = config.device_id;
  info.node_name = GetNodeFriendlyName(config);
  auto network = config.GetCurrentNetwork(web::SilentConsole());
  info.network = network ? network->name : "Unknown Network";
  if (config.heartbeat_enabled && service_running) {
    info.status = "🟢 Online";
  } else if (!config.device_id.empty()) {
    info.status = "🟡 Starting";
  } else {
    info.status = "🔴 Offline";
  }
  info.tunnel_url = config.tunnel_public_url;
  info.tunnel_id = config.tunnel_id;
  info.uptime = "Running";
  info.last_heartbeat = service_running ? "Active" : "Never";
  info.start_time = now;
  return info;
}

void UpdateWelcomeServer(const config::Config& config) {
  auto server = CurrentWelcomeServer();
  if (!server || !server->Running()) return;
  auto service = CurrentHeartbeatService();
  server->Update(
      UpdateNodeInfo(config, service && service->Running(), std::chrono::system_clock::now()));
}

std::string GetNodeFriendlyName(const config::Config& config) {
  return web::NodeFriendlyName(config);
}

void EndNodeServices() {
  if (auto service = CurrentHeartbeatService()) {
    service->RequestStop();
    service->Join();
  }
  SetCurrentHeartbeatService(nullptr);
  if (auto server = CurrentWelcomeServer()) (void)server->Stop();
  SetCurrentWelcomeServer(nullptr);
}

Result<std::filesystem::path> NodePidPath() {
  auto directory = config::GetConfigDir();
  if (!directory) return std::unexpected(directory.error());
  return *directory / std::string(kNodePidFileName);
}

std::optional<NodePidRecord> ReadNodePid(const std::filesystem::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  std::string_view rest = Trim(*text);
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view pid_text = rest.substr(0, blank);
  std::string_view start_text = Trim(rest.substr(blank + 1));
  NodePidRecord record;
  auto [pid_end, pid_error] =
      std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), record.pid);
  auto [start_end, start_error] =
      std::from_chars(start_text.data(), start_text.data() + start_text.size(), record.start_time);
  if (pid_error != std::errc() || pid_end != pid_text.data() + pid_text.size() ||
      start_error != std::errc() || start_end != start_text.data() + start_text.size() ||
      record.pid <= 0) {
    return std::nullopt;
  }
  return record;
}

Status WriteNodePid(const std::filesystem::path& path, const NodePidRecord& record) {
  return platform::WriteFileAtomic(
      path, fmt::format("{} {}\n", record.pid, record.start_time),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

NodePidRecord OwnNodePidRecord() {
  const int pid = platform::CurrentProcessId();
  return NodePidRecord{.pid = pid, .start_time = platform::ProcessStartTime(pid).value_or(0)};
}

bool NodePidRecordLive(const NodePidRecord& record) {
  std::optional<uint64_t> start = platform::ProcessStartTime(record.pid);
  return start && *start == record.start_time;
}

Status RunBackgroundService(const config::Config& config, console::Console& console,
                            const BackgroundOptions& options) {
  // Subscribed before anything starts, so a signal during start-up still ends the node cleanly.
  auto signals = platform::TerminationSignals::Subscribe();
  if (!signals) return std::unexpected(signals.error());
  auto shared = std::make_shared<config::SharedConfig>(config);

  // The port first: a second node whose port is taken ends here, before its heartbeat loop could
  // start a second tunnel beside the running node's.
  if (Status started = StartWelcomeServer(shared, console, {.port = options.port}); !started) {
    EndNodeServices();
    return Wrap(started.error(), "failed to start welcome interface");
  }
  // Recorded as soon as the port is ours: whoever finds the port answering finds the record too.
  if (auto path = NodePidPath()) (void)WriteNodePid(*path, OwnNodePidRecord());
  if (Status started = StartHeartbeatServiceWithOptions(shared, /*quiet=*/false, console,
                                                        {.tunnel = GetNodeParts().tunnel});
      !started) {
    EndNodeServices();
    RemoveOwnNodePid();
    return Wrap(started.error(), "failed to start heartbeat service");
  }
  if (!IsPortInUse(options.port)) {
    EndNodeServices();
    RemoveOwnNodePid();
    return Fail("welcome server failed to bind to port {}", options.port);
  }
  console.Line(Color::kGreen, "Background services started successfully");
  console.Line(Color::kCyan, "Welcome interface available at: http://localhost:{}", options.port);

  while (platform::WaitForWake(std::chrono::steady_clock::now() + std::chrono::hours(24), {},
                               signals->get()) != platform::WakeReason::kSignal) {
  }

  // Staged: the loop ends first, and its tunnel hook ends the tunnel that forwards to the port;
  // then the server, within its deadline; then the record goes.
  if (auto service = CurrentHeartbeatService()) {
    service->RequestStop();
    service->Join();
  }
  SetCurrentHeartbeatService(nullptr);
  if (auto server = CurrentWelcomeServer()) {
    if (Status stopped = server->Stop(); !stopped) {
      console.Line(Color::kYellow, "⚠️  {}", stopped.error());
    }
  }
  // A server whose requests outlived the deadline is cut off here.
  SetCurrentWelcomeServer(nullptr);
  RemoveOwnNodePid();
  return Ok();
}

Status StartHeartbeatService(console::Console& console, const BackgroundOptions& options) {
  auto loaded = config::LoadConfig(console);
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  if (loaded->device_id.empty()) {
    console.Line(Color::kYellow, "No device registered");
    console.Line(Color::kYellow, "Use 'tarnix device register' first");
    return Ok();
  }
  if (platform::GetEnv(std::string(kBackgroundModeVariable)) == "true") {
    return RunBackgroundService(*loaded, console, options);
  }
  if (IsPortInUse(options.port)) {
    console.Line(Color::kGreen, "Heartbeat service is already running in background");
  } else {
    console.Line(Color::kCyan, "Starting heartbeat monitoring service in background...");
    auto executable = platform::ExecutablePath();
    if (!executable) return Wrap(executable.error(), "failed to get executable path");
    auto launched = platform::SpawnDetached(
        {.argv = {executable->string(), "device", "heartbeat", "start"},
         .extra_environment = {std::string(kBackgroundModeVariable) + "=true"}});
    if (!launched) return Wrap(launched.error(), "failed to start background process");
    if (!WaitForPort(options.port, /*in_use=*/true, options.launch_wait)) {
      console.Line(Color::kYellow, "Service may be starting... check with: curl localhost:{}",
                   options.port);
      return Ok();
    }
    console.Line(Color::kGreen, "Heartbeat service started successfully in background");
  }
  console.Line(Color::kCyan, "Welcome interface available at: http://localhost:{}", options.port);
  return Ok();
}

Status StopHeartbeatService(console::Console& console, const BackgroundOptions& options) {
  if (auto service = CurrentHeartbeatService(); service && service->Running()) {
    service->RequestStop();
    SaveHeartbeatDisabled(console);
    console.Line(Color::kGreen, "Heartbeat service stopped");
    return Ok();
  }
  auto path = NodePidPath();
  std::optional<NodePidRecord> record;
  if (path) record = ReadNodePid(*path);
  if (record && NodePidRecordLive(*record) &&
      platform::SignalProcess(record->pid, platform::ProcessSignal::kTerminate)) {
    if (!WaitForPort(options.port, /*in_use=*/false, options.stop_wait)) {
      console.Line(Color::kYellow, "⚠️  Port {} is still in use {} after the stop request",
                   options.port, console::FormatDuration(options.stop_wait));
    }
    SaveHeartbeatDisabled(console);
    console.Line(Color::kGreen, "Heartbeat service stopped");
    return Ok();
  }
  // No record, or a stale one: its process is gone, or the ID now belongs to another process.
  if (path && platform::Exists(*path)) (void)platform::RemoveFile(*path);
  console.Line(Color::kYellow, "Heartbeat service is not running");
  return Ok();
}

Status CheckHeartbeatStatus(console::Console& console, const BackgroundOptions& options) {
  auto loaded = config::LoadConfig(console);
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  console.Line(Color::kCyan, "Heartbeat Service Status");
  console.Write(console::Rule(console::kStatusRuleWidth) + "\n");
  auto service = CurrentHeartbeatService();
  if (IsPortInUse(options.port)) {
    console.Line(Color::kGreen, "Status: Running in background");
    console.Write("Device ID: {}\n", loaded->device_id);
    console.Write("Welcome interface: http://localhost:{}\n", options.port);
    if (!loaded->tunnel_public_url.empty()) {
      console.Write("Public URL: {}\n", loaded->tunnel_public_url);
    }
  } else if (service && service->Running()) {
    console.Line(Color::kGreen, "Status: Running");
    console.Write("Device ID: {}\n", service->device_id());
    console.Write("Interval: {}\n", console::FormatDuration(service->interval()));
    console.Write("API URL: {}\n", service->base_url());
  } else if (loaded->heartbeat_enabled) {
    console.Line(Color::kYellow, "Status: Configured but not running");
    console.Line(Color::kYellow, "Use 'tarnix device heartbeat start' to start the service");
  } else {
    console.Line(Color::kRed, "Status: Not configured");
    console.Line(Color::kRed, "Use 'tarnix device register' to set up heartbeat monitoring");
  }
  return Ok();
}

}  // namespace tarnix::node
