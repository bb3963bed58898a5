// The node's tunnel process: set up from a fresh configuration, watched, checked from the node
// loop, restarted when it is gone, restarted in place when its ingress changed, and ended with
// the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "console/console.h"
#include "node/heartbeat_service.h"
#include "platform/child_process.h"
#include "tunnel/fetch.h"

namespace tarnix::tunnel {

// How long a started tunnel must stay up before it counts as started.
inline constexpr std::chrono::milliseconds kStartupCheck = std::chrono::seconds(2);
// How long the tunnel gets to end after the terminate signal before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(1);
// "tunnel.log" is renamed to "tunnel.log.1" when a line would take it past this size.
inline constexpr uint64_t kTunnelLogLimit = 10 * 1024 * 1024;
// The environment entries every tunnel process gets beside the node's own.
inline const std::vector<std::string> kTunnelEnvironment = {"TUNNEL_ORIGIN_CERT_COMMAND=true",
                                                            "TUNNEL_TRANSPORT_PROTOCOL=auto"};

// The timings and places of a NodeTunnel; the defaults are the real ones, tests shrink them.
struct TunnelOptions {
  FetchTimings fetch;
  std::chrono::milliseconds startup_check = kStartupCheck;
  std::chrono::milliseconds stop_grace = kStopGrace;
  // After the tunnel ended on its own, the loop is asked for an immediate check at most once per
  // this long, so a tunnel that keeps crashing is retried at the regular period, not in a loop.
  std::chrono::milliseconds immediate_check_spacing = node::kTunnelCheckInterval;
  uint64_t log_limit = kTunnelLogLimit;
  // Where the process table is read (for a tunnel the node does not hold).
  std::filesystem::path proc_root = "/proc";
};

// "cloudflared not found in PATH.\nPlease install cloudflared:\n  Visit: <guide>".
std::string InstallHint();
// The installation guide's address.
std::string InstallGuideUrl();

// The tunnel hooks of the node loop. SetUp, Check and Stop run on the loop's thread (one service
// per NodeTunnel); RestartHeldTunnel may be called from any thread, and the watcher threads (two
// per started process: one waits for it, one copies its output into "tunnel.log") run beside
// them. Starting, stopping and restarting the process are serialised by one lock, never held
// during a fetch or a wait. Destroying a NodeTunnel ends its processes and joins its watchers;
// the service it serves must outlive it or have ended its loop (whose Stop hook does the same).
class NodeTunnel : public node::TunnelHooks {
 public:
  explicit NodeTunnel(TunnelOptions options = {});
  ~NodeTunnel() override;
  NodeTunnel(const NodeTunnel&) = delete;
  NodeTunnel& operator=(const NodeTunnel&) = delete;

  // Hook 1: SetupTunnel with its report lines; the loop goes on either way.
  void SetUp(node::HeartbeatService& service, std::stop_token stop) override;
  // Hook 2: CheckAndRestartTunnel.
  void Check(node::HeartbeatService& service, std::stop_token stop) override;
  // Hook 3: StopTunnel, then waits for the watchers.
  void Stop(node::HeartbeatService& service) override;

  // Fetch, write both files, start. Errors: "failed to fetch tunnel config from API: %v",
  // "failed to create tunnel config from API response: %v", "failed to start cloudflared: %v".
  Status SetupTunnel(node::HeartbeatService& service, std::stop_token stop);
  // Starts cloudflared on the service's configuration path, its output piped into "tunnel.log",
  // and confirms after the startup check that it still runs. Errors: the install hint, "tunnel
  // config path not set", "tunnel config file does not exist: %s", "failed to create log
  // directory: %v", "failed to create log file: %v", "failed to start cloudflared: %v",
  // "cloudflared process exited immediately after startup".
  Status StartCloudflared(node::HeartbeatService& service, std::stop_token stop);
  // Ends the held process, if any; prints "🌐 Tunnel stopped" unless quiet.
  Status StopTunnel(node::HeartbeatService& service);
  // The held process runs, or (none held) a tunnel of this user runs on the same configuration.
  bool IsTunnelRunning(node::HeartbeatService& service);
  // Sets the tunnel up again, with the log lines, when it is not running.
  void CheckAndRestartTunnel(node::HeartbeatService& service, std::stop_token stop);

  // For the ingress API, from any thread: when this node holds a tunnel process, ends it and
  // starts a new one from the same files (no fetch), and returns the new process ID; nullopt
  // when it holds none. The restart is not announced on the console.
  std::optional<Result<int>> RestartHeldTunnel();

 private:
  struct Watch;

  Status Launch(node::HeartbeatService& service, bool announce, std::shared_ptr<Watch>* started);
  void WatchProcess(node::HeartbeatService& service, std::shared_ptr<Watch> watch);
  void JoinFinishedWatches(bool all);
  void Print(node::HeartbeatService& service, std::string_view text);

  const TunnelOptions options_;

  // Serialises starting, stopping and restarting the process. Taken before the service's own
  // lock (through its tunnel handle), never under it.
  std::mutex process_mutex_;
  node::HeartbeatService* service_ = nullptr;    // guarded by process_mutex_; the hooks' service
  std::vector<std::shared_ptr<Watch>> watches_;  // guarded by process_mutex_

  std::mutex check_mutex_;
  std::chrono::steady_clock::time_point last_immediate_check_{};  // guarded by check_mutex_
};

// The message the registration wizard shows for a failed tunnel set-up, chosen by the error's
// text: "network configuration incomplete - please contact support" (it names "AccountTag"),
// "unable to establish network connection - please check your internet and try again" ("tunnel
// config"), "network setup failed - please try again" (no "cloudflared"), otherwise "network
// tunnel setup failed - please try again later".
std::string RegistrationSetupMessage(const Error& error);

// A tunnel the registration wizard brought up in its own process, with the quiet service and
// the watchers it needs; the tunnel ends when this object goes.
class RegistrationTunnel {
 public:
  ~RegistrationTunnel();
  RegistrationTunnel(std::shared_ptr<config::SharedConfig> config,
                     std::unique_ptr<node::HeartbeatService> service,
                     std::shared_ptr<NodeTunnel> tunnel)
      : config_(std::move(config)), service_(std::move(service)), tunnel_(std::move(tunnel)) {}

 private:
  std::shared_ptr<config::SharedConfig> config_;
  std::unique_ptr<node::HeartbeatService> service_;
  std::shared_ptr<NodeTunnel> tunnel_;
};

// Prints "Setting up network connection..." and sets the tunnel up once for the configuration,
// quietly; the error is RegistrationSetupMessage's. The caller keeps what is returned for as long
// as the tunnel should run.
Result<std::unique_ptr<RegistrationTunnel>> SetupTunnelDuringRegistration(
    const config::Config& config, console::Console& console, TunnelOptions options = {});

}  // namespace tarnix::tunnel
