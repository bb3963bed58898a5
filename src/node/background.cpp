// The background node: the port probe, the node process itself and the heartbeat commands.
#include "node/background.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "console/format.h"
#include "node/node_log.h"
#include "node/pid_record.h"
#include "platform/detached_process.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_table.h"
#include "platform/signals.h"
#include "platform/tcp_connect.h"

namespace tarnix::node {
namespace {

using console::Color;

// Looks at the port until it is in the wanted state or the time is up; true when it got there.
bool WaitForPort(int port, bool in_use, std::chrono::milliseconds patience) {
  // The port is probed once before the deadline is tested, so even a zero patience probes once.
  // Each probe may itself take up to kPortProbeTimeout, so the wait can overrun `patience` by
  // about that much.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (IsPortInUse(port) == in_use) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    platform::SleepFor(kPortProbeInterval, {});
  }
}

// A failure to load or save the config is ignored, so the stop is still reported; the saved
// setting then stays as it was.
void SaveHeartbeatDisabled(console::Console& console) {
  auto loaded = config::LoadConfig(console);
  if (!loaded) return;
  loaded->heartbeat_enabled = false;
  (void)loaded->Save();
}

}  // namespace

bool IsPortInUse(int port) {
  // Any accepted connection counts, whichever program owns the port. A refused or timed-out
  // connect counts as free.
  return platform::TimeTcpConnect("localhost", std::to_string(port), kPortProbeTimeout).has_value();
}

Status CheckPortConflict(int port, console::Console& console) {
  if (!IsPortInUse(port)) return Ok();
  console.Line(Color::kYellow, "⚠️  Port {} is already in use", port);
  console.Write("   Tarnix needs port {} to run the welcome interface.\n", port);
  console.Write("   Please free up this port and try again.\n\n");
  console.Write("To find what's using port {}:\n", port);
  // The suggested netstat and taskkill commands are Windows ones.
  console.Write("   Run: netstat -ano | findstr :{}\n", port);
  console.Write("   Then: taskkill /PID <PID> /F\n");
  return Fail("port {} is in use - please free it and try again", port);
}

Status RunBackgroundService(const config::Config& config, console::Console& console,
                            const BackgroundOptions& options) {
  // `log` and `logged` are declared before `node`, so they outlive it; the node writes through the
  // teed console for the whole of Run.
  const NodeLog log(config::AgentPath(config::kNodeLogFile));
  const std::unique_ptr<console::Console> logged = log.Tee(console);
  NodeOptions node_options = options.node;
  // The port from the background options replaces the one in the node options.
  node_options.server.port = options.port;
  node_options.follow_file = true;
  node_options.diagnostics = log.Diagnostics();
  Node node(std::make_shared<config::SharedConfig>(config), *logged, std::move(node_options));
  return node.Run();
}

Status StartHeartbeatService(console::Console& console, const BackgroundOptions& options) {
  auto loaded = config::LoadConfig(console);
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  if (loaded->device_id.empty()) {
    console.Line(Color::kYellow, "No device registered");
    console.Line(Color::kYellow, "Use 'tarnix device register' first");
    return Ok();
  }
  // The child spawned below runs this same command with the variable set to true. It therefore
  // becomes the node itself instead of spawning again.
  if (platform::GetEnv(std::string(kBackgroundModeVariable)) == "true") {
    return RunBackgroundService(*loaded, console, options);
  }
  // An answering port is taken to mean the service is running, without checking which process
  // holds it.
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
    // A child that has not opened the port within launch_wait is not treated as an error; the user
    // is told how to check later.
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
  const std::filesystem::path path = NodePidPath();
  std::optional<NodePidRecord> record = ReadNodePid(path);
  // Only a record that NodePidRecordLive accepts is signalled. A failed signal falls through to
  // the not-running path below.
  if (record && NodePidRecordLive(*record) &&
      platform::SignalProcess(record->pid, platform::ProcessSignal::kTerminate)) {
    if (!WaitForPort(options.port, /*in_use=*/false, options.stop_wait)) {
      // The node may still be finishing its stages, or something else holds the port: nothing is
      // recorded as stopped until it is.
      console.Line(Color::kYellow, "⚠️  Port {} is still in use {} after the stop request",
                   options.port, console::FormatDuration(options.stop_wait));
      console.Line(Color::kYellow, "⚠️  The stop was requested but is not confirmed");
      return Fail("the node was asked to stop but port {} still answers", options.port);
    }
    // heartbeat_enabled is saved as false only once the port is free, so the status command then
    // reports "Not configured".
    SaveHeartbeatDisabled(console);
    console.Line(Color::kGreen, "Heartbeat service stopped");
    return Ok();
  }
  // No record, or a stale one: its process is gone, or the ID now belongs to another process.
  if (platform::Exists(path)) (void)platform::RemoveFile(path);
  console.Line(Color::kYellow, "Heartbeat service is not running");
  return Ok();
}

Status CheckHeartbeatStatus(console::Console& console, const BackgroundOptions& options) {
  auto loaded = config::LoadConfig(console);
  if (!loaded) return Wrap(loaded.error(), "failed to load config");
  console.Line(Color::kCyan, "Heartbeat Service Status");
  console.Write(console::Rule(console::kStatusRuleWidth) + "\n");
  // An answering port alone means Running. Otherwise the saved heartbeat_enabled setting separates
  // configured from not configured.
  if (IsPortInUse(options.port)) {
    console.Line(Color::kGreen, "Status: Running in background");
    console.Write("Device ID: {}\n", loaded->device_id);
    console.Write("Welcome interface: http://localhost:{}\n", options.port);
    if (!loaded->tunnel_public_url.empty()) {
      console.Write("Public URL: {}\n", loaded->tunnel_public_url);
    }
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
