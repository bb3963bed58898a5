// The decisions of metrics collection that need no system: classification, selection, targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "platform/system_metrics.h"

namespace tarnix::node {

// The network rates are scaled from this nominal window, not from the time actually measured, so
// a late wake-up never changes the figures' scale.
inline constexpr double kNominalNetworkWindowSeconds = 0.1;

// An uptime above ten years of 365 days is taken for a broken start time and reset.
inline constexpr int64_t kMaxRealisticUptimeSeconds = 315'360'000;

// The port probed when an address names none.
inline constexpr std::string_view kHttpsPort = "443";
inline constexpr std::string_view kHttpPort = "80";

// "wifi", "ethernet" or "cellular" for a lower-cased interface name, trying those three in this
// order; nullopt when none matches. Deliberately loose substring tests ("en" matches "veth0" and
// "Ethernet 2" alike), so that Linux, macOS and Windows names all fall somewhere.
std::optional<std::string> ClassifyConnectivity(std::string_view lower_name);

// "lo", "lo0" and names beginning "loopback", for a lower-cased name.
bool IsLoopbackName(std::string_view lower_name);

// What the busiest interface moved in the window between two samples.
struct Throughput {
  double download_mbps = 0;
  double upload_mbps = 0;
  std::string connectivity = "unknown";

  bool operator==(const Throughput&) const = default;
};

// The interface of `first` with the most bytes moved by `second`, visited in `first`'s order;
// the first visited wins a tie, loopbacks and interfaces missing from `second` are skipped, and
// one that moved nothing is never chosen. Differences are unsigned 64-bit: a counter that went
// backwards wraps to a huge count. The connectivity is that of the last chosen interface whose
// name matched a row, "unknown" when none did.
Throughput BusiestInterface(const std::vector<platform::InterfaceCounters>& first,
                            const std::vector<platform::InterfaceCounters>& second);

// Percent of processor time spent busy between two snapshots, 0 to 100; 0 when no time passed.
double CpuBusyPercent(const platform::CpuTimes& before, const platform::CpuTimes& after);

// Degrees Celsius truncated toward zero from the first sensor whose lower-cased key contains
// "cpu", "core" or "thermal", else from the first sensor; -1 with no sensors.
int SelectTemperature(const std::vector<platform::TemperatureSensor>& sensors);

// The system drive: the value of SystemDrive followed by a backslash, "C:\" when that is unset or
// empty.
std::string SystemDrivePath(const std::optional<std::string>& system_drive);

// Where the latency probe connects. The host has no brackets, even for an IPv6 address.
struct ProbeTarget {
  std::string host;
  std::string port;

  bool operator==(const ProbeTarget&) const = default;
};

// The host of an absolute URL with its port, or 443 for the scheme https and 80 for any other
// when it names none; nullopt when the text is not an absolute URL with a host.
std::optional<ProbeTarget> ProbeTargetFromUrl(std::string_view url);

// The latency probe's fallback setting: "host:port", "[v6 address]:port", a host alone (port
// 443) or an absolute URL as above; nullopt when it is none of these.
std::optional<ProbeTarget> ProbeTargetFromSetting(std::string_view setting);

// The selected network's stored Device API address (no environment adjustment), else the
// fallback setting. `config` is the result of loading the configuration.
std::optional<ProbeTarget> LatencyProbeTarget(const Result<config::Config>& config,
                                              std::string_view fallback_setting);

}  // namespace tarnix::node
