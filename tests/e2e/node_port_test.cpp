// The background node on its real port 4222, run as a user runs it: start, status and stop from
// separate processes, the terminate signal, and what the running node serves to browsers and to
// foreign pages. These tests take the port, so CTest runs them one at a time (resource lock
// "port4222"); run by hand under the machine-wide lock:
//   flock /tmp/tarnix-port-4222.lock ./build/tests/e2e/tarnix_e2e_node_tests
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/client.h"
#include "http/server.h"
#include "http/test_clients.h"
#include "platform/child_process.h"
#include "platform/process_table.h"
#include "platform/tcp_connect.h"
#include "tests/e2e/harness.h"
#include "tests/support/fake_device_api.h"

namespace tarnix::e2e {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kPort = 4222;
const std::string kHead = "Heartbeat Service Status\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";

bool PortAnswers() {
  return platform::TimeTcpConnect("127.0.0.1", std::to_string(kPort), 1s).has_value();
}

// Looks until `done` holds; false after `limit`. Generous: it tells a hang from a slow machine.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A registered machine whose Device API and every other outside service is local.
class BackgroundNode : public ::testing::Test {
 protected:
  BackgroundNode() {
    machine_.Set("TARNIX_PRODUCTION_DEVICE_API_URL", api_.url());
    for (const char* name : {"TARNIX_GEOLOCATION_PRIMARY_URL", "TARNIX_GEOLOCATION_SECONDARY_URL",
                             "TARNIX_IP_ECHO_URL"}) {
      machine_.Set(name, "http://127.0.0.1:9");
    }
    machine_.Set("TARNIX_LATENCY_PROBE_URL", "127.0.0.1:9");
    api_.Respond("POST", "/api/heartbeat/submit", FakeResponse{.body = R"({"success":true})"});
  }

  void SetUp() override {
    if (PortAnswers()) GTEST_SKIP() << "port 4222 is taken by something outside this test";
  }

  // Ends any node a failed test left behind, so the next test finds the port free.
  void TearDown() override {
    if (auto pid = RecordedPid())
      (void)platform::SignalProcess(*pid, platform::ProcessSignal::kKill);
    EXPECT_TRUE(Eventually([] { return !PortAnswers(); })) << "port 4222 stayed taken";
  }

  void Configure(const std::string& members) {
    testing::WriteText(machine_.ConfigPath(),
                       "{\"selectedNetwork\": \"mainnet\", " + members + "}");
  }

  std::filesystem::path PidPath() const { return machine_.home() / ".tarnix" / "node.pid"; }
  std::optional<int> RecordedPid() const {
    if (!std::filesystem::exists(PidPath())) return std::nullopt;
    return std::stoi(testing::ReadText(PidPath()));
  }

