// Collecting a payload: failure texts, fallbacks, the drive path, the uptime rule, the latency
// probe against local sockets, and one real collection on this machine.
#include "node/metrics_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <map>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "platform/signals.h"
#include "platform/tcp_connect.h"
#include "tests/support/patterns.h"
#include "tests/support/temp_home.h"

namespace tarnix::node {
namespace {

using platform::InterfaceCounters;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Zero waits keep every collection in the tests instant. The 2000 ms time-out is distinct from the
// 5 s default, so the probe tests can see that the given value is the one passed on.
constexpr MetricsTimings kNoWaits{.cpu_sample = std::chrono::milliseconds(0),
                                  .network_window = std::chrono::milliseconds(0),
                                  .latency_timeout = std::chrono::milliseconds(2000)};

// 2025-01-01 00:00:00 UTC.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::from_time_t(1735689600);
// This is kNow in whole seconds. Start times are written relative to it, so kNowSeconds - 3600
// gives an uptime of exactly 3600.
constexpr int64_t kNowSeconds = 1735689600;

// A system whose every answer the test sets; network samples are handed out in order.
class FakeSystem : public platform::SystemMetrics {
 public:
  // The two CPU samples differ by 25 and by 100, and FillsEveryFieldFromItsSource expects a usage
  // of 25 from them.
  std::deque<Result<platform::CpuTimes>> cpu{platform::CpuTimes{100, 1000},
                                             platform::CpuTimes{125, 1100}};
  Result<platform::MemoryStats> memory =
      platform::MemoryStats{.total = 8000, .available = 6000, .used = 2000, .used_percent = 25};
  Result<platform::DiskUsage> disk =
      platform::DiskUsage{.total = 1000, .free = 300, .used = 700, .used_percent = 70};
  // Between the samples, eth0 moves by 12500 and 125000 bytes. The expected upload of 1 and
  // download of 10 Mbps match those amounts over 0.1 s, even with a zero window. The larger jump
  // on lo is left out of the result.
  std::deque<Result<std::vector<InterfaceCounters>>> network{
      std::vector<InterfaceCounters>{{"lo", 0, 0}, {"eth0", 1000, 2000}},
      std::vector<InterfaceCounters>{{"lo", 9999, 9999}, {"eth0", 1000 + 12500, 2000 + 125000}}};
  // Only the first entry is read, so "Other" never reaches the payload.
  Result<std::vector<platform::ProcessorInfo>> processors =
      std::vector<platform::ProcessorInfo>{{"Test CPU @ 3.00GHz", 2999.5}, {"Other", 1}};
  // The core sensor wins over the earlier one, and 47.9 becomes 47.
  Result<std::vector<platform::TemperatureSensor>> temperatures =
      std::vector<platform::TemperatureSensor>{{"acpitz_temp1", 30}, {"coretemp_Core 0", 47.9}};
  int cores = 6;
  // These two vectors record every drive asked for and every disk path read, so the drive test can
  // check that each is asked exactly once.
  std::vector<std::string> drives_asked;
  std::vector<std::filesystem::path> disks_read;

  // Each CPU read takes the next queued result. A read past the queue fails, so an extra read
  // would show up as a missing CPU usage.
  Result<platform::CpuTimes> ReadCpuTimes() override { return Next(cpu, "no cpu sample left"); }
  Result<platform::MemoryStats> ReadMemory() override { return memory; }
  Result<platform::DiskUsage> ReadDiskUsage(const std::filesystem::path& path) override {
    disks_read.push_back(path);
    return disk;
  }
  Result<std::vector<InterfaceCounters>> ReadNetworkCounters() override {
    return Next(network, "no network sample left");
  }
  Result<std::vector<platform::ProcessorInfo>> ReadProcessors() override { return processors; }
  Result<std::vector<platform::TemperatureSensor>> ReadTemperatures() override {
    return temperatures;
  }
  int LogicalProcessorCount() override { return cores; }
  // Answers with the path it was given, as Windows would.
  std::filesystem::path SystemDrivePath(std::string_view drive_path) override {
    drives_asked.emplace_back(drive_path);
    return std::string(drive_path);
  }

