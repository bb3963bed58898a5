// The node's status record: the friendly name, the uptime, and the status word and last
// heartbeat as the loop's state gives them.
#include "node/node_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/time.h"

namespace tarnix::node {
namespace {

using namespace std::chrono_literals;

// Seconds are rounded half to even (0.5 gives "0s", 1.5 gives "2s"), and 59.6 still takes the
// seconds form as "60s". From a minute on, the smallest unit shown is the minute and the leftover
// seconds are dropped: 119 gives "1m". 7322 is 2h 2m 2s and gives "2h 2m". 2*86400+3*3600+4*60+59
// is 183899 and gives "2d 3h 4m".
TEST(FormatUptime, Table) {
  struct Case {
    double seconds;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {0.5, "0s"},  // half to even
      {1.5, "2s"},
      {42, "42s"},
      {59, "59s"},
      {59.6, "60s"},  // still under a minute
      {60, "1m"},
      {119, "1m"},
      {3599, "59m"},
      {3600, "1h 0m"},
      {7322, "2h 2m"},
      {86400, "1d 0h 0m"},
      {2 * 86400 + 3 * 3600 + 4 * 60 + 59, "2d 3h 4m"},
  };
  for (const Case& c : cases) {
    // Streaming the input names the failing case in the message.
    EXPECT_EQ(FormatUptime(std::chrono::duration<double>(c.seconds)), c.want) << c.seconds;
  }
}

// A non-empty user name gives "<name>'s Node" whatever the device ID. Otherwise the name is
// "Node-" plus the last eight characters of the ID, so "0123456789abcdef" gives "89abcdef". An ID
// of eight characters or fewer is used whole. With no name and no ID, the name is "Tarnix Node".
TEST(NodeFriendlyName, Table) {
  struct Case {
    std::optional<std::string> user;
    std::string device_id;
    std::string want;
  };
  const Case cases[] = {
      {"Ada", "device-0000000000000000", "Ada's Node"},
      {"", "0123456789abcdef", "Node-89abcdef"},
      {std::nullopt, "abc", "Node-abc"},
      {std::nullopt, "dev-1", "Node-dev-1"},
      {std::nullopt, "12345678", "Node-12345678"},
      {std::nullopt, "", "Tarnix Node"},
      {"", "", "Tarnix Node"},
      // Characters, not bytes: a multi-byte identifier is not cut inside a character.
      {std::nullopt, "ééééééééé", "Node-éééééééé"},
  };
  for (const Case& c : cases) {
    config::Config config;
    config.device_id = c.device_id;
    // An empty name still sets a profile, and that profile counts as no name.
    if (c.user) config.user = config::UserProfile{.name = *c.user};
    EXPECT_EQ(GetNodeFriendlyName(config), c.want) << c.device_id;
  }
}

// One builder for every place the status is shown: the page, its WebSocket and "/api/status".
TEST(BuildNodeInfo, FollowsTheLoopsRealState) {
  // Every case runs 2h 5m after the start, so the uptime is "2h 5m" in each. The success time is
  // separate from both.
  const auto start = std::chrono::system_clock::from_time_t(1'700'000'000);
  const auto now = start + 2h + 5min;
  const auto success = std::chrono::system_clock::from_time_t(1'700'007'000);
  struct Case {
    std::string name;
    std::string device_id;
    HeartbeatState heartbeat;
    std::string want_status;
    std::string want_last;
  };
  // Without a device ID the status is Offline even when the loop runs. A loop that is not running,
  // or has no answer yet, gives Starting. The last answer decides between Online and Offline. The
  // last heartbeat is the RFC 3339 success time whenever one exists, even after a refusal or after
  // the loop ended. The positional entries put the success time between running and last_accepted.
  const Case cases[] = {
      {"no device", "", {.running = true, .last_accepted = true}, "🔴 Offline", "Never"},
      {"no loop in this process", "d", {}, "🟡 Starting", "Never"},
      {"loop, no answer yet", "d", {.running = true}, "🟡 Starting", "Never"},
      {"loop, accepted", "d", {true, success, true}, "🟢 Online", Rfc3339(success)},
      {"loop, refused since", "d", {true, success, false}, "🔴 Offline", Rfc3339(success)},
      {"loop ended", "d", {false, success, true}, "🟡 Starting", Rfc3339(success)},
  };
  for (const Case& c : cases) {
    config::Config config;
    // "mainnet" from the default networks names "Lisk Mainnet". No tunnel URL is set, so every
    // case expects "Not configured".
    config.selected_network = "mainnet";
    config.networks = config::DefaultNetworks();
    config.device_id = c.device_id;
    const web::NodeInfo info = BuildNodeInfo(config, c.heartbeat, start, now);
    EXPECT_EQ(info.status, c.want_status) << c.name;
    EXPECT_EQ(info.last_heartbeat, c.want_last) << c.name;
    EXPECT_EQ(info.uptime, "2h 5m") << c.name;
    EXPECT_EQ(info.network, "Lisk Mainnet") << c.name;
    EXPECT_EQ(info.tunnel_url, "Not configured") << c.name;
    EXPECT_EQ(info.start_time, start) << c.name;
  }
  // The network map here is empty, so the selected name is found nowhere and gives "Unknown". The
  // tunnel URL is shown as it is set.
  config::Config unknown;
  unknown.selected_network = "nowhere";
  unknown.tunnel_public_url = "https://box.tunnel.example";
  const web::NodeInfo info = BuildNodeInfo(unknown, {}, start, now);
  EXPECT_EQ(info.network, "Unknown");
  EXPECT_EQ(info.tunnel_url, "https://box.tunnel.example");
}

}  // namespace
}  // namespace tarnix::node
