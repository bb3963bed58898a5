// System metrics on Windows: processor times, memory status, free disk space, interface counters
// and the processor descriptions the registry keeps.
#include "platform/windows_shared.h"
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <optional>

#include "platform/system_metrics.h"

namespace tarnix::platform {
namespace {

using windows::ErrorText;
using windows::Narrow;

// A FILETIME splits one 64-bit count of 100-nanosecond units into two 32-bit halves; high 1 and
// low 5 give 4294967301.
uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whole 0 gives 0 instead of a division by zero; part 25 of whole 200 gives 12.5.
double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// A value below HKEY_LOCAL_MACHINE, or nullopt.
std::optional<std::wstring> RegistryText(const std::wstring& key, const wchar_t* name) {
  // The first call only asks for the size in bytes, terminating null included; the second fills a
  // buffer of that many wide characters.
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(),
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Drops the terminating null the size counted, and anything after an earlier one: 12 bytes hold
  // 6 characters, 5 of text and the null.
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

// RRF_RT_REG_DWORD restricts the type, so a value of another type gives nullopt just as a missing
// key or value does.
std::optional<DWORD> RegistryNumber(const std::wstring& key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Only spaces are removed, not tabs; text of spaces alone gives an empty string. "  Ab  " has
// start 2 and end 3, giving "Ab".
std::string Trimmed(std::string text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  const size_t end = text.find_last_not_of(' ');
  return text.substr(start, end - start + 1);
}

// Holds no state of its own: each method asks the system anew and returns its figures as read.
class WindowsSystemMetrics final : public SystemMetrics {
 public:
  Result<CpuTimes> ReadCpuTimes() override {
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user)) {
      return Fail("read processor times: {}", ErrorText(::GetLastError()));
    }
    // The kernel time includes the idle time.
    const uint64_t total = Ticks(kernel) + Ticks(user);
    // The min keeps busy from wrapping below zero. Kernel 600 with idle 400 inside it, plus user
    // 200, gives total 800 and busy 400.
    return CpuTimes{.busy = total - std::min(total, Ticks(idle)), .total = total};
  }

  Result<MemoryStats> ReadMemory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) {
      return Fail("read memory status: {}", ErrorText(::GetLastError()));
    }
    const uint64_t total = status.ullTotalPhys;
    // Clamping available to total keeps used from wrapping when the two figures disagree.
    const uint64_t available = std::min<uint64_t>(status.ullAvailPhys, total);
    return MemoryStats{.total = total,
                       .available = available,
                       .used = total - available,
                       .used_percent = Percent(total - available, total)};
  }

  Result<DiskUsage> ReadDiskUsage(const std::filesystem::path& path) override {
    ULARGE_INTEGER available{}, total{}, free{};
    // The free figure is the volume's whole free space; the space available to this user under a
    // quota is read but not used. The error carries the system's text alone, without the path.
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, &total, &free)) {
      return Fail("{}", ErrorText(::GetLastError()));
    }
    const uint64_t free_bytes = std::min<uint64_t>(free.QuadPart, total.QuadPart);
    return DiskUsage{.total = total.QuadPart,
                     .free = free_bytes,
                     .used = total.QuadPart - free_bytes,
                     .used_percent = Percent(total.QuadPart - free_bytes, total.QuadPart)};
  }

  Result<std::vector<InterfaceCounters>> ReadNetworkCounters() override {
    MIB_IF_TABLE2* table = nullptr;
    // The system allocates the table; it is released with FreeMibTable once the rows are copied.
    if (const DWORD status = ::GetIfTable2(&table); status != NO_ERROR) {
      return Fail("read network counters: {}", ErrorText(status));
    }
    std::vector<InterfaceCounters> counters;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      // Filter layers the system stacks on an adapter are listed as interfaces of their own.
      if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
      // The alias is the interface's display name; the octet counts are taken as they are.
      counters.push_back(
          {.name = Narrow(row.Alias), .bytes_sent = row.OutOctets, .bytes_received = row.InOctets});
    }
    ::FreeMibTable(table);
    return counters;
  }

  Result<std::vector<ProcessorInfo>> ReadProcessors() override {
    std::vector<ProcessorInfo> processors;
    // One registry key per logical processor index, 0 to count minus 1; a missing value leaves
    // that field at its default, and the processor still gets an entry.
    const int count = LogicalProcessorCount();
    for (int i = 0; i < count; ++i) {
      const std::wstring key =
          L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_wstring(i);
      ProcessorInfo info;
      if (auto name = RegistryText(key, L"ProcessorNameString"))
        info.model_name = Trimmed(Narrow(*name));
      if (auto mhz = RegistryNumber(key, L"~MHz")) info.mhz = *mhz;
      processors.push_back(std::move(info));
    }
    return processors;
  }

  // The system's temperature sensors are reachable only through WMI and with administrator
  // rights; none are read.
  Result<std::vector<TemperatureSensor>> ReadTemperatures() override {
    return std::vector<TemperatureSensor>{};
  }

  int LogicalProcessorCount() override {
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    // ALL_PROCESSOR_GROUPS counts processors in every group, not only the calling thread's; a
    // result of 0, which the call gives on failure, becomes 1, so the count is never 0.
    return count == 0 ? 1 : static_cast<int>(count);
  }

  std::filesystem::path SystemDrivePath(std::string_view drive_path) override {
    // The UTF-8 text is widened and used as a path as it stands, without a check that it names a
    // drive.
    return std::filesystem::path(windows::Widen(drive_path));
  }
};

}  // namespace

// There is no file system of system figures on Windows to point elsewhere: `root` is not used.
std::unique_ptr<SystemMetrics> NewSystemMetrics(std::filesystem::path /*root*/) {
  return std::make_unique<WindowsSystemMetrics>();
}

}  // namespace tarnix::platform