 private:
  template <typename T>
  static Result<T> Next(std::deque<Result<T>>& queue, const char* empty) {
    // An exhausted queue becomes an error carrying the given text, not an exception.
    if (queue.empty()) return Fail(empty);
    Result<T> next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
};

// One recorded call to time_connect, so tests can check the chosen host, port and time-out.
struct ConnectCall {
  std::string host;
  std::string port;
  std::chrono::milliseconds timeout;
};

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    // Clearing SystemDrive makes every collection in this fixture read the default drive, which
    // the disk failure text then names.
    env_.Unset("SystemDrive");
    sources_.system = system_;
    // A copy of config_ is returned at each call. Tests can therefore replace config_, or make it
    // an error, between collections.
    sources_.load_config = [this]() -> Result<config::Config> { return config_; };
    // Saves are recorded in memory instead of being written, so no configuration file is touched.
    sources_.save_config = [this](const config::Config& config) {
      saved_.push_back(config);
      return Ok();
    };
    sources_.location = [](std::stop_token) {
      return Result<host::LocationInfo>(host::LocationInfo{.country = "Germany"});
    };
    sources_.network_interface = [](std::stop_token) {
      return Result<host::NetworkInterfaceInfo>(
          host::NetworkInterfaceInfo{.interface_name = "eth0"});
    };
    // Each connect is recorded and answered with connect_result_. Its default of 12345
    // microseconds becomes a latency of 12.345.
    sources_.time_connect = [this](const std::string& host, const std::string& port,
                                   std::chrono::milliseconds timeout,
                                   std::stop_token) -> Result<std::chrono::nanoseconds> {
      connects_.push_back({host, port, timeout});
      return connect_result_;
    };
    sources_.now = [] { return kNow; };
    sources_.latency_probe_fallback = [] { return std::string("probe.example.com:443"); };
    config::Config config;
    config.selected_network = "mainnet";
    config.networks["mainnet"] = {.name = "Mainnet", .device_api_url = "https://api.example.com"};
    // A start one hour before kNow gives an uptime of 3600 and no warning.
    config.node_start_time = kNowSeconds - 3600;
    config_ = config;
  }

  // The collector receives a copy of sources_. Changes to sources_ must therefore happen before
  // this is called to reach the collector.
  MetricsCollector Collector(MetricsTimings timings = kNoWaits) {
    return MetricsCollector(sources_, console_, timings);
  }

  testing::ScopedEnv env_;
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  MetricsSources sources_;
  Result<config::Config> config_;
  std::vector<config::Config> saved_;
  std::vector<ConnectCall> connects_;
  Result<std::chrono::nanoseconds> connect_result_ = std::chrono::microseconds(12345);
  std::ostringstream out_, err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

// Every value below is traced from the fixture: CPU 25 from the sample deltas, speed 10 as the
// larger of 10 and 1, temperature 47 from the core sensor, and uptime 3600 from the stored start.
TEST_F(CollectorTest, FillsEveryFieldFromItsSource) {
  auto data = Collector().CollectMetrics();
  ASSERT_TRUE(data) << data.error().message();
  HeartbeatData want;
  want.network_metrics = {.speed = 10,
                          .latency = 12.345,
                          .upload_speed = 1,
                          .download_speed = 10,
                          .connectivity = "ethernet"};
  want.system_resources.cpu = {
      .usage = 25, .cores = 6, .frequency = 2999.5, .model = "Test CPU @ 3.00GHz"};
  want.system_resources.memory = {.total = 8000, .used = 2000, .available = 6000, .percent = 25};
  want.system_resources.storage = {.total = 1000, .used = 700, .available = 300, .percent = 70};
  want.status = {.uptime = 3600,
                 .temperature = 47,
                 .health = "good",
                 .is_online = true,
                 .last_seen = Rfc3339(kNow)};
  want.location = host::LocationInfo{.country = "Germany"};
  want.network_interface = host::NetworkInterfaceInfo{.interface_name = "eth0"};
  EXPECT_EQ(*data, want);
  // Nothing is printed, because an uptime of 3600 is within range and no warning fires.
  EXPECT_EQ(out_.str(), "");
}

// The real readers over a fixture tree, which moves on to its second state (CPU and network
// counters advanced) right after the first CPU and network samples are taken, the way the real
// /proc moves on during the collection's pauses.
class AdvancingTree : public platform::SystemMetrics {
 public:
  // Every reading goes to the real platform readers rooted at the fixture directory. Only the CPU
  // and network reads also rewrite their files.
  AdvancingTree(std::filesystem::path root, std::map<std::string, std::string> second_state)
      : root_(root), real_(platform::NewSystemMetrics(root)), second_(std::move(second_state)) {}

  // The reading is taken first and the file rewritten after it. The first sample sees the first
  // state and every later read sees the second.
  Result<platform::CpuTimes> ReadCpuTimes() override {
    return AndAdvance("proc/stat", real_->ReadCpuTimes());
  }
  Result<std::vector<InterfaceCounters>> ReadNetworkCounters() override {
    return AndAdvance("proc/net/dev", real_->ReadNetworkCounters());
  }
  Result<platform::MemoryStats> ReadMemory() override { return real_->ReadMemory(); }
  Result<platform::DiskUsage> ReadDiskUsage(const std::filesystem::path& path) override {
    return real_->ReadDiskUsage(path);
  }
  Result<std::vector<platform::ProcessorInfo>> ReadProcessors() override {
    return real_->ReadProcessors();
  }
  Result<std::vector<platform::TemperatureSensor>> ReadTemperatures() override {
    return real_->ReadTemperatures();
  }
  int LogicalProcessorCount() override { return real_->LogicalProcessorCount(); }
  std::filesystem::path SystemDrivePath(std::string_view drive_path) override {
    return real_->SystemDrivePath(drive_path);
  }

