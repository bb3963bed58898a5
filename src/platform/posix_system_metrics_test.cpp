// The Linux metrics readers on fixture trees of /proc and /sys built in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system_metrics.h"
#include "tests/support/temp_home.h"

namespace tarnix::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets its own temporary root, and the reader looks only below it, so a file the test
// never writes is missing and drives the reader's error or fallback path.
class FixtureTree : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const std::string& content) {
    tarnix::testing::WriteText(root_.path() / relative, content);
  }
  // A new reader per call holds nothing but the root path, so it always sees the files as they
  // stand after the latest Write.
  std::unique_ptr<SystemMetrics> Metrics() { return NewSystemMetrics(root_.path()); }

  tarnix::testing::TempDir root_;
};

// The aggregate "cpu" line comes first and is the one ReadCpuTimes uses; "cpu_not_a_processor"
// must not raise the processor count, because the character after "cpu" is not a digit.
constexpr const char* kStat =
    "cpu  100 20 30 400 50 6 7 8 9 10\n"
    "cpu0 50 10 15 200 25 3 3 4 4 5\n"
    "cpu1 50 10 15 200 25 3 4 4 5 5\n"
    "intr 12345 0 0\n"
    "ctxt 999\n"
    "cpu_not_a_processor 1\n";

TEST_F(FixtureTree, CpuTimesLeaveIdleAndIoWaitOutOfBusyAndGuestOutOfTotal) {
  Write("proc/stat", kStat);
  auto times = Metrics()->ReadCpuTimes();
  ASSERT_TRUE(times) << times.error().message();
  // total = user..steal = 100+20+30+400+50+6+7+8; idle = 400+50
  EXPECT_EQ(*times, (CpuTimes{.busy = 171, .total = 621}));
  // Only cpu0 and cpu1 count: "cpu " and "cpu_" fail the digit check.
  EXPECT_EQ(Metrics()->LogicalProcessorCount(), 2);
}

TEST_F(FixtureTree, CpuTimesFromAnOldKernelWithFourFields) {
  Write("proc/stat", "cpu 10 0 10 80\n");
  auto times = Metrics()->ReadCpuTimes();
  ASSERT_TRUE(times);
  // With no iowait field, idle is just 80, so busy is 100 - 80 = 20.
  EXPECT_EQ(*times, (CpuTimes{.busy = 20, .total = 100}));
}

TEST_F(FixtureTree, CpuTimesErrors) {
  struct Case {
    std::optional<std::string> content;
    std::string want;
  };
  // nullopt leaves the file absent, so the file read itself fails; "cpu 1 2" has fewer than four
  // values; "x" fails parsing as the third field.
  const Case cases[] = {
      {std::nullopt, "open "},
      {"intr 1\n", "no cpu line"},
      {"cpu 1 2\n", "too few cpu fields"},
      {"cpu 1 2 x 4\n", "bad number \"x\""},
  };
  for (const Case& c : cases) {
    // Removing first keeps one case's file from leaking into the next; removing a file that is not
    // there is not an error.
    std::filesystem::remove(root_.path() / "proc/stat");
    if (c.content) Write("proc/stat", *c.content);
    auto times = Metrics()->ReadCpuTimes();
    ASSERT_FALSE(times) << c.want;
    EXPECT_THAT(times.error().message(), HasSubstr(c.want));
  }
}

TEST_F(FixtureTree, ProcessorCountFallsBackToTheSystemsWhenStatIsMissing) {
  // With no proc/stat, the count comes from sysconf, and the reader never returns less than 1.
  EXPECT_GE(Metrics()->LogicalProcessorCount(), 1);
}

TEST_F(FixtureTree, MemoryFromMemInfo) {
  struct Case {
    std::string what;
    std::string content;
    MemoryStats want;
  };
  // Second case: without MemAvailable, available is free 100 + buffers 50 + cached 100 = 250 kB =
  // 256000 bytes, so used is 1024000 - 256000 = 768000, which is 75%.
  const Case cases[] = {
      {"current kernel",
       "MemTotal:       16384 kB\nMemFree:         1024 kB\nMemAvailable:    4096 kB\n"
       "Buffers:          512 kB\nCached:          2048 kB\n",
       {.total = 16384 * 1024, .available = 4096 * 1024, .used = 12288 * 1024, .used_percent = 75}},
      {"kernel without MemAvailable",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 100 kB\n",
       {.total = 1024000, .available = 256000, .used = 768000, .used_percent = 75}},
  };
  for (const Case& c : cases) {
    Write("proc/meminfo", c.content);
    auto memory = Metrics()->ReadMemory();
    ASSERT_TRUE(memory) << c.what << ": " << memory.error().message();
    EXPECT_EQ(*memory, c.want) << c.what;
  }
}

