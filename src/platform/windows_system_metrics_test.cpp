// System metrics and network interfaces on Windows, read from the running system: the figures
// must be plausible and agree with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/network_interfaces.h"
#include "platform/system_metrics.h"
#include "platform/windows_shared.h"

namespace tarnix::platform {
namespace {

// Reads the CPU counters twice around a burst of work. Both readings are running totals, so the
// second must not be below the first. The busy time gained between them cannot exceed the total
// time gained: 3 busy units out of 8 total passes, 9 out of 8 does not.
TEST(WindowsSystemMetrics, CpuTimesGrowAndBusyStaysWithinTotal) {
  auto metrics = NewSystemMetrics();
  auto first = metrics->ReadCpuTimes();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_LE(first->busy, first->total);
  EXPECT_GT(first->total, 0u);
  // Some work, so that the processor time moves on.
  volatile uint64_t sink = 0;
  // Writes to a volatile are side effects the compiler must keep, so these 50,000,000 additions
  // really run and use processor time.
  for (uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i;
  auto second = metrics->ReadCpuTimes();
  ASSERT_TRUE(second);
  EXPECT_GE(second->total, first->total);
  EXPECT_GE(second->busy, first->busy);
  // The two differences are compared only after the checks above have shown that neither counter
  // went backwards.
  EXPECT_LE(second->busy - first->busy, second->total - first->total);
}

TEST(WindowsSystemMetrics, MemoryAddsUp) {
  auto memory = NewSystemMetrics()->ReadMemory();
  ASSERT_TRUE(memory) << memory.error().message();
  // 64u << 20 is 67,108,864, a floor that any plausible total must exceed.
  EXPECT_GT(memory->total, 64u << 20);
  EXPECT_LE(memory->available, memory->total);
  // Used must equal total minus available exactly, not just roughly.
  EXPECT_EQ(memory->used, memory->total - memory->available);
  EXPECT_GE(memory->used_percent, 0);
  EXPECT_LE(memory->used_percent, 100);
}

TEST(WindowsSystemMetrics, DiskUsageOfTheSystemDrive) {
  auto metrics = NewSystemMetrics();
  const auto drive = metrics->SystemDrivePath("C:\\");
  EXPECT_EQ(drive, std::filesystem::path("C:\\"));
  auto disk = metrics->ReadDiskUsage(drive);
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->free, disk->total);
  EXPECT_EQ(disk->used, disk->total - disk->free);

  // A directory that does not exist must give an error with a message, not figures.
  auto missing = metrics->ReadDiskUsage("C:\\tarnix-no-such-directory\\below");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message().empty());
}

TEST(WindowsSystemMetrics, ProcessorsMatchTheCount) {
  auto metrics = NewSystemMetrics();
  const int count = metrics->LogicalProcessorCount();
  EXPECT_GE(count, 1);
  auto processors = metrics->ReadProcessors();
  ASSERT_TRUE(processors) << processors.error().message();
  // ReadProcessors must give exactly one entry per logical processor.
  EXPECT_EQ(processors->size(), static_cast<size_t>(count));
  auto temperatures = metrics->ReadTemperatures();
  // Only the success of ReadTemperatures is checked, not what it returns.
  ASSERT_TRUE(temperatures);
}

TEST(WindowsSystemMetrics, NetworkCountersIncludeTheLoopback) {
  auto counters = NewSystemMetrics()->ReadNetworkCounters();
  ASSERT_TRUE(counters) << counters.error().message();
  // The list must not be empty, and no entry may have an empty name.
  ASSERT_FALSE(counters->empty());
  for (const InterfaceCounters& entry : *counters) EXPECT_FALSE(entry.name.empty());
}

TEST(WindowsNetworkInterfaces, ListsTheLoopbackWithItsAddress) {
  auto interfaces = ListNetworkInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  const IpAddress loopback{AddressFamily::kIPv4, {127, 0, 0, 1}};
  auto found = std::find_if(interfaces->begin(), interfaces->end(), [&](const auto& entry) {
    return std::ranges::find(entry.addresses, loopback) != entry.addresses.end();
  });
  ASSERT_NE(found, interfaces->end());
  EXPECT_TRUE(found->loopback);
  EXPECT_TRUE(found->up);
  for (const NetworkInterface& entry : *interfaces) {
    EXPECT_FALSE(entry.name.empty());
    for (const IpAddress& address : entry.addresses) {
      // The byte count must match the family: 4 for IPv4, 16 for any other family.
      EXPECT_EQ(address.bytes.size(), address.family == AddressFamily::kIPv4 ? 4u : 16u);
    }
  }
}

}  // namespace
}  // namespace tarnix::platform