 private:
  template <typename T>
  T AndAdvance(const std::string& file, T reading) {
    // extract removes the entry, so each file is rewritten at most once. All further reads keep
    // seeing the second state.
    if (auto next = second_.extract(file)) testing::WriteText(root_ / file, next.mapped());
    return reading;
  }

  std::filesystem::path root_;
  std::unique_ptr<platform::SystemMetrics> real_;
  std::map<std::string, std::string> second_;
};

TEST_F(CollectorTest, CollectsAWholePayloadFromAFixtureTree) {
  testing::TempDir root;
  const std::string net_dev_heading =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  // The memory case works out like this. 16384 kB total and 4096 kB available become 16777216 and
  // 4194304 bytes, with 12582912 used and 75 percent. Of the two hwmon sensors, Core 0 at 47900
  // millidegrees gives 47.
  const std::pair<const char*, std::string> files[] = {
      {"proc/stat",
       "cpu  100 0 0 400 0 0 0 0 0 0\ncpu0 50 0 0 200 0 0 0 0 0 0\n"
       "cpu1 50 0 0 200 0 0 0 0 0 0\n"},
      {"proc/meminfo",
       "MemTotal:       16384 kB\nMemFree:         1024 kB\n"
       "MemAvailable:    4096 kB\n"},
      {"proc/net/dev", net_dev_heading + "    lo: 3267 29 0 0 0 0 0 0 3267 29 0 0 0 0 0 0\n"
                                         "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
                                         " wlan0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"},
      {"proc/cpuinfo",
       "processor\t: 0\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 2096.012\n\n"
       "processor\t: 1\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: 1500\n"},
      {"sys/class/hwmon/hwmon0/name", "acpitz\n"},
      {"sys/class/hwmon/hwmon0/temp1_input", "27800\n"},
      {"sys/class/hwmon/hwmon1/name", "coretemp\n"},
      {"sys/class/hwmon/hwmon1/temp2_input", "47900\n"},
      {"sys/class/hwmon/hwmon1/temp2_label", "Core 0\n"},
  };
  for (const auto& [path, content] : files) testing::WriteText(root.path() / path, content);
  // 100 more ticks, 25 of them busy; wlan0 moved 1,250,000 bytes in and 250,000 out in 0.1 s,
  // the loopback more but it does not count.
  std::map<std::string, std::string> second_state = {
      {"proc/stat", "cpu  125 0 0 475 0 0 0 0 0 0\n"},
      {"proc/net/dev", net_dev_heading + "    lo: 9003267 29 0 0 0 0 0 0 9003267 29 0 0 0 0 0 0\n"
                                         "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
                                         " wlan0: 1251000 10 0 0 0 0 0 0 252000 20 0 0 0 0 0 0\n"},
  };
  // With the zone pinned to UTC, lastSeen prints with a trailing Z and matches the exact text
  // expected below.
  env_.Set("TZ", "UTC0");
  ::tzset();
  sources_.system = std::make_shared<AdvancingTree>(root.path(), std::move(second_state));
  // A failing location leaves the "location" key out of the encoded payload, as the expected JSON
  // shows.
  sources_.location = [](std::stop_token) -> Result<host::LocationInfo> { return Fail("offline"); };

  auto data = Collector().CollectMetrics();
  ::tzset();
  ASSERT_TRUE(data) << data.error().message();
  json::OrderedJson object = ToJson(*data);
  // The fixture's directory lies on a real file system; its size is whatever that disk holds.
  const auto& storage = data->system_resources.storage;
  // The used and available figures are checked for summing to the total. The storage object is
  // then replaced, so the exact comparison below does not depend on the host disk.
  EXPECT_GT(storage.total, 0u);
  EXPECT_EQ(storage.used + storage.available, storage.total);
  object["systemResources"]["storage"] = "checked above";
  // The speed of 100 is the larger of 100 and 20. The latency of 12.345 comes from the fixture's
  // connect, and the performance block is all zeros.
  EXPECT_EQ(
      json::Encode(object),
      R"({"networkMetrics":{"speed":100.0,"latency":12.345,"uploadSpeed":20.0,)"
      R"("downloadSpeed":100.0,"connectivity":"wifi"},"systemResources":{"cpu":{"usage":25.0,)"
      R"("cores":2,"frequency":2096.012,"model":"AMD EPYC 7B13"},"memory":{"total":16777216,)"
      R"("used":12582912,"available":4194304,"percent":75.0},"storage":"checked above"},)"
      R"("status":{"uptime":3600,"temperature":47,"health":"good","isOnline":true,)"
      R"("lastSeen":"2025-01-01T00:00:00Z"},)"
      R"("performance":{"responseTime":0.0,"throughput":0.0,"errorRate":0.0},)"
      R"("networkInterface":{"interfaceName":"eth0","mac":"","ip":"","externalIp":"",)"
      R"("gateway":"","linkState":""}})");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CollectorTest, FailsOnlyOnMemoryStorageAndNetworkReadings) {
  struct Case {
    std::string what;
    std::function<void(FakeSystem&)> break_it;
    std::string want;
  };
  // The disk case names "C:\" because the fixture clears SystemDrive, and FakeSystem echoes the
  // path it is asked for.
  const Case cases[] = {
      {"memory", [](FakeSystem& s) { s.memory = Fail("open /proc/meminfo: permission denied"); },
       "failed to get memory stats: open /proc/meminfo: permission denied"},
      {"disk", [](FakeSystem& s) { s.disk = Fail("no such file or directory"); },
       "failed to get disk stats for C:\\: no such file or directory"},
      {"first network sample",
       [](FakeSystem& s) { s.network.front() = Fail("open /proc/net/dev: no such file"); },
       "failed to get initial network stats: open /proc/net/dev: no such file"},
      {"second network sample", [](FakeSystem& s) { s.network.back() = Fail("short line"); },
       "failed to get second network stats: short line"},
  };
  for (const Case& c : cases) {
    *system_ = FakeSystem();
    c.break_it(*system_);
    auto data = Collector().CollectMetrics();
    ASSERT_FALSE(data) << c.what;
    EXPECT_EQ(data.error().message(), c.want) << c.what;
  }
}

// Every optional reading fails here at once. The collection must still succeed, with each field at
// its documented fallback.
TEST_F(CollectorTest, FallsBackForEveryOtherReading) {
  // Only one CPU result is queued. Because the first read fails, the second is never asked for.
  system_->cpu = {Fail("no /proc/stat")};
  system_->processors = Fail("no /proc/cpuinfo");
  system_->temperatures = Fail("list /sys/class/hwmon: permission denied");
  // Empty interface lists give no busiest interface. The whole network block then equals a default
  // NetworkMetrics apart from a latency of 50.
  system_->network = {std::vector<InterfaceCounters>{}, std::vector<InterfaceCounters>{}};
  connect_result_ = Fail("connect api.example.com:443: connection refused");
  // A missing configuration gives an uptime of 0 and sends the probe to the fallback host, whose
  // connect fails in turn.
  config_ = Fail("no home directory");
  sources_.location = [](std::stop_token) -> Result<host::LocationInfo> { return Fail("offline"); };
  sources_.network_interface = [](std::stop_token) -> Result<host::NetworkInterfaceInfo> {
    return Fail("no suitable network interface found");
  };
  auto data = Collector().CollectMetrics();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->system_resources.cpu.usage, 0);
  EXPECT_EQ(data->system_resources.cpu.model, "Unknown");
  EXPECT_EQ(data->system_resources.cpu.frequency, 0);
  EXPECT_EQ(data->status.temperature, -1);
  EXPECT_EQ(data->network_metrics.latency, 50);
  EXPECT_EQ(data->status.uptime, 0);
  EXPECT_EQ(data->network_metrics, (NetworkMetrics{.latency = 50}));
  EXPECT_FALSE(data->location);
  EXPECT_FALSE(data->network_interface);
  const json::OrderedJson object = ToJson(*data);
  // The fields are absent from the JSON object as well, not just empty in the struct.
  EXPECT_FALSE(object.contains("location"));
  EXPECT_FALSE(object.contains("networkInterface"));
}

TEST_F(CollectorTest, ProcessorFallbacks) {
  struct Case {
    std::string what;
    Result<std::vector<platform::ProcessorInfo>> processors;
    std::string want_model;
    double want_mhz;
  };
  // The cases show that only an empty or failed listing falls back to "Unknown" and 0 MHz.
  const Case cases[] = {
      {"empty list", std::vector<platform::ProcessorInfo>{}, "Unknown", 0},
      // Only a failed or empty listing falls back; the first entry's model is taken as it is.
      {"first entry without a model", std::vector<platform::ProcessorInfo>{{"", 1800}}, "", 1800},
      {"first entry only", std::vector<platform::ProcessorInfo>{{"A", 1}, {"B", 2}}, "A", 1},
  };
  for (const Case& c : cases) {
    *system_ = FakeSystem();
    system_->processors = c.processors;
    auto data = Collector().CollectMetrics();
    ASSERT_TRUE(data) << c.what;
    EXPECT_EQ(data->system_resources.cpu.model, c.want_model) << c.what;
    EXPECT_EQ(data->system_resources.cpu.frequency, c.want_mhz) << c.what;
  }
}

TEST_F(CollectorTest, ReadsTheDriveThePlatformNamesForTheSystemDrive) {
  struct Case {
    std::optional<std::string> system_drive;
    std::string want;
  };
  // An unset and an empty SystemDrive both end at "C:\", and "E:" gains a trailing backslash.
  const Case cases[] = {{std::nullopt, "C:\\"}, {"", "C:\\"}, {"E:", "E:\\"}};
  for (const Case& c : cases) {
    *system_ = FakeSystem();
    if (c.system_drive) {
      env_.Set("SystemDrive", *c.system_drive);
    } else {
      env_.Unset("SystemDrive");
    }
    ASSERT_TRUE(Collector().CollectMetrics());
    // Exactly one element is expected, which shows the drive is resolved once per collection.
    EXPECT_THAT(system_->drives_asked, ElementsAre(c.want));
    EXPECT_THAT(system_->disks_read, ElementsAre(std::filesystem::path(c.want)));
  }
}

TEST_F(CollectorTest, ProbesTheStoredDeviceApiHost) {
  struct Case {
    std::string what;
    Result<config::Config> config;
    std::string want_host;
    std::string want_port;
  };
  // This builds a configuration whose selected network holds only the given URL. Each case
  // therefore varies the address alone.
  auto with_url = [](std::string url) {
    config::Config config;
    config.selected_network = "custom";
    config.networks["custom"] = {.device_api_url = std::move(url)};
    return Result<config::Config>(config);
  };
  // Without a usable URL, both of the last two cases fall back to the host and port the fixture's
  // latency_probe_fallback returns.
  const Case cases[] = {
      {"http without a port", with_url("http://api.example.com"), "api.example.com", "80"},
      {"https without a port", with_url("https://api.example.com"), "api.example.com", "443"},
      {"explicit port", with_url("https://api.example.com:8443"), "api.example.com", "8443"},
      {"IPv6 literal", with_url("http://[::1]:3443"), "::1", "3443"},
      {"no configuration", Fail("no home"), "probe.example.com", "443"},
      {"empty address", with_url(""), "probe.example.com", "443"},
  };
  for (const Case& c : cases) {
    connects_.clear();
    config_ = c.config;
    // 12.345 is the fixture's connect time of 12345 microseconds, converted to milliseconds.
    EXPECT_DOUBLE_EQ(Collector().MeasureLatency(), 12.345) << c.what;
    ASSERT_EQ(connects_.size(), 1u) << c.what;
    EXPECT_EQ(connects_[0].host, c.want_host) << c.what;
    EXPECT_EQ(connects_[0].port, c.want_port) << c.what;
    EXPECT_EQ(connects_[0].timeout, kNoWaits.latency_timeout) << c.what;
  }
}

TEST_F(CollectorTest, LatencyIsFiftyWhenTheProbeCannotConnect) {
  connect_result_ = Fail("connect api.example.com:443: timed out after 5000ms");
  EXPECT_EQ(Collector().MeasureLatency(), 50);
  // With no configuration and an empty fallback there is no target. The probe returns 50 without
  // attempting any connect.
  sources_.latency_probe_fallback = [] { return std::string(); };
  config_ = Fail("no home");
  connects_.clear();
  EXPECT_EQ(Collector().MeasureLatency(), 50);  // no target at all
  EXPECT_TRUE(connects_.empty());
}

TEST_F(CollectorTest, UsesTheDefaultTimeoutsUnlessTold) {
  // No timings are passed, so the defaults apply, including the 5 s time-out from
  // kLatencyProbeTimeout.
  MetricsCollector collector(sources_, console_);
  collector.MeasureLatency();
  ASSERT_EQ(connects_.size(), 1u);
  EXPECT_EQ(connects_[0].timeout, std::chrono::seconds(5));
}

TEST_F(CollectorTest, Temperature) {
  struct Case {
    std::string what;
    Result<std::vector<platform::TemperatureSensor>> sensors;
    int want;
  };
  // When no sensor matches the preferred kind, the first sensor is used: 35.2 truncates to 35,
  // while the later 80 is ignored.
  const Case cases[] = {
      {"failing read", Fail("permission denied"), -1},
      {"no sensors", std::vector<platform::TemperatureSensor>{}, -1},
      {"core after one without",
       std::vector<platform::TemperatureSensor>{{"acpitz_temp1", 30}, {"coretemp_Core 0", 47.9}},
       47},
      {"none match", std::vector<platform::TemperatureSensor>{{"nvme_temp1", 35.2}, {"b", 80}}, 35},
  };
  for (const Case& c : cases) {
    system_->temperatures = c.sensors;
    EXPECT_EQ(Collector().GetSystemTemperature(), c.want) << c.what;
  }
}

// The uptime rule against a real configuration file in a temporary home.
class UptimeTest : public CollectorTest {
 protected:
  // Real LoadConfig and Save run against the temporary home, so resets are observed in the stored
  // file.
  UptimeTest() {
    sources_.load_config = [this] { return config::LoadConfig(console_); };
    sources_.save_config = [](const config::Config& config) { return config.Save(); };
  }

