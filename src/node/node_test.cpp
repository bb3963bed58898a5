// The node object: its parts wired to each other (a heartbeat pushes the status to every page),
// the start time it keeps, its staged shutdown with a deadline for each stage, and the tunnel it
// sets up once for the registration.
#include "node/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/client.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/captured_streams.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/http_clients.h"
#include "tests/support/patterns.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::node {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStreams;
using testing::Eventually;
using testing::FakeDeviceApi;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSubmitPath = "/api/heartbeat/submit";
constexpr const char* kConfigPath = "/api/tunnel/config";

class NodeTest : public ::testing::Test {
 protected:
  NodeTest() {
    config_.selected_network = "test";
    config_.networks["test"] = {.name = "Test", .device_api_url = api_.url()};
    config_.device_id = "device-0123456789";
    config_.access_token = "access-token-0123456789abcdef";
    config_.node_start_time = 1'700'000'000;
    EXPECT_TRUE(config_.Save());
    api_.Respond("POST", kSubmitPath, {200, "ok"});
  }

  // A node on a free loopback port whose loop sends one heartbeat at its start and then waits.
  NodeOptions Options() {
    NodeOptions options;
    options.timings.interval = 1h;
    options.timings.tunnel_check = 1h;
    options.collect = [](std::stop_token) -> Result<HeartbeatData> { return HeartbeatData{}; };
    options.server.port = 0;
    options.server.address = "127.0.0.1";
    options.server.allow_own_addresses = false;
    options.diagnostics = [](std::string_view) {};
    options.handle_signals = false;
    options.tunnel.startup_check = 200ms;
    options.tunnel.fetch.retry_unit = 10ms;
    return options;
  }

  std::unique_ptr<Node> MakeNode(NodeOptions options) {
    return std::make_unique<Node>(std::make_shared<config::SharedConfig>(config_), console_,
                                  std::move(options));
  }

  // The fake cloudflared on the path and a tunnel configuration from the Device API.
  void ServeATunnel(testing::ToolFakes& fakes) {
    fakes.Daemon("cloudflared");
    home_.env().Set("FAKE_TOOLS_DIR", fakes.dir().string());
    home_.env().Set("PATH", fakes.PathVariable());
    api_.Respond("GET", kConfigPath,
                 {.status = 200,
                  .body = R"({"success":true,"data":{"tunnelSecret":"c2VjcmV0","accountTag":"a",)"
                          R"("cloudflaredConfig":{"tunnel":"tid"}}})"});
  }

  json::Json Status(Node& node) {
    auto response =
        http::Send({.url = "http://127.0.0.1:" + std::to_string(node.ServerPort()) + "/api/status",
                    .timeout = 10s});
    EXPECT_TRUE(response) << response.error().message();
    return json::Parse(response ? response->body : "{}").value_or(json::Json::object());
  }

  testing::TempHome home_;
  FakeDeviceApi api_;
  config::Config config_;
  CapturedStreams* streams_ = new CapturedStreams;
  console::Console console_{std::unique_ptr<console::Streams>(streams_), false};
};

// The page follows the heartbeats: after each one, every open page gets the status with the time
// of the last accepted heartbeat, and "/api/status" says the same.
TEST_F(NodeTest, EveryHeartbeatReachesThePagesAndTheStatus) {
  auto node = MakeNode(Options());
  ASSERT_TRUE(node->StartServer());
  http::testing::WebSocketClient page(node->ServerPort(), "localhost", std::nullopt);
  auto init = page.Read();
  ASSERT_TRUE(init);
  EXPECT_THAT(*init, HasSubstr(R"("status":"🟡 Starting")"));
  EXPECT_THAT(*init, HasSubstr(R"("lastHeartbeat":"Never")"));
  EXPECT_EQ(Status(*node)["lastHeartbeat"], "Never");

  ASSERT_TRUE(node->StartLoop(/*with_tunnel=*/false));
  EXPECT_TRUE(node->LoopRunning());
  auto update = page.Read();
  ASSERT_TRUE(update) << "the heartbeat pushed nothing";
  EXPECT_THAT(*update, HasSubstr(R"("status":"🟢 Online")"));
  EXPECT_THAT(*update, Not(HasSubstr(R"("lastHeartbeat":"Never")")));
  EXPECT_THAT(*update, HasSubstr(R"("type":"update")"));
  const json::Json status = Status(*node);
  EXPECT_EQ(status["status"], "🟢 Online");
  EXPECT_THAT(status["lastHeartbeat"].get<std::string>(),
              testing::MatchesPattern(
                  R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}(Z|[+-][0-9][0-9]:[0-9][0-9]))"));
  // The loop's start is recorded.
  EXPECT_TRUE(node->config()->Get().heartbeat_enabled);

  EXPECT_FALSE(node->StartLoop(false)) << "a second loop is refused";
}

