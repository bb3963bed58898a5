// Value formatting in the forms messages use.
#include "console/format.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

namespace tarnix::console {
namespace {

// "1.5" from 1 and 500000000 of 1e9 parts; trailing zeros of the fraction are dropped.
std::string WithFraction(uint64_t whole, uint64_t fraction, uint64_t scale) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string digits;
  // One digit for each power of ten below scale: for 1500ns, fraction 500 of 1000 gives "500",
  // which is trimmed to "5", so "1.5".
  for (uint64_t unit = scale / 10; unit > 0; unit /= 10) {
    digits += static_cast<char>('0' + (fraction / unit) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t count = duration.count();
  // Zero has no unit of its own and is shown in seconds.
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // The magnitude of INT64_MIN does not fit an int64_t, so work unsigned.
  const uint64_t ns = negative ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string text;
  // Each range picks the largest unit in which the value is at least one: 250,000,000ns is below
  // 1e9, so it prints as "250ms".
  if (ns < 1'000) {
    text = std::to_string(ns) + "ns";
  } else if (ns < 1'000'000) {
    text = WithFraction(ns / 1'000, ns % 1'000, 1'000) + "\u00b5s";
  } else if (ns < 1'000'000'000) {
    text = WithFraction(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  } else {
    // From one second on, the value splits into whole hours, minutes and seconds. Hours are not
    // folded into days, so 100h prints as "100h0m0s".
    const uint64_t seconds_total = ns / 1'000'000'000;
    const uint64_t hours = seconds_total / 3600;
    const uint64_t minutes = seconds_total / 60 % 60;
    // The remainder below one second becomes the fraction: 61.001s gives 1 second with fraction
    // 1000000 of 1e9, which prints as "1.001".
    const std::string seconds =
        WithFraction(seconds_total % 60, ns % 1'000'000'000, 1'000'000'000) + "s";
    // A larger unit forces every smaller one to show, so 1h prints as "1h0m0s". Below a minute,
    // only seconds appear.
    if (hours > 0) {
      text = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
    } else if (minutes > 0) {
      text = std::to_string(minutes) + "m" + seconds;
    } else {
      text = seconds;
    }
  }
  return negative ? "-" + text : text;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  return text + "]";
}

std::string FormatRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ' ';
    text += fields[i].first + ":" + fields[i].second;
  }
  return text + "}";
}

std::string FormatMap(const std::map<std::string, std::string>& entries) {
  std::string text = "map[";
  bool first = true;
  // Keys come in the map's ascending order, and an empty map gives "map[]".
  for (const auto& [key, value] : entries) {
    if (!first) text += ' ';
    first = false;
    text += key + ":" + value;
  }
  return text + "]";
}

std::string FormatSizeLimit(uint64_t bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // Zero is a whole number of MiB, so 0 prints as "0 MiB".
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace tarnix::console
