// "config.yml" as a record: read, written back in its own order, and refused when broken.
#include "tunnel/config_yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnix::tunnel {
namespace {

using ::testing::ElementsAre;

TEST(TunnelConfigTest, ReadsAndWritesTheRecord) {
  auto config = ParseTunnelConfig(
      "# comment\ntunnel: tid\ncredentials-file: /c.json\nextra: 1\ningress:\n"
      "  - hostname: \"*\"\n    service: http://localhost:4222\n    path: /api\n"
      "  - service: http_status:404\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->tunnel_id, "tid");
  EXPECT_EQ(config->credentials_file, "/c.json");
  EXPECT_THAT(config->ingress, ElementsAre(IngressRule{"*", "http://localhost:4222", "/api"},
                                           IngressRule{"", "http_status:404", ""}));
  EXPECT_EQ(EncodeTunnelConfig(*config),
            "tunnel: tid\ncredentials-file: /c.json\ningress:\n"
            "  - hostname: \"*\"\n    service: http://localhost:4222\n    path: /api\n"
            "  - service: http_status:404\n");
  auto again = ParseTunnelConfig(EncodeTunnelConfig(*config));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);

  for (const char* broken : {"tunnel: [a", "ingress: text", "- a\n- b\n", "tunnel: {a: 1}"}) {
    auto parsed = ParseTunnelConfig(broken);
    ASSERT_FALSE(parsed) << broken;
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("failed to parse config: "));
  }
  auto empty = ParseTunnelConfig("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ingress.empty());
}

}  // namespace
}  // namespace tarnix::tunnel
