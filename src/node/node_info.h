// The node's status as the welcome page, its WebSocket and "/api/status" show it: built in this
// one place from the configuration and the heartbeat loop's state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "web/welcome_server.h"

namespace tarnix::node {

// What the heartbeat loop knows of its heartbeats.
struct HeartbeatState {
  // The loop of this process runs.
  bool running = false;
  // When the Device API last accepted a heartbeat; nullopt before the first.
  std::optional<std::chrono::system_clock::time_point> last_success;
  // Whether the latest heartbeat that got an answer was accepted; nullopt before the first.
  std::optional<bool> last_accepted;
};

// "Ada's Node" for a user named Ada; else "Tarnix Node" without a device identifier, else "Node-"
// and the identifier's last 8 characters (the whole of a shorter one).
std::string GetNodeFriendlyName(const config::Config& config);

// 42s, 1m, 2h 0m, 3d 4h 5m: seconds (rounded half to even) below one minute, else whole days,
// hours and minutes, leaving out the larger units that are zero.
std::string FormatUptime(std::chrono::duration<double> elapsed);

// The status: the device, its friendly name, the network's name ("Unknown" when the selected one
// is not known), the tunnel's public address ("Not configured" without one) and identifier, the
// uptime since `start`, the time of the last accepted heartbeat in RFC 3339 ("Never" before the
// first) and the start time. The status word follows the loop: "🔴 Offline" without a device;
// "🟢 Online" while the loop runs and its latest heartbeat was accepted; "🔴 Offline" while it
// runs and its latest was refused or failed; otherwise "🟡 Starting" (no loop in this process, or
// none answered yet).
web::NodeInfo BuildNodeInfo(const config::Config& config, const HeartbeatState& heartbeat,
                            std::chrono::system_clock::time_point start,
                            std::chrono::system_clock::time_point now);

}  // namespace tarnix::node