TEST_F(NodeTest, TheStartTimeIsStoredOnceAndReused) {
  config_.node_start_time = 0;
  ASSERT_TRUE(config_.Save());
  const auto before = std::chrono::system_clock::now();
  {
    auto node = MakeNode(Options());
    ASSERT_TRUE(node->StartServer());
    const int64_t stored = node->config()->Get().node_start_time;
    EXPECT_GE(stored, std::chrono::system_clock::to_time_t(before));
    std::ostringstream out, err;
    std::istringstream in;
    console::Console quiet(out, err, in, false);
    EXPECT_EQ(config::LoadConfig(quiet)->node_start_time, stored) << "saved to the file";
    config_.node_start_time = stored;
  }
  auto later = MakeNode(Options());
  ASSERT_TRUE(later->StartServer());
  EXPECT_EQ(later->Info().start_time,
            std::chrono::system_clock::from_time_t(config_.node_start_time));
}

// The stages run in order, each within its deadline: a loop stuck in a step that ignores the stop
// does not keep the tunnel and the server up; it is reported, and the rest stops.
TEST_F(NodeTest, AStageThatMissesItsDeadlineDoesNotHoldTheOthers) {
  testing::ToolFakes fakes;
  ServeATunnel(fakes);
  std::atomic<bool> stuck{false};
  std::atomic<bool> release{false};
  NodeOptions options = Options();
  options.loop_stop_deadline = 100ms;
  options.collect = [&](std::stop_token) -> Result<HeartbeatData> {
    // A step that does not look at its stop token.
    stuck = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return HeartbeatData{};
  };
  auto node = MakeNode(options);
  // Let go of the step however the test ends, before the node's destructor waits for its loop.
  struct LetGo {
    std::atomic<bool>& release;
    ~LetGo() { release = true; }
  } let_go{release};
  ASSERT_TRUE(node->StartServer());
  ASSERT_TRUE(node->StartLoop(/*with_tunnel=*/true));
  ASSERT_TRUE(Eventually([&] { return stuck.load(); }));
  // The fake notes its pid once it runs, which may be after the step got stuck.
  ASSERT_TRUE(Eventually([&] { return fakes.Pids("cloudflared").size() == 1; }));
  const int tunnel = fakes.Pids("cloudflared").at(0);
  const int port = node->ServerPort();

  node->Shutdown();

  EXPECT_THAT(streams_->Text(), HasSubstr("⚠️  The heartbeat loop did not end within 100ms; "
                                          "stopping the rest"));
  EXPECT_FALSE(platform::ProcessRunning(tunnel));
  EXPECT_THAT(streams_->Text(), HasSubstr("🌐 Tunnel stopped\n"));
  EXPECT_FALSE(node->ServerRunning());
  EXPECT_FALSE(http::testing::RawConnection(port).connected());
  EXPECT_TRUE(node->LoopRunning());
  release = true;  // the destructor then waits for the loop
}

TEST_F(NodeTest, TheRegistrationsTunnelIsSetUpOnceQuietlyAndEndsWithTheNode) {
  testing::ToolFakes fakes;
  ServeATunnel(fakes);
  int pid = 0;
  {
    auto node = MakeNode(Options());
    ASSERT_TRUE(node->SetUpTunnelOnce());
    ASSERT_EQ(fakes.Pids("cloudflared").size(), 1u);
    pid = fakes.Pids("cloudflared").at(0);
    EXPECT_TRUE(platform::ProcessRunning(pid));
    EXPECT_EQ(streams_->Text(), "Setting up network connection...\n");  // quiet otherwise
  }
  EXPECT_FALSE(platform::ProcessRunning(pid));

  api_.Respond("GET", kConfigPath, {.status = 500, .body = "x"});
  auto node = MakeNode(Options());
  auto failed = node->SetUpTunnelOnce();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "unable to establish network connection - please check your internet and try again");
}

TEST_F(NodeTest, TheRenewalIsAnnouncedOnlyWhenAsked) {
  api_.Respond("POST", "/api/auth/login",
               {.status = 200,
                .body = R"({"tokens":{"accessToken":"new-access-token","refreshToken":"r2"}})"});
  auto node = MakeNode(Options());
  auto quiet = node->RenewTokens(/*announce=*/false);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->access_token, "new-access-token");
  EXPECT_EQ(streams_->Text(), "");
  ASSERT_TRUE(node->RenewTokens(/*announce=*/true));
  EXPECT_EQ(streams_->Text(), "Access token refreshed successfully\n");
}

}  // namespace
}  // namespace tarnix::node
