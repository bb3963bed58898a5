// System metrics on Linux, read from /proc and /sys below a root directory.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/system_metrics.h"

namespace tarnix::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    text = Trim(text);
    if (text.empty()) return fields;
    size_t end = 0;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number after `prefix` in a name like "hwmon12" or "temp3_input", for sorting entries the
// way the system numbers them rather than as text ("hwmon10" after "hwmon9").
std::optional<unsigned> NumberAfter(std::string_view name, std::string_view prefix,
                                    std::string_view suffix = {}) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  if (name.empty()) return std::nullopt;
  return ParseNumber<unsigned>(name);
}

// The entries of a directory whose names are `prefix`<N>`suffix`, ordered by N. A missing
// directory has no entries; one that exists but cannot be listed is an error.
Result<std::vector<std::pair<unsigned, fs::path>>> NumberedEntries(const fs::path& directory,
                                                                   std::string_view prefix,
                                                                   std::string_view suffix = {}) {
  std::vector<std::pair<unsigned, fs::path>> entries;
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return entries;
  }
  if (error) return Fail("list {}: {}", directory.string(), ErrnoText(error.value()));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return Fail("list {}: {}", directory.string(), ErrnoText(error.value()));
    const std::string name = it->path().filename().string();
    if (auto number = NumberAfter(name, prefix, suffix)) entries.emplace_back(*number, it->path());
  }
  if (error) return Fail("list {}: {}", directory.string(), ErrnoText(error.value()));
  std::ranges::sort(entries, {}, &std::pair<unsigned, fs::path>::first);
  return entries;
}

// The trimmed content of a small attribute file, or nullopt when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  return std::string(Trim(*content));
}

// A sensor file's reading in millidegrees Celsius, or nullopt when the sensor gives none (some
// report an I/O error while their device sleeps).
std::optional<double> ReadMillidegrees(const fs::path& path) {
  auto text = ReadAttribute(path);
  if (!text) return std::nullopt;
  auto value = ParseNumber<int64_t>(*text);
  if (!value) return std::nullopt;
  return static_cast<double>(*value) / 1000.0;
}

double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

class LinuxSystemMetrics final : public SystemMetrics {
 public:
  explicit LinuxSystemMetrics(fs::path root) : root_(std::move(root)) {}