TEST_F(FixtureTree, MemoryErrors) {
  auto missing = Metrics()->ReadMemory();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("proc/meminfo: no such file or directory"));
  // MemTotal is checked before the MemFree fallback, so a file with only MemFree still fails.
  Write("proc/meminfo", "MemFree: 100 kB\n");
  auto no_total = Metrics()->ReadMemory();
  ASSERT_FALSE(no_total);
  EXPECT_THAT(no_total.error().message(), HasSubstr("no MemTotal"));
}

// Neither heading line has a colon, so the reader skips both before it ever looks for interface
// names.
constexpr const char* kNetDevHeading =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// The "wlan0:" line has no blank after the colon and a 14-digit first counter, so the reader has
// to split on the colon and not on whitespace.
TEST_F(FixtureTree, NetworkCountersInTheSystemsOrder) {
  Write("proc/net/dev",
        std::string(kNetDevHeading) +
            "    lo:    3267      29    0    0    0     0          0         0     3267      29    "
            "0    0    0     0       0          0\n"
            "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
            "wlan0:12345678901234 1 0 0 0 0 0 0 42 1 0 0 0 0 0 0\n");
  auto counters = Metrics()->ReadNetworkCounters();
  ASSERT_TRUE(counters) << counters.error().message();
  // The fields run name, bytes_sent, bytes_received; sent is the ninth field after the colon and
  // received the first, so eth0 gives {2000, 1000}.
  EXPECT_THAT(*counters, ElementsAre(InterfaceCounters{"lo", 3267, 3267},
                                     InterfaceCounters{"eth0", 2000, 1000},
                                     InterfaceCounters{"wlan0", 42, 12345678901234}));
}

TEST_F(FixtureTree, NetworkCountersErrors) {
  struct Case {
    std::optional<std::string> line;
    std::string want;
  };
  // "eth0: 1 2 3" has fewer than nine fields, so the sent counter does not exist; "x" fails as the
  // received counter.
  const Case cases[] = {
      {std::nullopt, "no such file or directory"},
      {"eth0: 1 2 3\n", "short line for eth0"},
      {"eth0: x 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n", "bad counter for eth0"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root_.path() / "proc/net/dev");
    if (c.line) Write("proc/net/dev", std::string(kNetDevHeading) + *c.line);
    auto counters = Metrics()->ReadNetworkCounters();
    ASSERT_FALSE(counters) << c.want;
    EXPECT_THAT(counters.error().message(), HasSubstr(c.want));
  }
}

TEST_F(FixtureTree, ACounterThatWentBackwardsIsReportedAsRead) {
  // eth0 was reset (a reconnected adapter) between two samples: the reader reports the smaller
  // count as it stands, leaving the wrap-around to the throughput rule.
  Write("proc/net/dev",
        std::string(kNetDevHeading) + "eth0: 5000 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0\n");
  auto first = Metrics()->ReadNetworkCounters();
  Write("proc/net/dev", std::string(kNetDevHeading) + "eth0: 10 0 0 0 0 0 0 0 100 0 0 0 0 0 0 0\n");
  auto second = Metrics()->ReadNetworkCounters();
  ASSERT_TRUE(first && second);
  EXPECT_THAT(*first, ElementsAre(InterfaceCounters{"eth0", 100, 5000}));
  EXPECT_THAT(*second, ElementsAre(InterfaceCounters{"eth0", 100, 10}));
}

