// One heartbeat payload: the readings in their fixed order, their fallbacks and failure texts.
#include "node/metrics_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/time.h"
#include "node/metrics_rules.h"
#include "platform/env.h"
#include "platform/signals.h"

namespace tarnix::node {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

UsageMetrics FromMemory(const platform::MemoryStats& memory) {
  return {.total = memory.total,
          .used = memory.used,
          .available = memory.available,
          .percent = memory.used_percent};
}

UsageMetrics FromDisk(const platform::DiskUsage& disk) {
  return {
      .total = disk.total, .used = disk.used, .available = disk.free, .percent = disk.used_percent};
}

}  // namespace

MetricsCollector::MetricsCollector(MetricsSources sources, console::Console& console,
                                   MetricsTimings timings)
    : sources_(std::move(sources)), console_(console), timings_(timings) {}

// Takes the CPU sample first, then memory, disk, the network pair and the latency probe, and reads
// the host facts last. Only memory, disk and the two network reads can end the call with an error.
// The cheap readings are written into the payload only after every wait has passed, so a stopped
// collection returns before they are filled.
Result<HeartbeatData> MetricsCollector::CollectMetrics(std::stop_token stop) {
  platform::SystemMetrics& system = *sources_.system;
  HeartbeatData data;
  // Every stop path returns this same cancelled error, whichever wait the stop cut short.
  auto stopped = [] { return Fail(ErrorKind::kCancelled, "metrics collection stopped"); };

  // Usage stays 0 if either CPU read fails. When the first read fails, the sample wait is skipped
  // altogether.
  double cpu_usage = 0;
  if (auto before = system.ReadCpuTimes()) {
    // SleepFor gives false when a stop arrives during the wait. The collection then ends rather
    // than computing usage from a sample that was cut short.
    if (!platform::SleepFor(timings_.cpu_sample, stop)) return stopped();
    if (auto after = system.ReadCpuTimes()) cpu_usage = CpuBusyPercent(*before, *after);
  }

  auto memory = system.ReadMemory();
  if (!memory) return Wrap(memory.error(), "failed to get memory stats");

  // The path rule speaks of Windows drives; the platform maps it to what holds the system there
  // (on POSIX the root file system), and the message names the path actually read.
  const std::filesystem::path drive =
      system.SystemDrivePath(SystemDrivePath(platform::GetEnv("SystemDrive")));
  // The test cases show the mapping. With SystemDrive unset or empty, the platform is asked for
  // "C:\" and reads that path. With "E:" it is asked for "E:\".
  auto disk = system.ReadDiskUsage(drive);
  if (!disk)
    return Wrap(disk.error(), fmt::format("failed to get disk stats for {}", drive.string()));

  auto first = system.ReadNetworkCounters();
  if (!first) return Wrap(first.error(), "failed to get initial network stats");
  // The window lies between the two network reads, so a stop here abandons the first sample.
  if (!platform::SleepFor(timings_.network_window, stop)) return stopped();
  auto second = system.ReadNetworkCounters();
  if (!second) return Wrap(second.error(), "failed to get second network stats");
  const Throughput throughput = BusiestInterface(*first, *second);

  NetworkMetrics& network = data.network_metrics;
  network.download_speed = throughput.download_mbps;
  network.upload_speed = throughput.upload_mbps;
  // The test fixture shows this: a download of 10 and an upload of 1 give a speed of 10.
  network.speed = std::max(throughput.download_mbps, throughput.upload_mbps);
  network.connectivity = throughput.connectivity;
  network.latency = MeasureLatency(stop);
  // MeasureLatency answers 50 on a stop, just as it does on a failed connect. This check tells a
  // stop apart from a slow network.
  if (stop.stop_requested()) return stopped();

  CpuMetrics& cpu = data.system_resources.cpu;
  cpu.usage = cpu_usage;
  cpu.model = "Unknown";
  // Only a failed or empty listing keeps "Unknown" and 0 MHz. An empty model_name in the first
  // entry is copied as it is.
  if (auto processors = system.ReadProcessors(); processors && !processors->empty()) {
    cpu.model = processors->front().model_name;
    cpu.frequency = processors->front().mhz;
  }
  data.status.temperature = GetSystemTemperature();
  data.status.uptime = Uptime();

  if (auto location = sources_.location(stop)) data.location = std::move(*location);
  if (auto interface = sources_.network_interface(stop)) {
    data.network_interface = std::move(*interface);
  }
  // The host-fact lookups may return early or fail when stopped. This check keeps such half
  // results out of a payload.
  if (stop.stop_requested()) return stopped();

  cpu.cores = system.LogicalProcessorCount();
  data.system_resources.memory = FromMemory(*memory);
  data.system_resources.storage = FromDisk(*disk);
  data.status.health = "good";
  data.status.is_online = true;
  // The clock is floored to whole seconds before formatting, so any fraction of a second is
  // dropped from lastSeen.
  data.status.last_seen = Rfc3339(std::chrono::floor<std::chrono::seconds>(sources_.now()));
  data.performance = {};
  return data;
}

double MetricsCollector::MeasureLatency(std::stop_token stop) {
  // The target is chosen from the selected network's Device API URL, or else from the fallback
  // "host:port". The tests show http defaulting to port 80, https to 443, and IPv6 brackets being
  // stripped.
  const auto target = LatencyProbeTarget(sources_.load_config(), sources_.latency_probe_fallback());
  if (!target) return kFallbackLatencyMs;
  auto elapsed =
      sources_.time_connect(target->host, target->port, timings_.latency_timeout, std::move(stop));
  if (!elapsed) return kFallbackLatencyMs;
  // For example, a connect timed at 12345 microseconds reports 12.345.
  return std::chrono::duration<double, std::milli>(*elapsed).count();
}

int MetricsCollector::GetSystemTemperature() {
  auto sensors = sources_.system->ReadTemperatures();
  // A failed sensor read gives -1. An empty list also gives -1, through SelectTemperature, as the
  // tests show.
  if (!sensors) return -1;
  return SelectTemperature(*sensors);
}

int64_t MetricsCollector::Uptime() {
  auto config = sources_.load_config();
  // A start time of zero or below counts as absent. It gives 0 without a warning and without
  // saving, so a stored -5 stays as it is.
  if (!config || config->node_start_time <= 0) return 0;
  const int64_t now = UnixSeconds(sources_.now());
  const int64_t uptime = now - config->node_start_time;
  // Both ends are inclusive. A start exactly 315360000 seconds ago is kept, and one second more
  // triggers the reset.
  if (uptime >= 0 && uptime <= kMaxRealisticUptimeSeconds) return uptime;
  // Printed whatever the quiet mode: a clock or file this far off is worth seeing.
  console_.Write("Warning: Detected unrealistic uptime ({} seconds). Resetting node start time.\n",
                 uptime);
  // The start is reset to now, so the next collection counts from this moment.
  config->node_start_time = now;
  (void)sources_.save_config(*config);  // the next collection tries again if this one failed
  return 0;
}

}  // namespace tarnix::node
