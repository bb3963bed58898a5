// Connectivity, the busiest interface, CPU percent, temperature choice, drive path, probe targets.
#include "node/metrics_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnix::node {
namespace {

using platform::InterfaceCounters;
using platform::TemperatureSensor;

TEST(Connectivity, ClassifiesLowerCasedNamesByTheFirstMatchingRow) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"wlan0", "wifi"},
      {"wlp3s0", "wifi"},
      {"wifi", "wifi"},
      {"wireless network connection", "wifi"},
      {"wlan-en0", "wifi"},  // also contains "en": the wifi row is tried first
      {"eth0", "ethernet"},
      {"enp0s31f6", "ethernet"},
      {"eno1", "ethernet"},
      {"en0", "ethernet"},
      {"ethernet 2", "ethernet"},
      {"veth1a2b3c", "ethernet"},
      {"wwan0", "cellular"},
      {"cellular", "cellular"},
      {"mobile broadband", "cellular"},
      {"wi-fi", std::nullopt},  // Windows writes a hyphen between Wi and Fi
      {"docker0", std::nullopt},
      {"tun0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyConnectivity(c.name), c.want) << c.name;
}

TEST(Connectivity, RecognisesLoopbackNames) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"lo", true},       {"lo0", true},  {"loopback pseudo-interface 1", true},
      {"loopback", true}, {"lo1", false}, {"local area connection", false},
      {"eth0", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackName(c.name), c.want) << c.name;
}

double Mbps(uint64_t bytes) { return static_cast<double>(bytes) / 0.1 * 8 / 1e6; }

TEST(BusiestInterface, ChoosesByBytesMovedInTheWindow) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string what;
    std::vector<InterfaceCounters> first, second;
    Throughput want;
  };
  const Case cases[] = {
      {"no traffic", {{"eth0", 100, 200}}, {{"eth0", 100, 200}}, {}},
      {"empty first sample", {}, {{"eth0", 100, 200}}, {}},
      {"empty second sample", {{"eth0", 100, 200}}, {}, {}},
      {"only loopbacks move",
       {{"lo", 0, 0}, {"LO0", 0, 0}, {"Loopback Pseudo-Interface 1", 0, 0}},
       {{"lo", 5000, 5000}, {"LO0", 5000, 5000}, {"Loopback Pseudo-Interface 1", 9000, 9000}},
       {}},
      {"rates in megabits per second over the nominal window",
       {{"eth0", 1000, 2000}},
       {{"eth0", 1000 + 12500, 2000 + 125000}},
       {.download_mbps = 10, .upload_mbps = 1, .connectivity = "ethernet"}},
      {"eth in any case of letters",
       {{"ETH1", 0, 0}},
       {{"ETH1", 0, 1250}},
       {.download_mbps = Mbps(1250), .upload_mbps = 0, .connectivity = "ethernet"}},
      {"the busier interface wins",
       {{"eth0", 0, 0}, {"wlan0", 0, 0}},
       {{"eth0", 10, 10}, {"wlan0", 10, 30}},
       {.download_mbps = Mbps(30), .upload_mbps = Mbps(10), .connectivity = "wifi"}},
      {"a tie keeps the first visited",
       {{"wlan0", 0, 0}, {"eth0", 0, 0}},
       {{"wlan0", 15, 5}, {"eth0", 5, 15}},
       {.download_mbps = Mbps(5), .upload_mbps = Mbps(15), .connectivity = "wifi"}},
      {"a busier unclassified name keeps the kind found before it",
       {{"eth0", 0, 0}, {"docker0", 0, 0}},
       {{"eth0", 10, 10}, {"docker0", 500, 500}},
       {.download_mbps = Mbps(500), .upload_mbps = Mbps(500), .connectivity = "ethernet"}},
      {"Wi-Fi alone moves: rates reported, kind unknown",
       {{"Wi-Fi", 0, 0}},
       {{"Wi-Fi", 100, 0}},
       {.download_mbps = 0, .upload_mbps = Mbps(100), .connectivity = "unknown"}},
      {"an interface missing from the second sample is skipped",
       {{"eth0", 0, 0}, {"wlan0", 0, 0}},
       {{"wlan0", 1, 1}},
       {.download_mbps = Mbps(1), .upload_mbps = Mbps(1), .connectivity = "wifi"}},
      {"a counter that went backwards wraps to a huge count",
       {{"wlan0", 0, 0}, {"eth0", 0, 1000}},
       {{"wlan0", 1000000, 1000000}, {"eth0", 0, 900}},
       {.download_mbps = Mbps(kMax - 99), .upload_mbps = 0, .connectivity = "ethernet"}},
      {"a name listed twice counts with its last row in both samples",
       {{"eth0", 0, 0}, {"eth0", 100, 100}},
       {{"eth0", 900, 900}, {"eth0", 150, 110}},
       {.download_mbps = Mbps(10), .upload_mbps = Mbps(50), .connectivity = "ethernet"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BusiestInterface(c.first, c.second), c.want) << c.what;
  }
}

