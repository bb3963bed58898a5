// Value formatting: durations, lists, records and maps.
#include "console/format.h"

#include <gtest/gtest.h>

namespace tarnix::console {
namespace {

using namespace std::chrono_literals;

// Sub-second values keep their own unit and negative ones get a leading minus. A fraction of a
// second appears only when it is not zero, as 61s + 1ms shows.
TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {2min, "2m0s"},          {4s, "4s"},
      {30s, "30s"},         {1h, "1h0m0s"},          {1h + 2min + 3s, "1h2m3s"},
      {1500ms, "1.5s"},     {250ms, "250ms"},        {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"}, {-2s, "-2s"},          {100h, "100h0m0s"},
      {61s + 1ms, "1m1.001s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.want) << c.want;
}

TEST(Format, ListsRecordsAndMaps) {
  EXPECT_EQ(FormatList({"websocket", "https"}), "[websocket https]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatRecord({{"Name", "Lisk"}, {"ChainId", "1135"}}), "{Name:Lisk ChainId:1135}");
  EXPECT_EQ(FormatRecord({}), "{}");
  // Insertion order does not matter: the map sorts its keys, so "a" comes first.
  EXPECT_EQ(FormatMap({{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]");
}

TEST(Format, SizeLimits) {
  struct Case {
    uint64_t bytes;
    std::string want;
  };
  // One GiB stays in MiB, there being no larger unit, and a single extra byte drops the whole
  // value to bytes.
  for (const Case& c : {Case{10 * 1024 * 1024, "10 MiB"}, Case{1024ull << 20, "1024 MiB"},
                        Case{1500, "1500 bytes"}, Case{1024 * 1024 + 1, "1048577 bytes"}}) {
    EXPECT_EQ(FormatSizeLimit(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace tarnix::console
