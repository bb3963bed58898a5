// The servers' diagnostic log: one line per event, on standard error unless a test redirects it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tarnix::http {

// Receives one line without time prefix and without line break. Called from any thread, also
// several at once; a sink must be thread-safe.
using LogSink = std::function<void(std::string_view line)>;

// "2026/12/15 04:22:01 " for that instant in the local time zone.
std::string LogPrefix(std::chrono::system_clock::time_point time);

// Writes LogPrefix(now), the line and a line break to standard error in one write, so lines from
// different threads never interleave.
LogSink StandardErrorLog();

}  // namespace tarnix::http
