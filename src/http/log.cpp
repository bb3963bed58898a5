// The standard-error log sink with its local-time prefix.
#include "http/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace tarnix::http {

std::string LogPrefix(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ",
                     fmt::localtime(std::chrono::system_clock::to_time_t(time)));
}

LogSink StandardErrorLog() {
  return [](std::string_view line) {
    std::string text = LogPrefix(std::chrono::system_clock::now());
    text.append(line);
    text.push_back('\n');
    // stdio locks the stream for the duration of one call.
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
}

}  // namespace tarnix::http
