// Progress and attention lines of the node's long-running parts.
#include "console/reporter.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tarnix::console {

Reporter::Reporter(Console& console, bool quiet, LogSink log, Masker mask)
    : console_(console), quiet_(quiet), log_(std::move(log)), mask_(std::move(mask)) {}

std::string Reporter::LogStamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // fmt::localtime turns the time_t into local calendar time, so the stamp follows the machine's
  // time zone.
  return fmt::format("[{:%Y-%m-%d %H:%M:%S}] ", fmt::localtime(now));
}

std::string Reporter::Masked(std::string_view text) const {
  return mask_ ? mask_(text) : std::string(text);
}

void Reporter::Print(std::string_view text) {
  if (!Quiet()) console_.Write(text);
}

void Reporter::LogInfo(std::string_view text) {
  // The text is masked once, so the console and the log see the same text; only the log copy gets
  // the stamp.
  const std::string masked = Masked(text);
  Print(masked);
  if (log_) log_(LogStamp() + masked);
}

void Reporter::LogCritical(std::string_view text) {
  const std::string line = LogStamp() + Masked(text) + "\n";
  // This line is written even when quiet, and it carries the stamp on the console as well.
  console_.Write(line);
  if (log_) log_(line);
}

}  // namespace tarnix::console
