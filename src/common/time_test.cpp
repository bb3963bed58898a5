// RFC 3339 text: offsets, zones, fractions and UTC.
#include "common/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/temp_home.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;

TEST(Rfc3339, FormatsOffsetsAndUtc) {
  struct Case {
    int64_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0, "2025-01-02T03:04:05Z"},
      {3600, "2025-01-02T03:04:05+01:00"},
      {-5 * 3600, "2025-01-02T03:04:05-05:00"},
      {5 * 3600 + 45 * 60, "2025-01-02T03:04:05+05:45"},
      {-(9 * 3600 + 30 * 60), "2025-01-02T03:04:05-09:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRfc3339(2025, 1, 2, 3, 4, 5, c.offset), c.want) << c.offset;
  }
}

TEST(Rfc3339, UsesTheLocalZoneAndAFractionOnlyWhenPresent) {
  struct Case {
    std::string zone;
    std::chrono::nanoseconds fraction;
    std::string want;
  };
  // 1700000000 is 2023-11-14 22:13:20 UTC. The zones are written in the form both the C library
  // and the Windows runtime read: a three-letter name and the hours west of Greenwich.
  const Case cases[] = {
      {"UTC0", 0ns, "2023-11-14T22:13:20Z"},
      {"IST-5:30", 0ns, "2023-11-15T03:43:20+05:30"},
      {"BRT3", 0ns, "2023-11-14T19:13:20-03:00"},
      {"UTC0", 500ms, "2023-11-14T22:13:20.5Z"},
      {"BRT3", 1234us, "2023-11-14T19:13:20.001234-03:00"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.Set("TZ", c.zone);
    ::tzset();
    const auto time = std::chrono::system_clock::from_time_t(1700000000) +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(c.fraction);
    EXPECT_EQ(Rfc3339(time), c.want) << c.zone;
    EXPECT_EQ(Rfc3339Utc(time), "2023-11-14T22:13:20Z") << c.zone;
  }
  ::tzset();
}

}  // namespace
}  // namespace tarnix
