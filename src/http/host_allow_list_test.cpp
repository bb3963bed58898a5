// Tests of reading the Host header as a host and of the allowed-host list.
#include "http/host_allow_list.h"

#include <gtest/gtest.h>

namespace tarnix::http {
namespace {

TEST(HostFromHeaderTest, GivesTheHostInOneForm) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // Mapped addresses keep their IPv6 form here; only the list folds them to IPv4. An empty port
  // ("host:") is accepted, while unbracketed IPv6 and a non-numeric port are not.
  const std::vector<Case> cases = {
      {"localhost", "localhost"},
      {"localhost:4222", "localhost"},
      {"LocalHost:4222", "localhost"},
      {"localhost.:4222", "localhost"},
      {"127.0.0.1:4222", "127.0.0.1"},
      {"[::1]:4222", "::1"},
      {"[::1]", "::1"},
      {"[0:0:0:0:0:0:0:1]:4222", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"[::ffff:127.0.0.1]:4222", "::ffff:127.0.0.1"},
      {"Node-1.Tunnel.Example", "node-1.tunnel.example"},
      {"evil.example:4222", "evil.example"},
      {"host:", "host"},
      {"", std::nullopt},
      {":4222", std::nullopt},
      {".", std::nullopt},
      {"[::1", std::nullopt},
      {"::1", std::nullopt},
      {"host:port", std::nullopt},
      {"user@localhost", std::nullopt},
      {"local host", std::nullopt},
      {"[v1.x]", std::nullopt},
  };
  // The streamed header names the failing case in the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(HostFromHeader(c.header), c.want) << "Host: " << c.header;
  }
}

// The list the node's own server uses: loopback, two own addresses, the host name, the tunnel's
// public host and the tunnel domain.
HostAllowList NodeList() {
  // A helper, so its EXPECTs report as failures of the test that calls it.
  HostAllowList list;
  list.AllowLoopback()
      .AllowHostName("MyBox")
      .AllowHost("node-1.tunnel.example")
      .AllowSubdomainsOf("apps.example");
  EXPECT_TRUE(list.AllowAddress("192.168.1.20"));
  EXPECT_TRUE(list.AllowAddress("[2001:db8::20]"));
  // A name is no address, so AllowAddress returns false and adds nothing.
  EXPECT_FALSE(list.AllowAddress("mybox"));
  // An octet above 255 does not parse as IPv4.
  EXPECT_FALSE(list.AllowAddress("300.1.1.1"));
  return list;
}

TEST(HostAllowListTest, AllowsOnlyTheMachinesOwnNames) {
  struct Case {
    std::string host_header;
    bool want;
  };
  // Each header goes through HostFromHeader first, as a server would, and a nullopt host counts as
  // refused. Mapped forms of listed addresses pass, and names that merely contain an allowed name
  // ("localhost.evil.example", "mybox.local.evil.example") fail.
  const std::vector<Case> cases = {
      // A rebound name: Origin and Host both name it.
      {"evil.example:4222", false},
      {"evil.example", false},
      {"localhost:4222", true},
      {"LOCALHOST:4222", true},
      {"localhost.", true},
      {"app.localhost:4222", true},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {"127.0.0.1:4222", true},
      {"127.1.2.3", true},
      {"128.0.0.1", false},
      {"[::1]:4222", true},
      {"[0:0::1]", true},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]:4222", true},
      {"192.168.1.20:4222", true},
      {"[::ffff:192.168.1.20]", true},
      {"192.168.1.21", false},
      {"[2001:DB8:0::20]:4222", true},
      {"[2001:db8::21]", false},
      {"mybox:4222", true},
      {"MyBox.Local:4222", true},
      {"mybox.lan", false},
      {"mybox.local.evil.example", false},
      {"node-1.tunnel.example", true},
      {"NODE-1.TUNNEL.EXAMPLE:443", true},
      {"node-2.tunnel.example", false},
      {"tunnel.example", false},
      {"web.apps.example", true},
      {"a.web.apps.example:8443", true},
      {"apps.example", false},
      {"evilapps.example", false},
      {".apps.example", false},
      {"x..apps.example", false},
      {"apps.example.evil.example", false},
      {"", false},
  };
  // One list built by NodeList serves every case; Allows does not change it.
  HostAllowList list = NodeList();
  for (const Case& c : cases) {
    std::optional<std::string> host = HostFromHeader(c.host_header);
    EXPECT_EQ(host && list.Allows(*host), c.want) << "Host: " << c.host_header;
  }
}

// Given the ".local" form, AllowHostName also adds the bare name, and it grants no loopback.
TEST(HostAllowListTest, HostNameGivenWithLocalAllowsBothForms) {
  HostAllowList list;
  list.AllowHostName("mybox.local");
  EXPECT_TRUE(list.Allows("mybox"));
  EXPECT_TRUE(list.Allows("mybox.local"));
  EXPECT_FALSE(list.Allows("localhost"));
  EXPECT_FALSE(list.Allows("127.0.0.1"));
}

// The predicate is taken inside a scope and called after the list there was destroyed, relying on
// the copy it holds.
TEST(HostAllowListTest, PredicateKeepsItsOwnCopy) {
  std::function<bool(std::string_view)> allowed;
  {
    HostAllowList list;
    list.AllowLoopback();
    allowed = list.Predicate();
  }
  EXPECT_TRUE(allowed("localhost"));
  EXPECT_FALSE(allowed("evil.example"));
}

}  // namespace
}  // namespace tarnix::http
