// The heartbeat payload's JSON: key order, left-out references, reals, and the collection time.
#include "node/heartbeat_data.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnix::node {
namespace {

// Fills every field except location and interface. Percentages 25 and 40 are integral reals, so
// they encode as 25.0 and 40.0. The zeroed performance record encodes as three 0.0 values.
HeartbeatData Sample() {
  HeartbeatData data;
  data.network_metrics = {.speed = 12.5,
                          .latency = 23.25,
                          .upload_speed = 1.5,
                          .download_speed = 12.5,
                          .connectivity = "ethernet"};
  data.system_resources.cpu = {
      .usage = 7.5, .cores = 8, .frequency = 2096.012, .model = "AMD EPYC"};
  data.system_resources.memory = {
      .total = 17179869184, .used = 4294967296, .available = 12884901888, .percent = 25};
  data.system_resources.storage = {.total = 1000, .used = 400, .available = 600, .percent = 40};
  data.status = {.uptime = 3600,
                 .temperature = 47,
                 .health = "good",
                 .is_online = true,
                 .last_seen = "2025-11-24T18:58:45+01:00"};
  data.performance = {};
  return data;
}

TEST(HeartbeatJson, WritesEveryKeyInRecordOrder) {
  HeartbeatData data = Sample();
  data.location = host::LocationInfo{.country = "Germany",
                                     .country_code = "DE",
                                     .region = "Berlin",
                                     .city = "Berlin",
                                     .query = "203.0.113.7",
                                     .isp = "Example <Net> & Co"};
  data.network_interface = host::NetworkInterfaceInfo{.interface_name = "eth0",
                                                      .mac = "02:42:ac:11:00:02",
                                                      .ip = "172.17.0.2",
                                                      .external_ip = "203.0.113.7",
                                                      .gateway = "",
                                                      .link_state = "up"};
  EXPECT_EQ(
      json::Encode(ToJson(data)),
      R"({"networkMetrics":{"speed":12.5,"latency":23.25,"uploadSpeed":1.5,"downloadSpeed":12.5,)"
      R"("connectivity":"ethernet"},"systemResources":{"cpu":{"usage":7.5,"cores":8,)"
      R"("frequency":2096.012,"model":"AMD EPYC"},"memory":{"total":17179869184,)"
      R"("used":4294967296,"available":12884901888,"percent":25.0},"storage":{"total":1000,)"
      R"("used":400,"available":600,"percent":40.0}},"status":{"uptime":3600,"temperature":47,)"
      R"("health":"good","isOnline":true,"lastSeen":"2025-11-24T18:58:45+01:00"},)"
      R"("performance":{"responseTime":0.0,"throughput":0.0,"errorRate":0.0},)"
      R"("location":{"country":"Germany","countryCode":"DE","region":"Berlin","city":"Berlin",)"
      R"("query":"203.0.113.7","isp":"Example \u003cNet\u003e \u0026 Co"},)"
      R"("networkInterface":{"interfaceName":"eth0","mac":"02:42:ac:11:00:02",)"
      R"("ip":"172.17.0.2","externalIp":"203.0.113.7","gateway":"","linkState":"up"}})");
}

// Each lookup is tried alone and with neither present; the both-present case is covered by the
// test above. A true bool adds 1 to the size, so the object has 4 base keys plus one per present
// lookup.
TEST(HeartbeatJson, LeavesOutAbsentLocationAndInterface) {
  struct Case {
    bool location;
    bool interface;
    bool want_location;
    bool want_interface;
  };
  const Case cases[] = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, false, true},
  };
  for (const Case& c : cases) {
    HeartbeatData data = Sample();
    if (c.location) data.location = host::LocationInfo{.country = "XX"};
    if (c.interface) data.network_interface = host::NetworkInterfaceInfo{.interface_name = "wlan0"};
    const json::OrderedJson object = ToJson(data);
    EXPECT_EQ(object.contains("location"), c.want_location);
    EXPECT_EQ(object.contains("networkInterface"), c.want_interface);
    EXPECT_EQ(object.size(), 4u + c.want_location + c.want_interface);
  }
}

// Infinity and NaN both encode as "0.0", nested at any depth.
TEST(HeartbeatJson, WritesNonFiniteRealsAsZero) {
  HeartbeatData data = Sample();
  data.network_metrics.speed = std::numeric_limits<double>::infinity();
  data.system_resources.cpu.usage = std::numeric_limits<double>::quiet_NaN();
  const json::OrderedJson object = ToJson(data);
  EXPECT_EQ(json::Encode(object["networkMetrics"]["speed"]), "0.0");
  EXPECT_EQ(json::Encode(object["systemResources"]["cpu"]["usage"]), "0.0");
}

}  // namespace
}  // namespace tarnix::node
