// Tunnel allocation against the fake Device API: what is stored for each answer, the request it
// sends, the welcome server's seam, and the two commands' texts.
#include "tunnel/allocation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "common/json.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"

namespace tarnix::tunnel {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;

// The Device API route both the fake and the assertions use for allocation.
constexpr const char* kAllocatePath = "/api/tunnel/allocate";

// The four fields allocation writes.
std::tuple<std::string, std::string, std::string, int64_t> TunnelFields(const config::Config& c) {
  // Compared as a tuple, so a mismatch reports all four fields at once.
  return {c.tunnel_id, c.tunnel_subdomain, c.tunnel_public_url, c.tunnel_port};
}

class AllocationTest : public ::testing::Test {
 protected:
  // Saves a record with an earlier public address and no tunnel, so failure rows can check the
  // file is untouched. The domain variable makes built addresses end in ".tunnel.test".
  AllocationTest() {
    home_.env().Set("TARNIX_TUNNEL_DOMAIN_URL", "tunnel.test");
    config_.selected_network = "test";
    config_.networks["test"] = {.name = "Test", .device_api_url = api_.url()};
    config_.device_id = "dev-1";
    config_.access_token = "token-1";
    config_.tunnel_public_url = "https://earlier.example";
    EXPECT_TRUE(config_.Save());
  }