  http::Response Get(const std::string& path, const std::string& method = "GET",
                     http::Headers headers = {}) {
    auto response = http::Send({.method = method,
                                .url = "http://127.0.0.1:" + std::to_string(kPort) + path,
                                .headers = std::move(headers),
                                .timeout = 10s});
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  FakeDeviceApi api_;
  Machine machine_;
};

const std::string kRegistered =
    R"("deviceId": "device-box-12345678", "accessToken": "abcdefghijklmnop",)"
    R"("user": {"name": "<b>&"})";

TEST_F(BackgroundNode, StartWithNoDeviceRegistered) {
  Configure(R"("accessToken": "x")");
  Outcome outcome = machine_.Run({"device", "heartbeat", "start"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "No device registered\nUse 'tarnix device register' first\n");
  EXPECT_FALSE(std::filesystem::exists(PidPath()));
  EXPECT_FALSE(PortAnswers()) << "no node was launched";
}

TEST_F(BackgroundNode, StartWhileThePortIsTaken) {
  Configure(kRegistered);
  http::Server other(http::Router{}, {.port = kPort});
  ASSERT_TRUE(other.Start());
  Outcome outcome = machine_.Run({"device", "heartbeat", "start"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "Heartbeat service is already running in background\n"
            "Welcome interface available at: http://localhost:4222\n");
  EXPECT_FALSE(std::filesystem::exists(PidPath())) << "no node was launched";

  // The same when the command itself is the background process: it ends with the port's error
  // instead of running a second heartbeat loop beside the port's owner.
  machine_.Set("TARNIX_BACKGROUND_MODE", "true");
  Outcome second = machine_.Run({"device", "heartbeat", "start"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("Error: failed to start welcome interface: failed to start "
                                    "welcome server: listen tcp :4222: address already in use"));
  EXPECT_FALSE(std::filesystem::exists(PidPath()));
  EXPECT_TRUE(api_.Requests("POST", "/api/heartbeat/submit").empty());
}

TEST_F(BackgroundNode, StartStatusStopAcrossProcesses) {
  Configure(kRegistered + R"(, "heartbeatEnabled": false)");
  Outcome started = machine_.Run({"device", "heartbeat", "start"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out,
            "Starting heartbeat monitoring service in background...\n"
            "Heartbeat service started successfully in background\n"
            "Welcome interface available at: http://localhost:4222\n");
  ASSERT_TRUE(PortAnswers());
  ASSERT_TRUE(RecordedPid()) << "the node records itself as soon as it holds the port";
  EXPECT_EQ(std::filesystem::status(PidPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(Eventually([&] { return !api_.Requests("POST", "/api/heartbeat/submit").empty(); }))
      << "the node's loop sends its first heartbeat at once";

  Outcome status = machine_.Run({"device", "heartbeat", "status"});
  EXPECT_EQ(status.out, kHead +
                            "Status: Running in background\n"
                            "Device ID: device-box-12345678\n"
                            "Welcome interface: http://localhost:4222\n");

  // Another command stores a tunnel: the status shows it, and so does the running node.
  Configure(kRegistered + R"(, "heartbeatEnabled": true, "tunnelId": "tun-1", "tunnelPublicUrl": )"
                          R"("https://box-1.tunnel.example")");
  status = machine_.Run({"device", "heartbeat", "status"});
  EXPECT_THAT(status.out, HasSubstr("Public URL: https://box-1.tunnel.example\n"));
  http::Response api = Get("/api/status");
  EXPECT_THAT(api.body, HasSubstr(R"("tunnelUrl":"https://box-1.tunnel.example")"));
  EXPECT_EQ(Get("/api/status", "GET", {{"Host", "box-1.tunnel.example"}}).status, 200)
      << "the new tunnel host is served without a restart";

  Outcome stopped = machine_.Run({"device", "heartbeat", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Heartbeat service stopped\n");
  EXPECT_FALSE(PortAnswers()) << "stop returns once the port is free";
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(PidPath()); }))
      << "a clean exit removes the record";
  auto stored = json::Parse(testing::ReadText(machine_.ConfigPath()));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->value("heartbeatEnabled", false)) << "was true before the stop";

  status = machine_.Run({"device", "heartbeat", "status"});
  EXPECT_EQ(status.out, kHead +
                            "Status: Not configured\n"
                            "Use 'tarnix device register' to set up heartbeat monitoring\n");
  Outcome again = machine_.Run({"device", "heartbeat", "stop"});
  EXPECT_EQ(again.out, "Heartbeat service is not running\n");
}

TEST_F(BackgroundNode, TheTerminateSignalEndsTheNodeCleanly) {
  Configure(kRegistered);
  // The background process itself, as the launcher starts it, but as this test's child so that
  // its exit status can be read.
  platform::SpawnOptions options{.argv = {TarnixBinary().string(), "device", "heartbeat", "start"},
                                 .environment = machine_.Environment(),
                                 .extra_environment = {"TARNIX_BACKGROUND_MODE=true"},
                                 .working_directory = machine_.WorkDir()};
  auto node = platform::ChildProcess::Spawn(options);
  ASSERT_TRUE(node) << node.error().message();
  ASSERT_TRUE(Eventually([] { return PortAnswers(); })) << "the node did not bind its port";
  ASSERT_TRUE(Eventually([&] { return RecordedPid() == node->pid(); }));
  http::testing::WebSocketClient client(kPort, "localhost:4222", std::nullopt);
  ASSERT_TRUE(client.Read()) << "init";

  ASSERT_TRUE(node->Signal(platform::ProcessSignal::kTerminate));
  auto status = node->WaitFor(10s);
  ASSERT_TRUE(status) << "the node did not end on the terminate signal";
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_FALSE(PortAnswers());
  EXPECT_FALSE(std::filesystem::exists(PidPath()));
  EXPECT_FALSE(client.Read(2s)) << "the WebSocket was closed";
}

TEST_F(BackgroundNode, WhatTheRunningNodeServes) {
  Configure(kRegistered);
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "start"}).status, 0);
  ASSERT_TRUE(PortAnswers());

  http::Response status = Get("/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type").value_or(""), "application/json");
  EXPECT_THAT(status.body, HasSubstr(R"("nodeName":"\u003cb\u003e\u0026's Node")"));
  EXPECT_THAT(status.body, HasSubstr(R"("lastHeartbeat":"Never")"));
  EXPECT_THAT(status.body, HasSubstr(R"("tunnelUrl":"Not configured")"));

  http::Response page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>&lt;b&gt;&amp;&apos;s Node - Tarnix Network</title>"));

  http::Response asset = Get("/assets/x");
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.body, "404 page not found\n");
  EXPECT_EQ(Get("/api/status", "POST").status, 405);

  // DNS rebinding: a foreign name that resolves here is refused, on every route.
  for (const char* path : {"/", "/api/status", "/assets/x"}) {
    EXPECT_EQ(Get(path, "GET", {{"Host", "evil.example"}}).status, 403) << path;
  }
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  };
  const Case cases[] = {
      {"localhost:4222", std::nullopt, true},
      {"localhost:4222", "http://localhost:4222", true},
      {"127.0.0.1:4222", "http://127.0.0.1:4222", true},
      {"localhost:4222", "http://evil.example", false},
      {"localhost:4222", "http://localhost:8080", false},
      {"evil.example", "http://evil.example", false},
  };
  for (const Case& c : cases) {
    http::testing::WebSocketClient client(kPort, c.host, c.origin);
    EXPECT_EQ(client.open(), c.accepted) << c.host << " " << c.origin.value_or("-");
    if (c.accepted) {
      auto init = client.Read();
      ASSERT_TRUE(init);
      EXPECT_THAT(*init, HasSubstr(R"("type":"init")"));
    } else {
      EXPECT_EQ(client.status(), 403u);
    }
  }
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "stop"}).status, 0);
}

}  // namespace
}  // namespace tarnix::e2e
