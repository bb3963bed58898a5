// The node's status record.
#include "node/node_info.h"

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "console/console.h"
#include "web/welcome_page.h"

namespace tarnix::node {

std::string GetNodeFriendlyName(const config::Config& config) {
  if (config.user && !config.user->name.empty()) return config.user->name + "'s Node";
  if (config.device_id.empty()) return "Tarnix Node";
  return "Node-" + std::string(LastCharacters(config.device_id, 8));
}

std::string FormatUptime(std::chrono::duration<double> elapsed) {
  double seconds = elapsed.count();
  if (seconds < 60) return fmt::format("{:.0f}s", seconds);
  double hours = seconds / 3600;
  double minutes = seconds / 60;
  auto days = static_cast<int64_t>(hours / 24);
  auto hour = static_cast<int64_t>(hours) % 24;
  auto minute = static_cast<int64_t>(minutes) % 60;
  if (days > 0) return fmt::format("{}d {}h {}m", days, hour, minute);
  if (hour > 0) return fmt::format("{}h {}m", hour, minute);
  return fmt::format("{}m", minute);
}

web::NodeInfo BuildNodeInfo(const config::Config& config, const HeartbeatState& heartbeat,
                            std::chrono::system_clock::time_point start,
                            std::chrono::system_clock::time_point now) {
  web::NodeInfo info;
  info.device_id = config.device_id;
  info.node_name = GetNodeFriendlyName(config);
  auto network = config.GetCurrentNetwork(console::SilentConsole());
  info.network = network ? network->name : "Unknown";
  if (config.device_id.empty()) {
    info.status = "🔴 Offline";
  } else if (heartbeat.running && heartbeat.last_accepted == true) {
    info.status = "🟢 Online";
  } else if (heartbeat.running && heartbeat.last_accepted == false) {
    info.status = "🔴 Offline";
  } else {
    info.status = "🟡 Starting";
  }
  info.tunnel_url = config.tunnel_public_url.empty() ? std::string(web::kTunnelNotConfigured)
                                                     : config.tunnel_public_url;
  info.tunnel_id = config.tunnel_id;
  info.uptime = FormatUptime(now - start);
  info.last_heartbeat =
      heartbeat.last_success
          ? Rfc3339(std::chrono::floor<std::chrono::seconds>(*heartbeat.last_success))
          : "Never";
  info.start_time = start;
  return info;
}

}  // namespace tarnix::node
