// The reconfigure command: stop, remove, fetch, write, record, start.
#include "tunnel/reconfigure.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "config/config.h"
#include "config/paths.h"
#include "config/settings.h"
#include "deviceapi/client.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/signals.h"
#include "tunnel/files.h"
#include "tunnel/processes.h"
#include "tunnel/tunnel.h"

namespace tarnix::tunnel {
namespace {

namespace fs = std::filesystem;
using console::Color;


// Only this user's tunnels on this home's configuration: ending every process that names
// cloudflared would also end an editor open on "cloudflared.yml", another user's tunnel, or a
// tunnel of another configuration that this command does not replace. Returns once they are all
// gone, or when options.stop_wait has passed with some still running (their files go anyway).
void StopTunnelProcesses(const fs::path& config_path, const ReconfigureOptions& options) {
  auto found = FindTunnelProcesses(config_path, /*without_config_counts=*/true, options.proc_root);
  if (!found) return;
  for (int pid : *found) (void)platform::SignalProcess(pid, platform::ProcessSignal::kTerminate);
  const auto deadline = std::chrono::steady_clock::now() + options.stop_wait;
  for (;;) {
    if (std::ranges::none_of(*found, platform::ProcessRunning)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    platform::SleepFor(std::min<std::chrono::nanoseconds>(deadline - now, kReconfigureStopLook),
                       {});
  }
}

}  // namespace

std::string ReconfigureApiUrl() {
  if (auto url = platform::GetEnv("DEVICE_API_URL"); url && !url->empty()) return *url;
  const std::string environment = platform::GetEnvOr("NODE_ENV");
  if (environment == "local" || environment == "development") return config::kLocalDeviceApiUrl;
  return config::AddressOf(config::Address::kProductionDeviceApi);
}

Status ReconfigureTunnel(console::Console& console, const ReconfigureOptions& options) {
  auto config = config::LoadConfig(console);
  if (!config) return Wrap(config.error(), "failed to load config");
  if (config->device_id.empty()) {
    return Fail("device not registered. Please run 'tarnix device register' first");
  }
  console.Line(Color::kCyan, "🔄 Reconfiguring tunnel...");
  console.Write("This will fetch fresh tunnel configuration from the API\n\n");

  auto home = platform::HomeDir();
  if (!home) return Wrap(home.error(), "failed to get home directory");
  const fs::path directory = TunnelDirectory();

  console.Line(Color::kYellow, "🛑 Stopping existing tunnel...");
  StopTunnelProcesses(directory / "config.yml", options);

  console.Line(Color::kYellow, "🗑️  Removing old tunnel configuration...");
  (void)platform::RemoveAll(directory);

  console.Line(Color::kCyan, "📥 Fetching fresh tunnel configuration...");
  const deviceapi::DeviceApiClient client(ReconfigureApiUrl(), config->access_token,
                                          config->device_id);
  auto reply = client.FetchTunnelConfig(deviceapi::TunnelConfigOptions::Reconfigure());
  if (!reply) return Wrap(reply.error(), "failed to fetch tunnel config");
  if (reply->status != 200) {
    return Fail("API returned error {}: {}", reply->status, MaskTunnelSecret(reply->body));
  }
  auto decoded = reply->Decode();
  if (!decoded) return Wrap(decoded.error(), "failed to decode response");
  if (!decoded->success) return Fail("API returned success=false");
  const deviceapi::TunnelConfigData& data = decoded->data;
  if (Status valid = CheckTunnelId(data.tunnel_id); !valid) return valid;
  const fs::path credentials = directory / (data.tunnel_id + ".json");
  const fs::path config_path = directory / "config.yml";
  // Composed before anything is written: a value that cannot go into the file writes nothing.
  auto yaml = ComposeReconfiguredYaml(data.tunnel_id, credentials.string(), data.full_domain,
                                      data.target_port);
  if (!yaml) return std::unexpected(yaml.error());

  if (auto made = platform::CreateDirectories(directory, kTunnelDirectoryMode); !made) {
    return Wrap(made.error(), "failed to create cloudflared directory");
  }
  if (auto written = platform::WriteFileAtomic(
          credentials, ComposeCredentials(data.account_tag, data.tunnel_id, data.tunnel_secret),
          kTunnelSecretMode);
      !written) {
    return Wrap(written.error(), "failed to write credentials file");
  }
  console.Line(Color::kGreen, "✅ Credentials file created: {}", credentials.string());

  if (auto written = platform::WriteFileAtomic(config_path, *yaml, kTunnelConfigMode); !written) {
    return Wrap(written.error(), "failed to write config file");
  }
  console.Line(Color::kGreen, "✅ Config file created: {}", config_path.string());

  config->tunnel_id = data.tunnel_id;
  config->tunnel_subdomain = data.subdomain;
  config->tunnel_public_url = "https://" + data.full_domain;
  config->tunnel_port = data.target_port;
  if (auto saved = config->Save(); !saved) return Wrap(saved.error(), "failed to save config");

  console.Line(Color::kCyan, "🚀 Starting cloudflared tunnel...");
  auto program = platform::FindExecutable("cloudflared", platform::GetEnvOr("PATH"));
  if (!program) {
    console.Line(Color::kRed, "❌ cloudflared not found in PATH");
    console.Line(Color::kYellow, "Please install cloudflared:");
    console.Write("  Visit: {}\n", InstallGuideUrl());
    return Fail("cloudflared not installed");
  }

  const fs::path log_directory = TunnelLogDirectory();
  (void)config::CreateAgentDirectory(log_directory);
  const fs::path log_path = log_directory / "tunnel.log";
  platform::SpawnOptions spawn = CloudflaredCommand(*program, config_path);
  // Without a log file the output is dropped rather than failing the start.
  if (platform::AppendToLog(log_path, "", platform::kPrivateFileMode)) {
    spawn.output = platform::OutputTarget::AppendToFile(log_path);
    spawn.error = platform::OutputTarget::SameAsOutput();
  }
  auto child = platform::ChildProcess::Spawn(spawn);
  if (!child) return Wrap(child.error(), "failed to start cloudflared");
  // A tunnel that cannot run (bad credentials, a configuration it rejects) ends within moments;
  // one still running at the end of the check counts as started.
  if (child->WaitFor(options.start_check)) {
    console.Line(Color::kYellow, "⚠️  Tunnel started but may have exited. Check logs:");
    console.Write("  tail -f {}\n", log_path.string());
    return Ok();
  }
  // The tunnel runs on after this command, watched by nobody.
  (void)child->Release();
  console.Line(Color::kGreen, "✅ Tunnel reconfigured and started successfully!");
  console.Write("\n");
  console.Line(Color::kCyan, "Tunnel Details:");
  console.Write("  • Tunnel ID: {}\n", data.tunnel_id);
  console.Write("  • Subdomain: {}\n", data.subdomain);
  console.Write("  • Public URL: https://{}\n", data.full_domain);
  console.Write("  • Target Port: {}\n", data.target_port);
  console.Write("\n");
  console.Line(Color::kYellow, "Note: DNS propagation may take a few minutes");
  return Ok();
}

}  // namespace tarnix::tunnel