  Result<CpuTimes> ReadCpuTimes() override {
    const fs::path path = root_ / "proc/stat";
    auto content = ReadFile(path);
    if (!content) return std::unexpected(content.error());
    for (std::string_view line : Lines(*content)) {
      std::vector<std::string_view> fields = Fields(line);
      if (fields.empty() || fields[0] != "cpu") continue;
      // user nice system idle iowait irq softirq steal guest guest_nice; the guest times are
      // already counted in user and nice, so they are left out of the total.
      std::vector<uint64_t> ticks;
      for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
        auto value = ParseNumber<uint64_t>(fields[i]);
        if (!value) return Fail("parse {}: bad number \"{}\"", path.string(), fields[i]);
        ticks.push_back(*value);
      }
      if (ticks.size() < 4) return Fail("parse {}: too few cpu fields", path.string());
      uint64_t total = 0;
      for (uint64_t value : ticks) total += value;
      const uint64_t idle = ticks[3] + (ticks.size() > 4 ? ticks[4] : 0);
      return CpuTimes{.busy = total - idle, .total = total};
    }
    return Fail("parse {}: no cpu line", path.string());
  }

  Result<MemoryStats> ReadMemory() override {
    const fs::path path = root_ / "proc/meminfo";
    auto content = ReadFile(path);
    if (!content) return std::unexpected(content.error());
    std::optional<uint64_t> total, available, free, buffers, cached;
    for (std::string_view line : Lines(*content)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, colon);
      std::vector<std::string_view> fields = Fields(line.substr(colon + 1));
      if (fields.empty()) continue;
      auto value = ParseNumber<uint64_t>(fields[0]);
      if (!value) continue;
      const uint64_t bytes = fields.size() > 1 && fields[1] == "kB" ? *value * 1024 : *value;
      if (key == "MemTotal") total = bytes;
      if (key == "MemAvailable") available = bytes;
      if (key == "MemFree") free = bytes;
      if (key == "Buffers") buffers = bytes;
      if (key == "Cached") cached = bytes;
    }
    if (!total) return Fail("parse {}: no MemTotal", path.string());
    // Kernels before 3.14 have no MemAvailable; free memory plus the page cache and buffers is
    // the usual estimate there.
    if (!available) {
      if (!free) return Fail("parse {}: neither MemAvailable nor MemFree", path.string());
      available = *free + buffers.value_or(0) + cached.value_or(0);
    }
    MemoryStats stats{.total = *total, .available = std::min(*available, *total)};
    stats.used = stats.total - stats.available;
    stats.used_percent = Percent(stats.used, stats.total);
    return stats;
  }

  Result<DiskUsage> ReadDiskUsage(const fs::path& path) override {
    std::error_code error;
    const fs::space_info space = fs::space(path, error);
    if (error) return Fail(ErrnoText(error.value()));
    DiskUsage usage{.total = space.capacity, .free = std::min(space.free, space.capacity)};
    usage.used = usage.total - usage.free;
    usage.used_percent = Percent(usage.used, usage.total);
    return usage;
  }

  Result<std::vector<InterfaceCounters>> ReadNetworkCounters() override {
    const fs::path path = root_ / "proc/net/dev";
    auto content = ReadFile(path);
    if (!content) return std::unexpected(content.error());
    // "  eth0: <8 receive fields> <8 transmit fields>" after two heading lines. Interface names
    // cannot contain ":", and a large first counter may follow the colon without a blank.
    std::vector<InterfaceCounters> counters;
    for (std::string_view line : Lines(*content)) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = Trim(line.substr(0, colon));
      if (name.empty() || name.find('|') != std::string_view::npos) continue;
      std::vector<std::string_view> fields = Fields(line.substr(colon + 1));
      if (fields.size() < 9) return Fail("parse {}: short line for {}", path.string(), name);
      auto received = ParseNumber<uint64_t>(fields[0]);
      auto sent = ParseNumber<uint64_t>(fields[8]);
      if (!received || !sent) return Fail("parse {}: bad counter for {}", path.string(), name);
      counters.push_back(
          {.name = std::string(name), .bytes_sent = *sent, .bytes_received = *received});
    }
    return counters;
  }

  Result<std::vector<ProcessorInfo>> ReadProcessors() override {
    const fs::path path = root_ / "proc/cpuinfo";
    auto content = ReadFile(path);
    if (!content) return std::unexpected(content.error());
    // Blocks separated by blank lines; each block that starts a "processor" is one logical
    // processor. Blocks without it (the header some ARM kernels print) describe none.
    std::vector<ProcessorInfo> processors;
    // The block being read began with "processor". (Not an optional: g++ 12 at -O1 with
    // ThreadSanitizer takes the optional's strings for uninitialised and fails the build.)
    bool in_processor = false;
    ProcessorInfo current;
    auto finish = [&] {
      if (in_processor) processors.push_back(std::move(current));
      current = ProcessorInfo{};
      in_processor = false;
    };
    for (std::string_view line : Lines(*content)) {
      const size_t colon = line.find(':');
      if (Trim(line).empty()) {
        finish();
        continue;
      }
      if (colon == std::string_view::npos) continue;
      const std::string_view key = Trim(line.substr(0, colon));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (key == "processor") {
        finish();
        in_processor = true;
      }
      if (!in_processor) continue;
      if (key == "model name") current.model_name = std::string(value);
      if (key == "cpu MHz") current.mhz = ParseNumber<double>(value).value_or(0);
    }
    finish();
    return processors;
  }

  Result<std::vector<TemperatureSensor>> ReadTemperatures() override {
    std::vector<TemperatureSensor> sensors;
    // Hardware monitors first: their keys name the chip and the input, which is what the
    // caller's choice of a processor sensor goes by.
    auto monitors = NumberedEntries(root_ / "sys/class/hwmon", "hwmon");
    if (!monitors) return std::unexpected(monitors.error());
    for (const auto& [number, monitor] : *monitors) {
      // Older kernels keep the attributes in the device directory beneath.
      fs::path directory = monitor;
      if (!ReadAttribute(directory / "name") && ReadAttribute(monitor / "device/name")) {
        directory = monitor / "device";
      }
      const std::string chip =
          ReadAttribute(directory / "name").value_or(monitor.filename().string());
      auto inputs = NumberedEntries(directory, "temp", "_input");
      if (!inputs) continue;
      for (const auto& [index, input] : *inputs) {
        auto celsius = ReadMillidegrees(input);
        if (!celsius) continue;
        const std::string input_name = "temp" + std::to_string(index);
        std::string label = ReadAttribute(directory / (input_name + "_label")).value_or("");
        if (label.empty()) label = input_name;
        sensors.push_back({.key = chip + "_" + label, .celsius = *celsius});
      }
    }
    auto zones = NumberedEntries(root_ / "sys/class/thermal", "thermal_zone");
    if (!zones) return std::unexpected(zones.error());
    for (const auto& [number, zone] : *zones) {
      auto celsius = ReadMillidegrees(zone / "temp");
      if (!celsius) continue;
      std::string type = ReadAttribute(zone / "type").value_or("");
      if (type.empty()) type = zone.filename().string();
      sensors.push_back({.key = std::move(type), .celsius = *celsius});
    }
    return sensors;
  }

  int LogicalProcessorCount() override {
    // The "cpu<N>" lines of /proc/stat list the processors online, the same set the CPU usage
    // is summed over.
    if (auto content = ReadFile(root_ / "proc/stat")) {
      int count = 0;
      for (std::string_view line : Lines(*content)) {
        if (line.starts_with("cpu") && line.size() > 3 &&
            std::isdigit(static_cast<unsigned char>(line[3]))) {
          ++count;
        }
      }
      if (count > 0) return count;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
  }

  // There are no drive letters here: the root directory (of the real system, "/") plays the
  // system drive's part.
  fs::path SystemDrivePath(std::string_view /*drive_path*/) override { return root_; }

 private:
  const fs::path root_;
};

}  // namespace

std::unique_ptr<SystemMetrics> NewSystemMetrics(fs::path root) {
  return std::make_unique<LinuxSystemMetrics>(std::move(root));
}

}  // namespace tarnix::platform
