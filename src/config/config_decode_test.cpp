// Decoding the configuration file's bytes: what a hand-edited or damaged file gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace tarnix::config {
namespace {

// Null members decode like absent ones. The null "gone" entry becomes a default Network, the null
// rpcUrl leaves that field empty, and the null user leaves the optional empty. Unknown members are
// skipped without error however deeply they nest.
TEST(DecodeConfigTest, MissingMembersAndNullsStayEmpty) {
  auto config = DecodeConfig(R"({
    "selectedNetwork": "testnet",
    "networks": {"testnet": {"name": "T", "chainId": 4202, "rpcUrl": null}, "gone": null},
    "user": null,
    "node": {"nodeId": "node-1"},
    "linkToken": "never read from the file",
    "unknownMember": {"deep": [1, null]},
    "tunnelPort": null
  })");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->selected_network, "testnet");
  EXPECT_EQ(config->networks,
            (std::map<std::string, Network>{{"gone", Network{}},
                                            {"testnet", Network{.name = "T", .chain_id = 4202}}}));
  EXPECT_FALSE(config->user.has_value());
  ASSERT_TRUE(config->node.has_value());
  EXPECT_EQ(config->node->node_id, "node-1");
  // link_token stays empty even though the text sets it, because the decoder does not read the
  // linkToken member.
  EXPECT_EQ(config->link_token, "");
  // A null tunnelPort decodes as zero, the same as an absent one.
  EXPECT_EQ(config->tunnel_port, 0);
}

// Each message names the failing member as its path of quoted keys joined by dots, then gives the
// JSON kind expected and the kind found. The top level itself must be an object, so null and an
// array fail before any member is read.
TEST(DecodeConfigTest, DamagedFilesNameTheMember) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Integer members reject a numeric string, a fraction and a value too large for the field, each
  // with its own wording. "user" accepts null but not a string, which is why its message reads "an
  // object or null".
  const Case cases[] = {
      {"null", "cannot decode configuration: expected an object"},
      {"[]", "cannot decode configuration: expected an object"},
      {R"({"selectedNetwork":1})",
       R"(cannot decode "selectedNetwork": expected a string, got number)"},
      {R"({"tunnelPort":"4222"})",
       R"(cannot decode "tunnelPort": expected an integer, got string)"},
      {R"({"nodeStartTime":1.5})",
       R"(cannot decode "nodeStartTime": expected an integer, got number)"},
      {R"({"lastRegistration":18446744073709551615})",
       R"(cannot decode "lastRegistration": integer out of range)"},
      {R"({"heartbeatEnabled":"yes"})",
       R"(cannot decode "heartbeatEnabled": expected a boolean, got string)"},
      {R"({"networks":[]})", R"(cannot decode "networks": expected an object, got array)"},
      {R"({"networks":{"mainnet":"x"}})",
       R"(cannot decode "networks"."mainnet": expected an object, got string)"},
      {R"({"networks":{"mainnet":{"chainId":"1135"}}})",
       R"(cannot decode "networks"."mainnet"."chainId": expected an integer, got string)"},
      {R"({"user":"Ada"})", R"(cannot decode "user": expected an object or null, got string)"},
      {R"({"node":{"tier":1}})", R"(cannot decode "node"."tier": expected a string, got number)"},
  };
  // SCOPED_TRACE labels every failure with the input text, so a mismatch shows which case broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = DecodeConfig(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.want);
  }
  // Truncated text fails in the JSON parser before any member is checked, so only the "parse
  // error" part of the message is asserted.
  auto torn = DecodeConfig(R"({"selectedNetwork": "main)");
  ASSERT_FALSE(torn);
  EXPECT_THAT(torn.error().message(), ::testing::HasSubstr("parse error"));
}

}  // namespace
}  // namespace tarnix::config
