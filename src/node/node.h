// The node: everything that runs on this computer for the network, as one object.
//
//   Node ──┬── web::WelcomeServer   "/", "/ws", "/api/status"; then the two route sets the tunnel
//          │                        exposes: deployments and tunnel ingress
//          ├── HeartbeatService     the loop: heartbeat tick, tunnel tick, stop, signal
//          ├── tunnel::Tunnel       its cloudflared process, configuration path, restart state
//          └── deviceapi::Session   the device's tokens and the one renewal, lent to loop and
//          tunnel
//
// Stopped in stages, each with its deadline: loop, tunnel, server, pid record.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "config/follower.h"
#include "config/shared_config.h"
#include "console/console.h"
#include "console/reporter.h"
#include "deviceapi/session.h"
#include "http/log.h"
#include "node/heartbeat_service.h"
#include "node/node_info.h"
#include "tunnel/tunnel.h"
#include "web/welcome_server.h"

namespace tarnix::web {
class DeploymentHandler;
class TunnelHandler;
}  // namespace tarnix::web

namespace tarnix::node {

// How long the loop gets to end after the stop request before the shutdown goes on without it.
inline constexpr std::chrono::milliseconds kLoopStopDeadline = std::chrono::seconds(5);
// How long a newly started loop gets to begin before its start is recorded anyway.
inline constexpr std::chrono::milliseconds kLoopStartPatience = std::chrono::seconds(2);

// The node's timings, places and parts; the defaults are the real ones, tests shrink them.
struct NodeOptions {
  HeartbeatTimings timings;
  // Collects one heartbeat payload; null: the real collector.
  std::function<Result<HeartbeatData>(std::stop_token)> collect;
  deviceapi::Timeouts timeouts;
  tunnel::TunnelOptions tunnel;
  // The server's port and limits; its status, routes and allowed tunnel domain are the node's.
  web::WelcomeServerOptions server;
  // The deployment and tunnel ingress routes after the welcome routes.
  bool routes = true;
  // Whether the loop takes the interrupt and terminate signals (the background node's does).
  bool handle_signals = true;
  // Whether the shared record follows "config.json" as other commands save it: a long-running
  // node does; a command whose own flow edits the record (the wizard) does not.
  bool follow_file = false;
  // Where the server, the deployments and the ingress API write their diagnostic lines; empty:
  // standard error.
  http::LogSink diagnostics;
  std::chrono::milliseconds loop_stop_deadline = kLoopStopDeadline;
  uint64_t heartbeat_log_limit = kHeartbeatLogLimit;
};

// One node in one process. Its parts are made on first use: the server by StartServer, the loop
// by StartLoop; the session and the tunnel (which starts no process of its own accord) with the
// node. A command builds what it needs: the background node all of it (Run), the registration
// wizard a preview server, its loop and the tunnel set up once, tunnel allocation the server.
//
// Threads: the owner's thread makes, starts and stops the parts; the parts' own threads (the
// loop, the tunnel's watchers, the server's) call back into Status, PushStatus and the tunnel.
// mutex_ guards which parts exist; it is never held while a part is called.
class Node {
 public:
  // A node over the process's shared record, printing on `console`; both outlive the node.
  Node(std::shared_ptr<config::SharedConfig> config, console::Console& console,
       NodeOptions options = {});
  // Shutdown.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::shared_ptr<config::SharedConfig>& config() const { return config_; }
  deviceapi::Session& session() { return session_; }
  tunnel::Tunnel& tunnel() { return *tunnel_; }

  // Starts the welcome server; a running one is restarted instead (a failure then is printed in
  // yellow, "Failed to restart welcome server: %v", and not returned). The first start fixes the
  // node's start time: the record's NodeStartTime when set, else now, stored and saved. Error:
  // "failed to start welcome server: %v" (the port is taken, say).
  Status StartServer();
  bool ServerRunning();
  // The bound port; 0 while no server runs.
  int ServerPort();
  // Pushes the status to the server's WebSocket clients; nothing when no server runs.
  void PushStatus();
  // The status now.
  web::NodeInfo Info();

  // Starts this process's heartbeat loop (once), with the tunnel's steps when `with_tunnel`,
  // waits until it has begun (at most kLoopStartPatience), then sets HeartbeatEnabled in the
  // record and saves it; returns the save's error. "heartbeat service already running" for a
  // second start.
  Status StartLoop(bool with_tunnel);
  bool LoopRunning();
  // The loop's quiet mode: only the lines that need attention reach the console.
  void SetLoopQuiet(bool quiet);

  // For the registration: prints "Setting up network connection..." and sets the tunnel up once,
  // quietly; the process is then held until the node ends. The error is the message for the
  // user (tunnel::RegistrationSetupMessage).
  Status SetUpTunnelOnce();

  // The one login-and-save (deviceapi::Session::RefreshAccessToken), announced with "Access token
  // refreshed successfully" when `announce`; returns the new tokens.
  Result<deviceapi::LoginTokens> RenewTokens(bool announce);

  // The background node: binds the server first (so a second node whose port is taken ends
  // before it could start a second tunnel), records itself in "node.pid", starts the loop with
  // the tunnel, and waits for an interrupt or terminate signal; then Shutdown. Errors: "failed to
  // start welcome interface: %v", "failed to start heartbeat service: %v", "welcome server failed
  // to bind to port %d".
  Status Run();

  // Stops what runs, in stages, each with its deadline: the loop (kLoopStopDeadline), the tunnel
  // (its grace, then the kill), the server (its shutdown deadline), and the pid record Run wrote.
  // A stage that misses its deadline is reported and the next goes on. Idempotent.
  void Shutdown();

 private:
  HeartbeatService* Loop();
  web::WelcomeServer* Server();
  web::WelcomeServer& MakeServer();

  const std::shared_ptr<config::SharedConfig> config_;
  console::Console& console_;
  const NodeOptions options_;
  std::unique_ptr<config::ConfigFollower> follower_;  // when options_.follow_file
  // The loop's voice and the tunnel's: the registration sets the tunnel up quietly beside a loop
  // that is not quiet.
  console::Reporter report_;
  console::Reporter tunnel_report_;
  deviceapi::Session session_;
  std::unique_ptr<tunnel::Tunnel> tunnel_;

  std::mutex mutex_;
  std::unique_ptr<HeartbeatService> loop_;      // guarded by mutex_ (the pointer)
  std::unique_ptr<web::WelcomeServer> server_;  // guarded by mutex_ (the pointer)
  std::shared_ptr<web::DeploymentHandler> deployments_;
  std::shared_ptr<web::TunnelHandler> ingress_;
  std::chrono::system_clock::time_point start_time_;  // set before the server exists
  bool wrote_pid_record_ = false;                     // owner's thread only
};

}  // namespace tarnix::node
