// JSON encoding of the heartbeat payload and its collection time.
#include "node/heartbeat_data.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace tarnix::node {
namespace {

using json::OrderedJson;

double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

OrderedJson UsageJson(const UsageMetrics& usage) {
  OrderedJson object = OrderedJson::object();
  object["total"] = usage.total;
  object["used"] = usage.used;
  object["available"] = usage.available;
  object["percent"] = Finite(usage.percent);
  return object;
}

}  // namespace

OrderedJson ToJson(const HeartbeatData& data) {
  const NetworkMetrics& network = data.network_metrics;
  OrderedJson network_json = OrderedJson::object();
  network_json["speed"] = Finite(network.speed);
  network_json["latency"] = Finite(network.latency);
  network_json["uploadSpeed"] = Finite(network.upload_speed);
  network_json["downloadSpeed"] = Finite(network.download_speed);
  network_json["connectivity"] = network.connectivity;

  const CpuMetrics& cpu = data.system_resources.cpu;
  OrderedJson cpu_json = OrderedJson::object();
  cpu_json["usage"] = Finite(cpu.usage);
  cpu_json["cores"] = cpu.cores;
  cpu_json["frequency"] = Finite(cpu.frequency);
  cpu_json["model"] = cpu.model;

  OrderedJson resources_json = OrderedJson::object();
  resources_json["cpu"] = std::move(cpu_json);
  resources_json["memory"] = UsageJson(data.system_resources.memory);
  resources_json["storage"] = UsageJson(data.system_resources.storage);

  const DeviceStatus& status = data.status;
  OrderedJson status_json = OrderedJson::object();
  status_json["uptime"] = status.uptime;
  status_json["temperature"] = status.temperature;
  status_json["health"] = status.health;
  status_json["isOnline"] = status.is_online;
  status_json["lastSeen"] = status.last_seen;

  const PerformanceMetrics& performance = data.performance;
  OrderedJson performance_json = OrderedJson::object();
  performance_json["responseTime"] = Finite(performance.response_time);
  performance_json["throughput"] = Finite(performance.throughput);
  performance_json["errorRate"] = Finite(performance.error_rate);

  OrderedJson object = OrderedJson::object();
  object["networkMetrics"] = std::move(network_json);
  object["systemResources"] = std::move(resources_json);
  object["status"] = std::move(status_json);
  object["performance"] = std::move(performance_json);
  if (data.location) object["location"] = *data.location;
  if (data.network_interface) object["networkInterface"] = *data.network_interface;
  return object;
}

std::string FormatRfc3339(int year, int month, int day, int hour, int minute, int second,
                          int64_t utc_offset_seconds) {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (utc_offset_seconds == 0) return text + "Z";
  const int64_t minutes = std::llabs(utc_offset_seconds) / 60;
  return text + fmt::format("{}{:02}:{:02}", utc_offset_seconds < 0 ? '-' : '+', minutes / 60,
                            minutes % 60);
}

std::string FormatLastSeen(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const std::tm local = fmt::localtime(seconds);
  // The offset is what the local wall-clock reading is ahead of UTC; working it out from the
  // fields needs no platform-specific member of std::tm.
  using namespace std::chrono;
  const sys_days date = year{local.tm_year + 1900} /
                        month{static_cast<unsigned>(local.tm_mon + 1)} /
                        day{static_cast<unsigned>(local.tm_mday)};
  const int64_t local_seconds =
      duration_cast<std::chrono::seconds>(date.time_since_epoch()).count() + local.tm_hour * 3600 +
      local.tm_min * 60 + local.tm_sec;
  return FormatRfc3339(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, local_seconds - static_cast<int64_t>(seconds));
}

}  // namespace tarnix::node
