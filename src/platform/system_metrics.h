// The operating system's figures for CPU, memory, disk, network counters, processors and sensors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnix::platform {

// Processor time since boot in the system's own ticks, summed over all processors. Only the
// difference between two snapshots means anything.
struct CpuTimes {
  uint64_t busy = 0;   // every tick that was not idle or waiting for I/O
  uint64_t total = 0;  // busy plus idle plus I/O wait

  bool operator==(const CpuTimes&) const = default;
};

// Physical memory in bytes.
struct MemoryStats {
  uint64_t total = 0;
  uint64_t available = 0;   // what programs could still get without swapping
  uint64_t used = 0;        // total minus available
  double used_percent = 0;  // used over total, 0 when the total is unknown

  bool operator==(const MemoryStats&) const = default;
};

// The usage of the file system that holds a path, in bytes.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t free = 0;        // free bytes, including any reserved for the administrator
  uint64_t used = 0;        // total minus free
  double used_percent = 0;  // used over total, 0 for a file system of size 0

  bool operator==(const DiskUsage&) const = default;
};

// Byte counters of one network interface since it came up.
struct InterfaceCounters {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;

  bool operator==(const InterfaceCounters&) const = default;
};

// One logical processor as the system describes it.
struct ProcessorInfo {
  std::string model_name;  // empty when the system gives none (as on many ARM kernels)
  double mhz = 0;          // current clock, 0 when the system gives none

  bool operator==(const ProcessorInfo&) const = default;
};

// One temperature sensor. On Linux the key is "<chip>_<label>" for a hardware monitor input with
// a label ("coretemp_Package id 0", "coretemp_Core 1"), "<chip>_temp<N>" for one without
// ("nvme_temp1", "acpitz_temp1"), and the zone's type for a thermal zone ("x86_pkg_temp",
// "cpu-thermal").
struct TemperatureSensor {
  std::string key;
  double celsius = 0;

  bool operator==(const TemperatureSensor&) const = default;
};

// The system-metrics source. Every call reads the system afresh and none of them waits: sampling
// over an interval is the caller's business (two snapshots with a pause between). Implementations
// are safe to call from several threads at once. A failed call changes nothing.
class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;

  virtual Result<CpuTimes> ReadCpuTimes() = 0;
  virtual Result<MemoryStats> ReadMemory() = 0;
  // The error is the cause alone ("no such file or directory"); the caller names the path.
  virtual Result<DiskUsage> ReadDiskUsage(const std::filesystem::path& path) = 0;
  // Every interface the system lists, in its order, the loopback included.
  virtual Result<std::vector<InterfaceCounters>> ReadNetworkCounters() = 0;
  // One entry per logical processor, in the system's order.
  virtual Result<std::vector<ProcessorInfo>> ReadProcessors() = 0;
  // Every readable temperature sensor in the order the system lists them; an empty list when the
  // machine has none (virtual machines, containers). A sensor that cannot be read is left out.
  virtual Result<std::vector<TemperatureSensor>> ReadTemperatures() = 0;
  // The number of logical processors online; at least 1.
  virtual int LogicalProcessorCount() = 0;

  // The path whose file system counts as the system drive, given the Windows drive path the
  // caller worked out ("C:\"). Systems without drive letters answer with their root directory.
  virtual std::filesystem::path SystemDrivePath(std::string_view drive_path) = 0;
};

// The source for this operating system. On Linux it reads "proc" and "sys" below `root`, so
// tests can point it at a fixture tree; the disk usage is read from the real path given.
std::unique_ptr<SystemMetrics> NewSystemMetrics(std::filesystem::path root = "/");

}  // namespace tarnix::platform
