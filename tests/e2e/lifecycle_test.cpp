// A new user's whole way on one computer, against the local Device API: register with answers
// typed at the prompts, run the node in the background, look at what it serves, stop it. It
// takes port 4222, so it runs under the port's lock; it runs the same on Windows (under Wine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "devapi/devapi.h"
#include "http/client.h"
#include "platform/tcp_connect.h"
#include "tests/e2e/harness.h"
#include "tests/support/eventually.h"

namespace tarnix::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool NodePortAnswers() {
  return platform::TimeTcpConnect("127.0.0.1", "4222", 1s).has_value();
}

http::Response GetFromNode(const std::string& path) {
  auto response = http::Send({.url = "http://127.0.0.1:4222" + path, .timeout = 10s});
  EXPECT_TRUE(response) << response.error().message();
  return response.value_or(http::Response{});
}

TEST(Lifecycle, RegisterRunTheNodeInTheBackgroundAndStopIt) {
  if (NodePortAnswers()) GTEST_SKIP() << "port 4222 is taken by something outside this test";
  auto created = devapi::DevApi::Create({.port = 0});
  ASSERT_TRUE(created) << created.error().message();
  std::unique_ptr<devapi::DevApi> api = std::move(*created);
  ASSERT_TRUE(api->Start());

  Machine machine;
  // No outside programs: without schtasks or systemctl no auto-start entry exists, so the wizard
  // asks for one, and no cloudflared runs.
  const std::filesystem::path no_programs = machine.home() / "no-programs";
  std::filesystem::create_directories(no_programs);
  machine.Set("PATH", no_programs.string());
  machine.Set("NODE_ENV", "local");
  machine.Set("DEVICE_API_URL", api->url());
  for (const char* name : {"TARNIX_GEOLOCATION_PRIMARY_URL", "TARNIX_GEOLOCATION_SECONDARY_URL",
                           "TARNIX_IP_ECHO_URL", "TARNIX_LATENCY_PROBE_URL"}) {
    machine.Set(name, "http://127.0.0.1:9");
  }

  // The device name, no auto-start, the owner's name and email, no node-provider profile.
  const Outcome registered =
      machine.Run({"device", "register"}, "studybox\nn\nAda Lovelace\nada@example.com\nn\n");
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
  EXPECT_THAT(registered.out, HasSubstr("🎉 Registration Complete!"));
  auto stored = json::Parse(testing::ReadText(machine.ConfigPath()));
  ASSERT_TRUE(stored);
  const std::string device_id = stored->value("deviceId", "");
  ASSERT_TRUE(api->Device(device_id)) << "registered with the Device API: " << device_id;
  EXPECT_EQ(api->Device(device_id)->name, "studybox");
  EXPECT_EQ(testing::OthersAccess(machine.ConfigPath()), std::filesystem::perms::none);

  const Outcome started = machine.Run({"device", "heartbeat", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out,
            "Starting heartbeat monitoring service in background...\n"
            "Heartbeat service started successfully in background\n"
            "Welcome interface available at: http://localhost:4222\n");
  ASSERT_TRUE(NodePortAnswers());
  EXPECT_TRUE(testing::Eventually([&] { return api->Device(device_id)->heartbeats > 0; }))
      << "the node's first heartbeat reached the Device API";

  const http::Response page = GetFromNode("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>Ada Lovelace&apos;s Node - Tarnix Network</title>"));
  http::Response status;
  EXPECT_TRUE(testing::Eventually([&] {
    status = GetFromNode("/api/status");
    return status.body.find(R"("lastHeartbeat":"Never")") == std::string::npos;
  })) << status.body;
  EXPECT_EQ(status.status, 200);
  auto fields = json::Parse(status.body);
  ASSERT_TRUE(fields) << status.body;
  EXPECT_EQ(fields->value("deviceId", ""), device_id);
  EXPECT_EQ(fields->value("status", ""), "🟢 Online");

  const Outcome stopped = machine.Run({"device", "heartbeat", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Heartbeat service stopped\n");
  EXPECT_FALSE(NodePortAnswers()) << "stop returns once the port is free";
  EXPECT_TRUE(testing::Eventually(
      [&] { return !std::filesystem::exists(machine.home() / ".tarnix" / "node.pid"); }))
      << "a clean exit removes the pid record";
}

}  // namespace
}  // namespace tarnix::e2e