  config::Config Stored() {
    auto loaded = config::LoadConfig(console_);
    EXPECT_TRUE(loaded);
    return loaded.value_or(config::Config{});
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  config::Config config_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

TEST_F(AllocationTest, EachAnswerIsStoredOrRefusedAsItSays) {
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* want_error;  // nullptr: success
    std::string want_url;
  };
  const std::vector<Case> cases = {
      {"201 with success",
       {.status = 201,
        .body = R"({"success":true,"data":{"tunnelId":"t1","subdomain":"abc","targetPort":8080}})"},
       nullptr,
       "https://abc.tunnel.test"},
      {"a full domain",
       {.status = 200,
        .body =
            R"({"success":true,"data":{"tunnelId":"t1","subdomain":"abc","fullDomain":"abc.other.net"}})"},
       nullptr,
       "https://abc.other.net"},
      {"an empty full domain",
       {.status = 200,
        .body = R"({"success":true,"data":{"tunnelId":"t1","subdomain":"abc","fullDomain":""}})"},
       nullptr,
       "https://abc.tunnel.test"},
      {"no data keeps the earlier address",
       {.status = 200, .body = R"({"success":true})"},
       nullptr,
       "https://earlier.example"},
      {"202 is a failure",
       {.status = 202, .body = "accepted"},
       "tunnel allocation failed with status 202: accepted",
       ""},
      {"success false",
       {.status = 200, .body = R"({"success":false,"message":""})"},
       "tunnel allocation failed: ",
       ""},
      {"not JSON", {.status = 200, .body = "<html>"}, "failed to parse tunnel response: ", ""},
  };
  for (const Case& c : cases) {
    // Re-saves the original record so a row never sees the tunnel stored by an earlier success
    // row.
    ASSERT_TRUE(config_.Save());
    api_.Respond("POST", kAllocatePath, c.answer);
    config::Config config = config_;
    const Status allocated = PerformTunnelAllocation(config, console_, {});
    if (c.want_error) {
      ASSERT_FALSE(allocated) << c.name;
      EXPECT_THAT(allocated.error().message(), ::testing::StartsWith(c.want_error)) << c.name;
      // Failure rows leave both the file's tunnel fields and the caller's whole record as they
      // were.
      EXPECT_EQ(TunnelFields(Stored()), TunnelFields(config_)) << c.name;  // the file is untouched
      EXPECT_EQ(config, config_) << c.name;
      continue;
    }
    ASSERT_TRUE(allocated) << c.name << ": " << allocated.error().message();
    const config::Config stored = Stored();
    EXPECT_EQ(stored.tunnel_public_url, c.want_url) << c.name;
    // The first row's answer names targetPort 8080, but 4222 is stored because allocation writes
    // the node port.
    EXPECT_EQ(stored.tunnel_port, 4222) << c.name;
    EXPECT_EQ(TunnelFields(config), TunnelFields(stored)) << c.name;
  }
  // Checks the request of the first row only; every row sends from the same record.
  const auto request = api_.Requests("POST", kAllocatePath).at(0);
  EXPECT_EQ(request.Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(request.Header("X-Device-ID"), "dev-1");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"deviceId":"dev-1","port":4222,"protocols":["websocket","https"],)"
                          R"("description":"Tarnix CLI Device Tunnel"})");
}

TEST_F(AllocationTest, TheWelcomeServerIsStartedAndUpdated) {
  api_.Respond(
      "POST", kAllocatePath,
      {.status = 200, .body = R"({"success":true,"data":{"tunnelId":"t","subdomain":"s"}})"});
  std::vector<std::string> calls;
  WelcomeSeam welcome{
      .start = [&](config::Config& config) -> Status {
        calls.push_back("start " + config.tunnel_id);
        // The start fails, yet allocation must succeed, with start called before update and both
        // seeing the new tunnel id.
        return Fail("listen tcp :4222: address already in use");
      },
      .update = [&](config::Config& config) { calls.push_back("update " + config.tunnel_id); }};
  config::Config config = config_;
  ASSERT_TRUE(PerformTunnelAllocation(config, console_, welcome));
  EXPECT_EQ(calls, (std::vector<std::string>{"start t", "update t"}));
  EXPECT_THAT(out_.str(), HasSubstr("Failed to start/restart welcome interface: listen tcp :4222: "
                                    "address already in use\n"));

  // A second run with a start that succeeds prints the welcome address on the node port.
  welcome.start = [](config::Config&) -> Status { return Ok(); };
  ASSERT_TRUE(PerformTunnelAllocation(config, console_, welcome));
  EXPECT_THAT(out_.str(), HasSubstr("Welcome interface updated at: http://localhost:4222\n"));
}

TEST_F(AllocationTest, TheCommandsReportTheStoredRecord) {
  api_.Respond(
      "POST", kAllocatePath,
      {.status = 200, .body = R"({"success":true,"data":{"tunnelId":"t9","subdomain":"sub"}})"});
  ASSERT_TRUE(RequestTunnel(console_, {}));
  EXPECT_THAT(out_.str(), HasSubstr("🌐 Requesting tunnel allocation...\n"));
  EXPECT_THAT(out_.str(), HasSubstr("✅ Tunnel allocated successfully\n"));

  out_.str("");
  ASSERT_TRUE(CheckTunnelStatus(console_));
  // Shows the record stored by RequestTunnel above, including the address built from the
  // subdomain.
  EXPECT_EQ(out_.str(), "🌐 Tunnel Status\n" + console::Rule(30) +
                            "\nStatus: ✅ Active\nTunnel ID: t9\nSubdomain: sub\n"
                            "Public URL: https://sub.tunnel.test\nTarget Port: 4222\n");

  config::Config only_subdomain = config_;
  only_subdomain.tunnel_subdomain = "sub";
  only_subdomain.tunnel_public_url.clear();
  ASSERT_TRUE(only_subdomain.Save());
  out_.str("");
  ASSERT_TRUE(CheckTunnelStatus(console_));
  EXPECT_EQ(out_.str(),
            "🌐 Tunnel Status\n" + console::Rule(30) + "\nStatus: ✅ Active\nSubdomain: sub\n");

  // config_ has no tunnel identifier or subdomain, so status reports no tunnel; the earlier
  // address is cleared as well.
  ASSERT_TRUE(config_.Save());
  config::Config none = config_;
  none.tunnel_public_url.clear();
  ASSERT_TRUE(none.Save());
  out_.str("");
  ASSERT_TRUE(CheckTunnelStatus(console_));
  EXPECT_EQ(out_.str(), "🌐 Tunnel Status\n" + console::Rule(30) +
                            "\nStatus: ❌ No tunnel allocated\n"
                            "Use 'tarnix device tunnel request' to allocate a tunnel\n");

  config::Config unregistered = config_;
  unregistered.device_id.clear();
  ASSERT_TRUE(unregistered.Save());
  out_.str("");
  ASSERT_TRUE(RequestTunnel(console_, {}));
  // Registration hint only; the "Requesting" line is not printed.
  EXPECT_EQ(out_.str(), "⚠️  No device registered\nUse 'tarnix device register' first\n");

  api_.Respond("POST", kAllocatePath, {.status = 500, .body = "down"});
  ASSERT_TRUE(config_.Save());
  const Status failed = RequestTunnel(console_, {});
  ASSERT_FALSE(failed);
  // The command's prefix wraps the client's own message, so the word appears twice.
  EXPECT_EQ(failed.error().message(),
            "tunnel allocation failed: tunnel allocation failed with status 500: down");
}

}  // namespace
}  // namespace tarnix::tunnel
