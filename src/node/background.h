// The node as a background process: launching it, running it, stopping it from another process,
// and the welcome server operations other modules call.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "console/console.h"
#include "node/heartbeat_service.h"
#include "web/welcome_server.h"

namespace tarnix::node {

// The environment entry that marks the launched node process; only the exact value "true" counts.
inline constexpr std::string_view kBackgroundModeVariable = "TARNIX_BACKGROUND_MODE";
// How long `device heartbeat start` waits for a launched node to answer on its port.
inline constexpr std::chrono::milliseconds kLaunchWait{2000};
// How long `device heartbeat stop` waits for a signalled node to free its port.
inline constexpr std::chrono::milliseconds kStopWait{5000};
// How often those two waits look at the port.
inline constexpr std::chrono::milliseconds kPortProbeInterval{50};
// A connection to a local port either succeeds or is refused at once; this only bounds a system
// that drops the attempt.
inline constexpr std::chrono::milliseconds kPortProbeTimeout{2000};
// The record of the running node process, in the configuration directory.
inline constexpr std::string_view kNodePidFileName = "node.pid";

// What the node process is made of besides the heartbeat loop and the welcome routes: the
// tunnel's hooks in the loop and the route sets of the other local APIs. Set once at start-up
// (SetNodeParts) by the program's composition; every server and loop this process starts later
// uses them.
struct NodeParts {
  // Null: a node without a tunnel.
  std::shared_ptr<TunnelHooks> tunnel;
  // Added after the welcome routes, in this order.
  std::vector<web::RouteRegistrar> routes;
  // Hosts under these domains (the tunnel domain) may reach the welcome server.
  std::vector<std::string> tunnel_domains;
};

// Replaces the parts; before any thread exists (main) or in tests.
void SetNodeParts(NodeParts parts);
const NodeParts& GetNodeParts();

// Whether something accepts TCP connections on localhost at `port`.
bool IsPortInUse(int port);

// Nothing when the port is free; otherwise prints the warning and the hints for freeing it and
// fails with "port %d is in use - please free it and try again".
Status CheckPortConflict(int port, console::Console& console);

// The process's current welcome server, if any; safe from any thread.
std::shared_ptr<web::WelcomeServer> CurrentWelcomeServer();

// Restarts the process's running welcome server (a failure is printed in yellow as "Failed to
// restart welcome server: %v" and not returned); otherwise makes a new one for the configuration
// on port 4222 with the node's parts, makes it the current one and starts it: "failed to start
// welcome server: %v". The server shares `config` with the rest of the process.
Status StartWelcomeServer(std::shared_ptr<config::SharedConfig> config, console::Console& console,
                          web::WelcomeServerOptions options = {});
// For callers that hold a plain record: a shared record is made from it, and the yellow line goes
// to the standard console.
Status StartWelcomeServer(const config::Config& config);

// Pushes the status built from the configuration to the running welcome server's clients;
// nothing when none runs.
void UpdateWelcomeServer(const config::Config& config);

// The status UpdateWelcomeServer pushes; `service_running` is whether this process's heartbeat
// service runs.
web::NodeInfo UpdateNodeInfo(const config::Config& config, bool service_running,
                             std::chrono::system_clock::time_point now);

// "Ada's Node", "Tarnix Node" or "Node-" and the last 8 characters of the device identifier.
std::string GetNodeFriendlyName(const config::Config& config);

// Stops the welcome server and the heartbeat service this process started, if any, and waits
// for them; main calls it before the program ends.
void EndNodeServices();

// The node process's record in "node.pid": its process ID and start time, so that a stale record
// whose ID was reused by another process is told apart.
struct NodePidRecord {
  int pid = 0;
  uint64_t start_time = 0;

  bool operator==(const NodePidRecord&) const = default;
};

// ~/.tarnix/node.pid.
Result<std::filesystem::path> NodePidPath();
// The record in `path`; nullopt when there is none or it is malformed.
std::optional<NodePidRecord> ReadNodePid(const std::filesystem::path& path);
// Writes this process's record with mode 0600, atomically.
Status WriteNodePid(const std::filesystem::path& path, const NodePidRecord& record);
// This process's record.
NodePidRecord OwnNodePidRecord();
// Whether the record names a process that runs now: the same ID and the same start time.
bool NodePidRecordLive(const NodePidRecord& record);

// The node's timings and port; the defaults are the real ones, tests shrink them.
struct BackgroundOptions {
  int port = web::kNodePort;
  std::chrono::milliseconds launch_wait = kLaunchWait;
  std::chrono::milliseconds stop_wait = kStopWait;
};

// `device heartbeat start`: runs the node in this process when TARNIX_BACKGROUND_MODE is "true",
// else launches it as a background process unless one answers on the port already.
Status StartHeartbeatService(console::Console& console, const BackgroundOptions& options = {});
// `device heartbeat stop`: stops this process's own heartbeat service, or the background node
// recorded in "node.pid" (terminate signal, then a wait for its port); never fails.
Status StopHeartbeatService(console::Console& console, const BackgroundOptions& options = {});
// `device heartbeat status`.
Status CheckHeartbeatStatus(console::Console& console, const BackgroundOptions& options = {});

// The node process: binds the welcome server, starts the heartbeat loop, records itself in
// "node.pid" and runs until an interrupt or terminate signal; then ends the loop (and with it the
// tunnel), stops the server and returns. Errors: "failed to start welcome interface: %v",
// "failed to start heartbeat service: %v", "welcome server failed to bind to port %d".
Status RunBackgroundService(const config::Config& config, console::Console& console,
                            const BackgroundOptions& options = {});

}  // namespace tarnix::node
