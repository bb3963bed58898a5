// Connectivity classification, the busiest interface, temperature choice and probe targets.
#include "node/metrics_rules.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/strings.h"

namespace tarnix::node {
namespace {

// Returns true when at least one of the parts occurs anywhere in the text; an empty list gives
// false.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return text.contains(part); });
}

double Megabits(uint64_t bytes) {
  // Byte counts are scaled from the nominal window, not the measured one: 1,250,000 bytes / 0.1 s
  // * 8 / 1,000,000 gives 100 Mbps.
  return static_cast<double>(bytes) / kNominalNetworkWindowSeconds * 8 / 1'000'000;
}

std::optional<int> Truncated(double celsius) {
  // The range test comes before the cast because converting NaN, an infinity or an out-of-range
  // double to int is undefined; the bounds themselves are rejected too.
  if (!std::isfinite(celsius) || celsius <= std::numeric_limits<int>::min() ||
      celsius >= std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  // Truncation goes toward zero, so 47.9 gives 47 and -3.7 gives -3.
  return static_cast<int>(std::trunc(celsius));
}

}  // namespace

std::optional<std::string> ClassifyConnectivity(std::string_view name) {
  if (ContainsAny(name, {"wl", "wifi", "wireless"}) || name.starts_with("wlan")) return "wifi";
  if (ContainsAny(name, {"en", "eth", "eno"}) || name.starts_with("enp")) return "ethernet";
  if (ContainsAny(name, {"cell", "wwan", "mobile"})) return "cellular";
  return std::nullopt;
}

bool IsLoopbackName(std::string_view name) {
  return name == "lo" || name == "lo0" || name.starts_with("loopback");
}

Throughput BusiestInterface(const std::vector<platform::InterfaceCounters>& first,
                            const std::vector<platform::InterfaceCounters>& second) {
  Throughput result;
  if (first.empty() || second.empty()) return result;
  // Both samples are indexed by name (a repeated name counts with its last row); the names are
  // visited in the order of their first appearance in the first sample.
  using Index = std::unordered_map<std::string_view, const platform::InterfaceCounters*>;
  // The map keys view the names held by the two vectors, which outlive this call, so no strings
  // are copied.
  Index earlier, later;
  for (const auto& counters : first) earlier[counters.name] = &counters;
  for (const auto& counters : second) later[counters.name] = &counters;

  uint64_t best = 0;
  std::unordered_set<std::string_view> visited;
  for (const auto& row : first) {
    // A name repeated in the first sample is visited only once, at its first position.
    if (!visited.insert(row.name).second) continue;
    auto found = later.find(row.name);
    if (found == later.end()) continue;
    // The row found by name is the last one with that name, which may differ from the row being
    // visited.
    const platform::InterfaceCounters& before = *earlier[row.name];
    // The name is lower-cased once here, because both the loopback test and the classification
    // expect lower-case input.
    const std::string name = AsciiLower(before.name);
    if (IsLoopbackName(name)) continue;
    const platform::InterfaceCounters& after = *found->second;
    const uint64_t sent = after.bytes_sent - before.bytes_sent;
    const uint64_t received = after.bytes_received - before.bytes_received;
    const uint64_t moved = sent + received;
    // With a strict comparison and best starting at zero, an interface that moved no bytes never
    // replaces the result, and on a tie the earlier one is kept.
    if (moved <= best) continue;
    best = moved;
    // When the new busiest name matches no kind, the connectivity left by an earlier choice stays.
    if (auto kind = ClassifyConnectivity(name)) result.connectivity = std::move(*kind);
    result.download_mbps = Megabits(received);
    result.upload_mbps = Megabits(sent);
  }
  return result;
}

double CpuBusyPercent(const platform::CpuTimes& before, const platform::CpuTimes& after) {
  // This guard prevents a division by zero and keeps the unsigned subtraction of totals from
  // wrapping.
  if (after.total <= before.total) return 0;
  // Busy ticks can step back slightly when the kernel corrects I/O-wait accounting.
  const double busy = static_cast<double>(after.busy) - static_cast<double>(before.busy);
  const double total = static_cast<double>(after.total - before.total);
  return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

int SelectTemperature(const std::vector<platform::TemperatureSensor>& sensors) {
  for (const auto& sensor : sensors) {
    if (ContainsAny(AsciiLower(sensor.key), {"cpu", "core", "thermal"})) {
      // The first keyed match decides the result even when its reading is unusable; it then gives
      // -1 without trying later sensors.
      return Truncated(sensor.celsius).value_or(-1);
    }
  }
  if (sensors.empty()) return -1;
  return Truncated(sensors.front().celsius).value_or(-1);
}

std::string SystemDrivePath(const std::optional<std::string>& system_drive) {
  const std::string path = system_drive.value_or("") + "\\";
  // An unset or empty drive yields just "\", which is replaced; "D:" gives "D:\".
  return path == "\\" ? "C:\\" : path;
}

std::optional<ProbeTarget> ProbeTargetFromUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // A URI with no authority, such as "mailto:x", has no host to probe.
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  ProbeTarget target{.host = parsed->host_address()};
  if (target.host.empty()) return std::nullopt;
  // Decided by the port itself rather than by a ":" in the host, which an IPv6 address always
  // has. An empty port ("host:") means the scheme's default, as for no port at all.
  if (parsed->has_port() && !parsed->port().empty()) {
    target.port = parsed->port();
  } else {
    // Scheme names are case-insensitive: "HTTPS://" is https too.
    target.port = parsed->scheme_id() == boost::urls::scheme::https ? kHttpsPort : kHttpPort;
  }
  return target;
}

std::optional<ProbeTarget> ProbeTargetFromSetting(std::string_view setting) {
  if (setting.contains("://")) return ProbeTargetFromUrl(setting);
  auto authority = boost::urls::parse_authority(setting);
  // Text with user information such as "user@host" is rejected rather than probed.
  if (!authority || authority->has_userinfo()) return std::nullopt;
  ProbeTarget target{.host = authority->host_address()};
  if (target.host.empty()) return std::nullopt;
  // Unlike the URL form, a bare host always defaults to 443: "example.org" gives port 443, and
  // "[::1]:9000" gives host "::1" with port 9000.
  target.port = authority->has_port() && !authority->port().empty() ? std::string(authority->port())
                                                                    : std::string(kHttpsPort);
  return target;
}

std::optional<ProbeTarget> LatencyProbeTarget(const Result<config::Config>& config,
                                              std::string_view fallback_setting) {
  // A failed configuration load, an unknown selected network, an empty address or an address that
  // does not parse all lead to the fallback setting.
  if (config) {
    auto network = config->networks.find(config->selected_network);
    if (network != config->networks.end() && !network->second.device_api_url.empty()) {
      if (auto target = ProbeTargetFromUrl(network->second.device_api_url)) return target;
    }
  }
  return ProbeTargetFromSetting(fallback_setting);
}

}  // namespace tarnix::node