// In the header case, "Processor" with a capital P does not match the key "processor", so that
// block is dropped. The ARM block after a blank line that holds only "Hardware" adds no processor.
TEST_F(FixtureTree, ProcessorsFromCpuInfo) {
  struct Case {
    std::string what;
    std::string content;
    std::vector<ProcessorInfo> want;
  };
  const Case cases[] = {
      {"x86",
       "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n"
       "cpu MHz\t\t: 2096.012\n\nprocessor\t: 1\nmodel name\t: AMD EPYC 7B13\ncpu MHz\t\t: "
       "1500\n\n",
       {{"AMD EPYC 7B13", 2096.012}, {"AMD EPYC 7B13", 1500}}},
      {"ARM without model name or clock",
       "processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n\n"
       "processor\t: 1\nBogoMIPS\t: 108.00\n\nHardware\t: BCM2835\n",
       {{"", 0}, {"", 0}}},
      {"header block before the processors",
       "Processor\t: ARMv7 rev 4\n\nprocessor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n",
       {{"ARMv7 Processor rev 4 (v7l)", 0}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    Write("proc/cpuinfo", c.content);
    auto processors = Metrics()->ReadProcessors();
    ASSERT_TRUE(processors) << c.what;
    EXPECT_EQ(*processors, c.want) << c.what;
  }
  // Unlike the temperature directories, a missing cpuinfo is an error and not an empty list.
  std::filesystem::remove(root_.path() / "proc/cpuinfo");
  EXPECT_FALSE(Metrics()->ReadProcessors());
}

// With no sys directories at all, both listings come back empty. The second pass adds empty
// listings: cooling_device0 lacks the "thermal_zone" prefix, so it is ignored.
TEST_F(FixtureTree, NoSensorsAtAll) {
  auto sensors = Metrics()->ReadTemperatures();
  ASSERT_TRUE(sensors) << sensors.error().message();
  EXPECT_THAT(*sensors, IsEmpty());
  std::filesystem::create_directories(root_.path() / "sys/class/hwmon");
  std::filesystem::create_directories(root_.path() / "sys/class/thermal/cooling_device0");
  sensors = Metrics()->ReadTemperatures();
  ASSERT_TRUE(sensors);
  EXPECT_THAT(*sensors, IsEmpty());
}

// Monitors sort by number (0, 2, 3, 10) and inputs within hwmon2 as 1, 2, 10. temp1 there is
// skipped for its empty reading, and hwmon3 is read through device/ because it has no name of its
// own.
TEST_F(FixtureTree, SensorsInTheSystemsOrderWithChipAndLabelKeys) {
  Write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  Write("sys/class/hwmon/hwmon0/temp1_input", "27800\n");
  Write("sys/class/hwmon/hwmon2/name", "coretemp\n");
  Write("sys/class/hwmon/hwmon2/temp10_input", "52000\n");
  Write("sys/class/hwmon/hwmon2/temp10_label", "Core 8\n");
  Write("sys/class/hwmon/hwmon2/temp2_input", "47900\n");
  Write("sys/class/hwmon/hwmon2/temp2_label", "Core 0\n");
  Write("sys/class/hwmon/hwmon2/temp1_input", "\n");  // a sensor that gives no reading
  Write("sys/class/hwmon/hwmon10/name", "nvme\n");
  Write("sys/class/hwmon/hwmon10/temp1_input", "-1500\n");
  Write("sys/class/hwmon/hwmon3/device/name", "oldchip\n");  // attributes one level down
  Write("sys/class/hwmon/hwmon3/device/temp1_input", "33000\n");
  Write("sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
  Write("sys/class/thermal/thermal_zone1/temp", "55000\n");
  Write("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  Write("sys/class/thermal/thermal_zone0/temp", "27800\n");
  Write("sys/class/thermal/cooling_device0/type", "Processor\n");

  auto sensors = Metrics()->ReadTemperatures();
  ASSERT_TRUE(sensors) << sensors.error().message();
  // Keys are chip_label, or chip_tempN when there is no label file; thermal zones follow all
  // monitors, keyed by their type. For example, -1500 millidegrees becomes -1.5.
  EXPECT_THAT(
      *sensors,
      ElementsAre(TemperatureSensor{"acpitz_temp1", 27.8},
                  TemperatureSensor{"coretemp_Core 0", 47.9},
                  TemperatureSensor{"coretemp_Core 8", 52}, TemperatureSensor{"oldchip_temp1", 33},
                  TemperatureSensor{"nvme_temp1", -1.5}, TemperatureSensor{"acpitz", 27.8},
                  TemperatureSensor{"x86_pkg_temp", 55}));
}

// This uses the real filesystem under the temporary directory. used + free equals total because
// free is clamped to capacity before used is derived.
TEST_F(FixtureTree, DiskUsageOfARealPath) {
  auto usage = Metrics()->ReadDiskUsage(root_.path());
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_GT(usage->total, 0u);
  EXPECT_EQ(usage->used + usage->free, usage->total);
  EXPECT_GE(usage->used_percent, 0);
  EXPECT_LE(usage->used_percent, 100);

  // A failed space query reports only the errno text, with no path in front of it.
  auto missing = Metrics()->ReadDiskUsage(root_.path() / "no-such-directory");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such file or directory");
}

// The drive argument is ignored; a reader made with no root argument reports "/".
TEST_F(FixtureTree, TheSystemDriveIsTheRootDirectory) {
  EXPECT_EQ(Metrics()->SystemDrivePath("C:\\"), root_.path());
  EXPECT_EQ(Metrics()->SystemDrivePath("D:\\"), root_.path());
  EXPECT_EQ(NewSystemMetrics()->SystemDrivePath("C:\\"), std::filesystem::path("/"));
}

}  // namespace
}  // namespace tarnix::platform
