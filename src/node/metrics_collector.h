// Collecting one heartbeat payload from the running computer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "console/console.h"
#include "host/host_facts.h"
#include "node/heartbeat_data.h"
#include "platform/system_metrics.h"

namespace tarnix::node {

// CPU usage is sampled over this interval; it is the longest fixed wait of a collection.
inline constexpr std::chrono::milliseconds kCpuSampleInterval{1000};
// Network counters are read twice this far apart.
inline constexpr std::chrono::milliseconds kNetworkWindow{100};
// The latency probe gives up on a connection after this long.
inline constexpr std::chrono::milliseconds kLatencyProbeTimeout{5000};
// The latency reported when the probe cannot connect.
inline constexpr double kFallbackLatencyMs = 50;

struct MetricsTimings {
  std::chrono::milliseconds cpu_sample = kCpuSampleInterval;
  std::chrono::milliseconds network_window = kNetworkWindow;
  std::chrono::milliseconds latency_timeout = kLatencyProbeTimeout;
};

// Everything a collection reads from outside. DefaultMetricsSources wires the real ones; tests
// replace any of them.
struct MetricsSources {
  std::shared_ptr<platform::SystemMetrics> system;
  // Loads the configuration afresh (LoadConfig) and saves it (Config::Save).
  std::function<Result<config::Config>()> load_config;
  std::function<Status(const config::Config&)> save_config;
  // Host facts; an error leaves the payload's reference out. A stop cuts their lookups short.
  std::function<Result<host::LocationInfo>(std::stop_token)> location;
  std::function<Result<host::NetworkInterfaceInfo>(std::stop_token)> network_interface;
  // Times a TCP connection to host and port (platform::TimeTcpConnect), given up on a stop.
  std::function<Result<std::chrono::nanoseconds>(const std::string& host, const std::string& port,
                                                 std::chrono::milliseconds timeout,
                                                 std::stop_token stop)>
      time_connect;
  // The wall clock: the uptime and the payload's collection time.
  std::function<std::chrono::system_clock::time_point()> now;
  // The "host:port" the latency probe uses when the configuration names no Device API host; read
  // at each probe so its override variable is honoured.
  std::function<std::string()> latency_probe_fallback;
};

// The real sources: this computer's metrics, the configuration file (loading prints through
// `console`), the host facts and the latency probe setting.
MetricsSources DefaultMetricsSources(console::Console& console);

// Builds heartbeat payloads. One collection at a time: it is driven by the heartbeat loop's
// thread and is not safe to call from two threads at once. A collection holds no state of its
// own beyond the call; the configuration file is the only thing it may change (the uptime reset).
// It waits cpu_sample plus network_window on purpose; every other step is bounded by its own
// time-out (the latency probe's, and those of the host facts' HTTP lookups). A stop requested on
// the token a collection is given ends every one of those waits at once.
class MetricsCollector {
 public:
  MetricsCollector(MetricsSources sources, console::Console& console, MetricsTimings timings = {});

  // A fresh payload. Fails only when memory, storage or either network sample cannot be read:
  // "failed to get memory stats: %v", "failed to get disk stats for %s: %v", "failed to get
  // initial network stats: %v", "failed to get second network stats: %v". Every other reading
  // falls back (CPU 0, model "Unknown" and 0 MHz without a processor listing, temperature -1,
  // latency 50, uptime 0, connectivity "unknown", location and interface left out). A stop
  // requested on `stop` ends the collection within moments with "metrics collection stopped", of
  // kind ErrorKind::kCancelled: a payload of cut-short readings is not worth sending.
  Result<HeartbeatData> CollectMetrics(std::stop_token stop = {});

  // Milliseconds to open a TCP connection to the selected network's Device API host, or to the
  // fallback probe endpoint; 50 when the connection fails or `stop` ends it.
  double MeasureLatency(std::stop_token stop = {});

  // Degrees Celsius of the processor's sensor, or of the first sensor; -1 when there is none.
  int GetSystemTemperature();

  // Seconds since the node start time in the configuration; 0 without one. An unrealistic value
  // (negative, or above ten years) prints "Warning: Detected unrealistic uptime (%d seconds).
  // Resetting node start time.", stores the current time as the start and gives 0.
  int64_t Uptime();

 private:
  MetricsSources sources_;
  console::Console& console_;
  const MetricsTimings timings_;
};

}  // namespace tarnix::node
