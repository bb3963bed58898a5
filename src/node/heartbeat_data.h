// The heartbeat payload: the node's metrics as the Device API receives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "host/host_facts.h"

namespace tarnix::node {

// Throughput of the busiest interface, in megabits (10^6 bits) per second, and the latency to the
// Device API in milliseconds.
struct NetworkMetrics {
  double speed = 0;  // the larger of upload_speed and download_speed
  double latency = 0;
  double upload_speed = 0;
  double download_speed = 0;
  std::string connectivity = "unknown";  // "wifi", "ethernet", "cellular" or "unknown"

  bool operator==(const NetworkMetrics&) const = default;
};

struct CpuMetrics {
  double usage = 0;      // percent busy over all processors, 0 to 100
  int cores = 0;         // logical processors
  double frequency = 0;  // megahertz of the first processor
  std::string model;     // model name of the first processor

  bool operator==(const CpuMetrics&) const = default;
};

// Bytes of physical memory or of the system drive.
struct UsageMetrics {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t available = 0;  // for the drive: the free byte count
  double percent = 0;      // used, in percent

  bool operator==(const UsageMetrics&) const = default;
};

struct SystemResources {
  CpuMetrics cpu;
  UsageMetrics memory;
  UsageMetrics storage;

  bool operator==(const SystemResources&) const = default;
};

struct DeviceStatus {
  int64_t uptime = 0;    // seconds since the node start time
  int temperature = -1;  // degrees Celsius truncated toward zero; -1 when unknown
  std::string health = "good";
  bool is_online = true;
  std::string last_seen;  // local time of collection, RFC 3339 with offset, whole seconds

  bool operator==(const DeviceStatus&) const = default;
};

struct PerformanceMetrics {
  double response_time = 0;  // milliseconds; the heartbeat fills in its first round trip
  double throughput = 0;
  double error_rate = 0;

  bool operator==(const PerformanceMetrics&) const = default;
};

struct HeartbeatData {
  NetworkMetrics network_metrics;
  SystemResources system_resources;
  DeviceStatus status;
  PerformanceMetrics performance;
  std::optional<host::LocationInfo> location;                   // absent when the lookup failed
  std::optional<host::NetworkInterfaceInfo> network_interface;  // absent when the lookup failed

  bool operator==(const HeartbeatData&) const = default;
};

// The payload as a JSON object with its keys in record order: "networkMetrics",
// "systemResources", "status", "performance", then "location" and "networkInterface" only when
// present. Reals are written the library's way, shortest round-trip form with a decimal point
// (0 as 0.0); a value that is not finite is written as 0 instead of the library's null, which
// the Device API would reject as a number.
json::OrderedJson ToJson(const HeartbeatData& data);

}  // namespace tarnix::node