  void StoreStartTime(int64_t start) {
    auto config = config::LoadConfig(console_);
    ASSERT_TRUE(config);
    config->node_start_time = start;
    ASSERT_TRUE(config->Save());
  }

  int64_t StoredStartTime() {
    auto config = config::LoadConfig(console_);
    // -999 marks a configuration that failed to load, keeping it apart from every start time the
    // cases store.
    return config ? config->node_start_time : -999;
  }

  testing::TempHome home_;
};

TEST_F(UptimeTest, CountsFromTheStoredStartAndResetsUnrealisticValues) {
  struct Case {
    std::string what;
    int64_t start;
    int64_t want_uptime;
    bool want_reset;
  };
  // 315360000 seconds is the inclusive limit, and one second more resets. A start in the future
  // gives a negative uptime, printed as such.
  const Case cases[] = {
      {"one hour ago", kNowSeconds - 3600, 3600, false},
      {"just now", kNowSeconds, 0, false},
      {"exactly ten years", kNowSeconds - 315360000, 315360000, false},
      {"ten years and a second", kNowSeconds - 315360001, 0, true},
      {"one hour in the future", kNowSeconds + 3600, 0, true},
  };
  for (const Case& c : cases) {
    StoreStartTime(c.start);
    // The output is cleared before each case, so a warning from an earlier case cannot satisfy a
    // later one.
    out_.str("");
    EXPECT_EQ(Collector().Uptime(), c.want_uptime) << c.what;
    if (c.want_reset) {
      EXPECT_EQ(out_.str(), fmt::format("Warning: Detected unrealistic uptime ({} seconds). "
                                        "Resetting node start time.\n",
                                        kNowSeconds - c.start))
          << c.what;
      EXPECT_EQ(StoredStartTime(), kNowSeconds) << c.what;
    } else {
      EXPECT_EQ(out_.str(), "") << c.what;
      EXPECT_EQ(StoredStartTime(), c.start) << c.what;
    }
  }
}

TEST_F(UptimeTest, IsZeroWithoutAStartTime) {
  // With no configuration file, Uptime gives 0 and does not save. The file therefore still does
  // not exist afterwards.
  EXPECT_EQ(Collector().Uptime(), 0);  // no configuration file at all
  EXPECT_FALSE(std::filesystem::exists(home_.ConfigPath()));
  // A start of -5 is treated as absent rather than unrealistic: no warning, and the value is not
  // overwritten.
  StoreStartTime(-5);
  EXPECT_EQ(Collector().Uptime(), 0);
  EXPECT_EQ(StoredStartTime(), -5);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(UptimeTest, ZeroWhenTheConfigurationCannotBeLoaded) {
  testing::WriteText(home_.ConfigPath(), "{not json");
  EXPECT_EQ(Collector().Uptime(), 0);
  // An unparsable file is left byte for byte as it was, because nothing is saved on a load
  // failure.
  EXPECT_EQ(testing::ReadText(home_.ConfigPath()), "{not json");
}

TEST_F(UptimeTest, AFailedSaveStillGivesZero) {
  StoreStartTime(kNowSeconds + 3600);
  // The save fails, yet the warning is still printed and 0 returned, while the stored start keeps
  // its future value.
  sources_.save_config = [](const config::Config&) -> Status { return Fail("disk full"); };
  EXPECT_EQ(Collector().Uptime(), 0);
  EXPECT_THAT(out_.str(), HasSubstr("(-3600 seconds)"));
  EXPECT_EQ(StoredStartTime(), kNowSeconds + 3600);
}

// A TCP listener on a free local port, accepting nothing until asked.
class LocalListener {
 public:
  // Port 0 lets the system pick a free port. Non-blocking mode makes accept return an error at
  // once when no client is queued.
  LocalListener() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    acceptor_.non_blocking(true);
  }
  void Close() { acceptor_.close(); }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Whether a connection is waiting, without blocking.
  bool HasPendingConnection() {
    boost::asio::ip::tcp::socket client(io_);
    boost::system::error_code error;
    // An error here, such as would-block, means no connection reached the listen queue.
    acceptor_.accept(client, error);
    return !error;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

TEST_F(CollectorTest, MeasuresARealConnectionToTheDeviceApiHost) {
  LocalListener listener;
  sources_.time_connect = platform::TimeTcpConnect;
  // The stored URL points at the listener, so the probe goes to a port that is really listening.
  config_->networks["mainnet"].device_api_url = fmt::format("http://127.0.0.1:{}", listener.port());
  const double latency = Collector().MeasureLatency();
  EXPECT_GE(latency, 0);
  // The pending connection shows that the probe really reached this listener, not the fallback.
  EXPECT_TRUE(listener.HasPendingConnection());
}

TEST_F(CollectorTest, RefusedConnectionGivesFiftyWithoutWaitingForTheTimeout) {
  LocalListener listener;
  // The port was bound and then released, so nothing listens on it and a connect is refused.
  const int closed_port = listener.port();
  listener.Close();
  sources_.time_connect = platform::TimeTcpConnect;
  config_->networks["mainnet"].device_api_url = fmt::format("http://127.0.0.1:{}", closed_port);
  // With an hour's time-out this test only finishes if the refusal ends the probe.
  MetricsTimings timings = kNoWaits;
  timings.latency_timeout = std::chrono::hours(1);
  EXPECT_EQ(Collector(timings).MeasureLatency(), 50);
}

// Five cases: the CPU sample, the network window, the latency probe, the location lookup and the
// interface lookup.
TEST_F(CollectorTest, AStopEndsEveryWaitOfACollection) {
  using std::chrono::hours;
  // Each case makes one step wait an hour unless stopped: the test only finishes if the stop
  // reaches that step.
  struct Case {
    std::string name;
    std::function<void(MetricsTimings&)> make_it_hang;
  };
  const Case cases[] = {
      {"cpu sample", [](MetricsTimings& t) { t.cpu_sample = hours(1); }},
      {"network window", [](MetricsTimings& t) { t.network_window = hours(1); }},
      {"latency probe",
       [this](MetricsTimings&) {
         // The replacement connect sleeps until the stop arrives, then reports itself cancelled.
         sources_.time_connect = [](const std::string&, const std::string&,
                                    std::chrono::milliseconds,
                                    std::stop_token stop) -> Result<std::chrono::nanoseconds> {
           platform::SleepFor(hours(1), stop);
           return Fail(ErrorKind::kCancelled, "cancelled");
         };
       }},
      {"location",
       [this](MetricsTimings&) {
         sources_.location = [](std::stop_token stop) -> Result<host::LocationInfo> {
           platform::SleepFor(hours(1), stop);
           return host::FallbackLocation();
         };
       }},
      {"interface",
       [this](MetricsTimings&) {
         sources_.network_interface =
             [](std::stop_token stop) -> Result<host::NetworkInterfaceInfo> {
           platform::SleepFor(hours(1), stop);
           return host::NetworkInterfaceInfo{};
         };
       }},
  };
  // Some cases overwrite members of sources_, so each case restarts from this copy of the quick
  // sources.
  const MetricsSources prompt_sources = sources_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sources_ = prompt_sources;
    // A fresh system is needed for each case, because a stopped collection may already have
    // consumed CPU or network samples.
    system_ = std::make_shared<FakeSystem>();
    sources_.system = system_;
    MetricsTimings timings = kNoWaits;
    c.make_it_hang(timings);
    std::stop_source stop;
    // The stop is requested 100 ms into the collection, while the hanging step is waiting. The
    // jthread joins at the end of each iteration.
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    auto data = Collector(timings).CollectMetrics(stop.get_token());
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "metrics collection stopped");
    EXPECT_EQ(data.error().kind(), ErrorKind::kCancelled);
  }
}

// A whole collection on this computer, with only the host facts and the configuration stubbed
// so nothing leaves the machine.
TEST(RealCollection, CarriesEveryKeyInOrderWithPlausibleValues) {
  // The configured URL points at this closed port, so the real probe is refused and reports 50.
  LocalListener closed;
  const int closed_port = closed.port();
  closed.Close();
  testing::ScopedEnv env;
  env.Unset("SystemDrive");
  std::ostringstream out, err;
  std::istringstream in;
  console::Console console(out, err, in, false);
  MetricsSources sources{
      .system = platform::NewSystemMetrics(),
      .load_config = [closed_port]() -> Result<config::Config> {
        config::Config config;
        config.selected_network = "local";
        config.networks["local"] = {.device_api_url =
                                        fmt::format("http://127.0.0.1:{}", closed_port)};
        // The start time is set 60 seconds before the real clock, so the uptime should be between
        // 60 seconds and an hour.
        config.node_start_time = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 60;
        return config;
      },
      .save_config = [](const config::Config&) { return Ok(); },
      .location =
          [](std::stop_token) {
            return Result<host::LocationInfo>(host::LocationInfo{.country = "XX"});
          },
      // The real lookup asks an outside service for the external address; a fixed record stands
      // in for it.
      .network_interface =
          [](std::stop_token) {
            return Result<host::NetworkInterfaceInfo>(host::NetworkInterfaceInfo{
                .interface_name = "eth0", .ip = "192.0.2.10", .link_state = "up"});
          },
      .time_connect = platform::TimeTcpConnect,
      .now = [] { return std::chrono::system_clock::now(); },
      .latency_probe_fallback = [] { return std::string("127.0.0.1:1"); },
  };
  // These waits are shorter than the defaults, so the test stays quick while still measuring real
  // CPU and network deltas.
  MetricsTimings timings{.cpu_sample = std::chrono::milliseconds(200),
                         .network_window = std::chrono::milliseconds(100),
                         .latency_timeout = std::chrono::milliseconds(2000)};
  MetricsCollector collector(std::move(sources), console, timings);
  auto data = collector.CollectMetrics();
  ASSERT_TRUE(data) << data.error().message();

  const json::OrderedJson object = ToJson(*data);
  auto keys = [](const json::OrderedJson& value) {
    std::vector<std::string> names;
    for (const auto& [key, member] : value.items()) names.push_back(key);
    return names;
  };
  // The encoded keys must come out in this fixed order at every level, not just be present.
  EXPECT_THAT(keys(object), ElementsAre("networkMetrics", "systemResources", "status",
                                        "performance", "location", "networkInterface"));
  EXPECT_THAT(keys(object["networkMetrics"]),
              ElementsAre("speed", "latency", "uploadSpeed", "downloadSpeed", "connectivity"));
  EXPECT_THAT(keys(object["systemResources"]), ElementsAre("cpu", "memory", "storage"));
  EXPECT_THAT(keys(object["systemResources"]["cpu"]),
              ElementsAre("usage", "cores", "frequency", "model"));
  EXPECT_THAT(keys(object["systemResources"]["memory"]),
              ElementsAre("total", "used", "available", "percent"));
  EXPECT_THAT(keys(object["systemResources"]["storage"]),
              ElementsAre("total", "used", "available", "percent"));
  EXPECT_THAT(keys(object["status"]),
              ElementsAre("uptime", "temperature", "health", "isOnline", "lastSeen"));
  EXPECT_THAT(keys(object["performance"]), ElementsAre("responseTime", "throughput", "errorRate"));
  EXPECT_THAT(keys(object["location"]),
              ElementsAre("country", "countryCode", "region", "city", "query", "isp"));
  EXPECT_THAT(keys(object["networkInterface"]),
              ElementsAre("interfaceName", "mac", "ip", "externalIp", "gateway", "linkState"));

  const NetworkMetrics& network = data->network_metrics;
  // The probe's port was closed, so the fallback latency applies even with the real connect.
  EXPECT_EQ(network.latency, 50);  // the probe's port is closed
  EXPECT_GE(network.download_speed, 0);
  EXPECT_GE(network.upload_speed, 0);
  EXPECT_EQ(network.speed, std::max(network.download_speed, network.upload_speed));
  EXPECT_THAT(network.connectivity, ::testing::AnyOf("wifi", "ethernet", "cellular", "unknown"));
  const CpuMetrics& cpu = data->system_resources.cpu;
  EXPECT_GE(cpu.usage, 0);
  EXPECT_LE(cpu.usage, 100);
  EXPECT_GE(cpu.cores, 1);
  EXPECT_GE(cpu.frequency, 0);
  for (const UsageMetrics* usage :
       {&data->system_resources.memory, &data->system_resources.storage}) {
    EXPECT_GT(usage->total, 0u);
    EXPECT_LE(usage->used, usage->total);
    EXPECT_LE(usage->available, usage->total);
    EXPECT_GE(usage->percent, 0);
    EXPECT_LE(usage->percent, 100);
  }
  // The lower bound is the 60 seconds set above. The upper bound rules out a reset or a start time
  // read from somewhere else.
  EXPECT_GE(data->status.uptime, 60);
  EXPECT_LT(data->status.uptime, 3600);
  EXPECT_GE(data->status.temperature, -1);
  // The zone is not pinned here, so lastSeen may end in Z or in a numeric offset.
  EXPECT_THAT(data->status.last_seen,
              testing::MatchesPattern("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                      "(Z|[+-][0-9]{2}:[0-9]{2})"));
  // The performance block is always reset to defaults by CollectMetrics.
  EXPECT_EQ(data->performance, PerformanceMetrics{});
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tarnix::node
