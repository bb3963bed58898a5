// The real sources of a collection: this computer, the configuration file and the host facts.
#include "config/settings.h"
#include "node/metrics_collector.h"
#include "platform/tcp_connect.h"

namespace tarnix::node {

// The config loader keeps a reference to `console`, so these sources must not outlive it. The
// location and interface lookups take the collection's stop token so a stop can cut them short.
// `now` reads the wall clock.
MetricsSources DefaultMetricsSources(console::Console& console) {
  return {
      .system = platform::NewSystemMetrics(),
      .load_config = [&console] { return config::LoadConfig(console); },
      .save_config = [](const config::Config& config) { return config.Save(); },
      .location = [](std::stop_token stop) -> Result<host::LocationInfo> {
        return host::GetDeviceLocation(std::move(stop));
      },
      .network_interface =
          [](std::stop_token stop) { return host::GetNetworkInterfaceInfo(std::move(stop)); },
      .time_connect = platform::TimeTcpConnect,
      .now = [] { return std::chrono::system_clock::now(); },
      .latency_probe_fallback = [] { return config::AddressOf(config::Address::kLatencyProbe); },
  };
}

}  // namespace tarnix::node