TEST(CpuPercent, IsBusyShareOfElapsedTicks) {
  struct Case {
    platform::CpuTimes before, after;
    double want;
  };
  const Case cases[] = {
      {{100, 1000}, {150, 1100}, 50},  {{100, 1000}, {100, 1100}, 0},
      {{100, 1000}, {200, 1100}, 100}, {{100, 1000}, {100, 1000}, 0},  // no time passed
      {{100, 1000}, {90, 1100}, 0},                                    // busy stepped back
      {{100, 1000}, {50, 900}, 0},                                     // counters reset
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(CpuBusyPercent(c.before, c.after), c.want)
        << c.before.busy << "/" << c.before.total << " -> " << c.after.busy << "/" << c.after.total;
  }
}

TEST(Temperature, PrefersProcessorSensorsElseTheFirst) {
  struct Case {
    std::string what;
    std::vector<TemperatureSensor> sensors;
    int want;
  };
  const Case cases[] = {
      {"no sensors", {}, -1},
      {"core after one without",
       {{"acpitz_temp1", 27.8}, {"coretemp_Core 0", 47.9}, {"coretemp_Core 1", 60}},
       47},
      {"no key matches: the first", {{"nvme_Composite", 38.9}, {"acpitz_temp1", 27.8}}, 38},
      {"cpu in upper case", {{"nvme_temp1", 30}, {"CPU Package", 55.5}}, 55},
      {"thermal", {{"nvme_temp1", 30}, {"cpu-thermal", 44.2}}, 44},
      {"soc_thermal zone", {{"soc_thermal", 41}}, 41},
      {"negative truncates toward zero", {{"cpu", -2.7}}, -2},
      {"not a number", {{"cpu", std::numeric_limits<double>::quiet_NaN()}}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(SelectTemperature(c.sensors), c.want) << c.what;
}

TEST(SystemDrive, IsTheVariableWithABackslashElseDriveC) {
  struct Case {
    std::optional<std::string> variable;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "C:\\"},
      {"", "C:\\"},
      {"D:", "D:\\"},
      {"C:", "C:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemDrivePath(c.variable), c.want);
}

TEST(ProbeTarget, TakesHostAndPortOfTheDeviceApiUrl) {
  struct Case {
    std::string url;
    std::optional<ProbeTarget> want;
  };
  const Case cases[] = {
      {"http://api.example.com", ProbeTarget{"api.example.com", "80"}},
      {"https://api.example.com", ProbeTarget{"api.example.com", "443"}},
      {"https://api.example.com/v1/", ProbeTarget{"api.example.com", "443"}},
      {"http://localhost:3443", ProbeTarget{"localhost", "3443"}},
      {"https://api.example.com:8443/x", ProbeTarget{"api.example.com", "8443"}},
      {"HTTPS://API.example.com", ProbeTarget{"API.example.com", "443"}},
      {"ws://api.example.com", ProbeTarget{"api.example.com", "80"}},
      {"https://[2001:db8::1]", ProbeTarget{"2001:db8::1", "443"}},
      {"http://[::1]:3443", ProbeTarget{"::1", "3443"}},
      {"https://user:secret@api.example.com", ProbeTarget{"api.example.com", "443"}},
      {"https://api.example.com:", ProbeTarget{"api.example.com", "443"}},
      {"http://127.0.0.1:8080", ProbeTarget{"127.0.0.1", "8080"}},
      {"", std::nullopt},
      {"api.example.com", std::nullopt},
      {"localhost:3443", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeTargetFromUrl(c.url), c.want) << c.url;
}

TEST(ProbeTarget, ReadsTheFallbackSetting) {
  struct Case {
    std::string setting;
    std::optional<ProbeTarget> want;
  };
  const Case cases[] = {
      {"one.one.one.one:443", ProbeTarget{"one.one.one.one", "443"}},
      {"127.0.0.1:9", ProbeTarget{"127.0.0.1", "9"}},
      {"[::1]:8443", ProbeTarget{"::1", "8443"}},
      {"probe.example.com", ProbeTarget{"probe.example.com", "443"}},
      {"http://probe.example.com", ProbeTarget{"probe.example.com", "80"}},
      {"", std::nullopt},
      {"user@probe.example.com:443", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ProbeTargetFromSetting(c.setting), c.want) << c.setting;
}

TEST(ProbeTarget, UsesTheStoredSelectedNetworkElseTheFallback) {
  const std::string kFallback = "probe.example.com:443";
  const ProbeTarget fallback{"probe.example.com", "443"};
  auto config_with = [](std::string selected, std::string url) {
    config::Config config;
    config.selected_network = std::move(selected);
    config.networks["mainnet"] = {.name = "Mainnet", .device_api_url = "https://main.example"};
    config.networks["custom"] = {.name = "Custom", .device_api_url = std::move(url)};
    return Result<config::Config>(config);
  };
  struct Case {
    std::string what;
    Result<config::Config> config;
    ProbeTarget want;
  };
  const Case cases[] = {
      {"selected network",
       config_with("custom", "http://api.custom.example"),
       {"api.custom.example", "80"}},
      {"another selection",
       config_with("mainnet", "http://api.custom.example"),
       {"main.example", "443"}},
      {"no configuration", Fail("permission denied"), fallback},
      {"network missing", config_with("gone", "http://api.custom.example"), fallback},
      {"empty address", config_with("custom", ""), fallback},
      {"unparsable address", config_with("custom", "not a url"), fallback},
      {"no host", config_with("custom", "file:///etc/hosts"), fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LatencyProbeTarget(c.config, kFallback), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tarnix::node
