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

// NaN and both infinities become 0.0, since the JSON library would write null. For example, an
// infinite speed is written as 0.0.
double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

// Byte counts are unsigned integers and are written unchanged. Only the percentage can be a
// non-finite real.
OrderedJson UsageJson(const UsageMetrics& usage) {
  OrderedJson object = OrderedJson::object();
  object["total"] = usage.total;
  object["used"] = usage.used;
  object["available"] = usage.available;
  object["percent"] = Finite(usage.percent);
  return object;
}

}  // namespace

// Each section is built separately and moved into place. OrderedJson keeps insertion order, so the
// order of these assignments is the order on the wire; reordering them changes the payload.
// Integer and string fields pass through as they are, and only reals go through Finite.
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
  // The two lookups appear only when present. Their key names and escaping come from their own
  // JSON conversion, for example "countryCode" and "externalIp".
  if (data.location) object["location"] = *data.location;
  if (data.network_interface) object["networkInterface"] = *data.network_interface;
  return object;
}

}  // namespace tarnix::node
