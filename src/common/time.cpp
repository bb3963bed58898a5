// RFC 3339 text for points in time.
#include "common/time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace tarnix {
namespace {

using std::chrono::system_clock;

// The local wall-clock reading's offset from UTC for `seconds`, worked out from the fields so no
// platform-specific member of std::tm is needed.
int64_t LocalOffset(const std::tm& local, std::time_t seconds) {
  using namespace std::chrono;
  // This is the calendar date of the local reading, counted in days since the epoch as if that
  // reading were UTC.
  const sys_days date = year{local.tm_year + 1900} /
                        month{static_cast<unsigned>(local.tm_mon + 1)} /
                        day{static_cast<unsigned>(local.tm_mday)};
  // Adding the time of day gives the local wall-clock reading in seconds since the epoch.
  const int64_t local_seconds =
      duration_cast<std::chrono::seconds>(date.time_since_epoch()).count() + local.tm_hour * 3600 +
      local.tm_min * 60 + local.tm_sec;
  // The difference from the real time is the offset. At 1700000000 in a zone 5:30 east, the
  // reading is 19800 seconds ahead, which gives +19800.
  return local_seconds - static_cast<int64_t>(seconds);
}

}  // namespace

std::string FormatRfc3339(int year, int month, int day, int hour, int minute, int second,
                          int64_t utc_offset_seconds) {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (utc_offset_seconds == 0) return text + "Z";
  // The offset is turned into whole minutes of its magnitude, and leftover seconds are dropped.
  // For -34200 this gives 570 minutes, written "-09:30".
  const int64_t minutes = std::llabs(utc_offset_seconds) / 60;
  return text + fmt::format("{}{:02}:{:02}", utc_offset_seconds < 0 ? '-' : '+', minutes / 60,
                            minutes % 60);
}

std::string Rfc3339(system_clock::time_point time) {
  // Flooring keeps the remainder `time - whole` non-negative, so the fraction can be printed as
  // plain digits after the seconds.
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t seconds = system_clock::to_time_t(whole);
  const std::tm local = fmt::localtime(seconds);
  std::string text =
      FormatRfc3339(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec, LocalOffset(local, seconds));
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole).count();
  if (nanoseconds == 0) return text;
  // Nine digits are printed, then the trailing zeros are removed. 1234us becomes ".001234" and
  // 500ms becomes ".5". The fraction is never all zeros, because zero returned above.
  std::string fraction = fmt::format(".{:09d}", nanoseconds);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  // The fraction goes between the seconds and the zone.
  const size_t zone = text.find_first_of("Z+-", text.find('T'));
  return text.insert(zone, fraction);
}

std::string Rfc3339Utc(system_clock::time_point time) {
  // The sub-second part is dropped and the offset is always 0, so the text always ends in "Z".
  const std::tm utc =
      fmt::gmtime(system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time)));
  return FormatRfc3339(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                       utc.tm_sec, 0);
}

}  // namespace tarnix
