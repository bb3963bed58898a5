// Which Device API the reconfigure command asks.
#include "tunnel/reconfigure.h"

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace tarnix::tunnel {
namespace {

TEST(ReconfigureApiUrlTest, TheEnvironmentDecidesNotTheConfiguration) {
  struct Case {
    const char* device_api_url;  // nullptr: unset
    const char* node_env;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://api.test", "development", "http://api.test"},
           {"", "development", "http://localhost:3443"},
           {nullptr, "local", "http://localhost:3443"},
           {nullptr, "production", "https://prod.test"},
           {nullptr, nullptr, "https://prod.test"},
       }) {
    testing::TempHome home;
    home.env().Set("TARNIX_PRODUCTION_DEVICE_API_URL", "https://prod.test");
    c.device_api_url ? home.env().Set("DEVICE_API_URL", c.device_api_url)
                     : home.env().Unset("DEVICE_API_URL");
    c.node_env ? home.env().Set("NODE_ENV", c.node_env) : home.env().Unset("NODE_ENV");
    EXPECT_EQ(ReconfigureApiUrl(), c.want)
        << (c.device_api_url ? c.device_api_url : "-") << " " << (c.node_env ? c.node_env : "-");
  }
}

}  // namespace
}  // namespace tarnix::tunnel
