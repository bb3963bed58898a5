// Points in time as RFC 3339 text, the one way the program writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnix {

// "2025-01-02T03:04:05+05:30" from its parts and the zone's offset from UTC in seconds; "Z" for
// an offset of 0.
std::string FormatRfc3339(int year, int month, int day, int hour, int minute, int second,
                          int64_t utc_offset_seconds);

// The time in the local zone, "2026-12-15T16:18:22+01:00", with ".5" or the like only when it has
// a fraction of a second.
std::string Rfc3339(std::chrono::system_clock::time_point time);

// The time in UTC to the second: "2026-12-15T15:18:22Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point time);

}  // namespace tarnix
