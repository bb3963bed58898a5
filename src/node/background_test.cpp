// The background node's pieces in one process: the port probe and conflict report, "node.pid"
// and the stop of a recorded process (real children and signals), the status report, the status
// pushed to the welcome server, and the process's current server.
#include "node/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "http/test_clients.h"
#include "platform/child_process.h"
#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/temp_home.h"

namespace tarnix::node {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A port that something listens on, and one nothing listens on.
class Ports {
 public:
  Ports() {
    http::Router router;
    busy_ = std::make_unique<http::Server>(std::move(router),
                                           http::ServerOptions{.address = "127.0.0.1"});
    EXPECT_TRUE(busy_->Start());
    http::Server probe(http::Router{}, {.address = "127.0.0.1"});
    EXPECT_TRUE(probe.Start());
    free_ = probe.port();
  }
  int busy() const { return busy_->port(); }
  int free() const { return free_; }

 private:
  std::unique_ptr<http::Server> busy_;
  int free_ = 0;
};

class BackgroundTest : public ::testing::Test {
 protected:
  BackgroundTest() {
    config_.selected_network = "mainnet";
    config_.networks = config::DefaultNetworks();
    config_.device_id = "device-0123456789";
    EXPECT_TRUE(config_.Save());
  }
  ~BackgroundTest() override { EndNodeServices(); }

  std::string Printed() const { return out_.str() + err_.str(); }
  config::Config Stored() {
    std::ostringstream out, err;
    std::istringstream in;
    console::Console quiet(out, err, in, false);
    return config::LoadConfig(quiet).value_or(config::Config{});
  }
  std::filesystem::path PidPath() const { return home_.home() / ".tarnix" / "node.pid"; }

  testing::TempHome home_;
  config::Config config_;
  Ports ports_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

TEST_F(BackgroundTest, PortProbe) {
  EXPECT_TRUE(IsPortInUse(ports_.busy()));
  EXPECT_FALSE(IsPortInUse(ports_.free()));
}

TEST_F(BackgroundTest, PortConflictReport) {
  EXPECT_TRUE(CheckPortConflict(ports_.free(), console_));
  EXPECT_EQ(Printed(), "") << "a free port prints nothing";

  const int port = ports_.busy();
  auto conflict = CheckPortConflict(port, console_);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            fmt::format("port {} is in use - please free it and try again", port));
  EXPECT_EQ(Printed(), fmt::format("⚠️  Port {0} is already in use\n"
                                   "   Tarnix needs port {0} to run the welcome interface.\n"
                                   "   Please free up this port and try again.\n\n"
                                   "To find what's using port {0}:\n"
                                   "   Run: netstat -ano | findstr :{0}\n"
                                   "   Then: taskkill /PID <PID> /F\n",
                                   port));
}

TEST_F(BackgroundTest, FriendlyNames) {
  struct Case {
    std::string user;
    std::string device_id;
    std::string want;
  };
  const Case cases[] = {
      {"Ada", "x", "Ada's Node"},
      {"", "device-00000000", "Node-00000000"},
      {"", "dev-1", "Node-dev-1"},
      {"", "", "Tarnix Node"},
  };
  for (const Case& c : cases) {
    config::Config config;
    config.device_id = c.device_id;
    if (!c.user.empty()) config.user = config::UserProfile{.name = c.user};
    EXPECT_EQ(GetNodeFriendlyName(config), c.want);
  }
}

TEST_F(BackgroundTest, PushedStatus) {
  struct Case {
    bool enabled;
    std::string device_id;
    bool running;
    std::string status;
    std::string last_heartbeat;
  };
  const Case cases[] = {
      {true, "d", true, "🟢 Online", "Active"},
      {true, "d", false, "🟡 Starting", "Never"},
      {false, "d", true, "🟡 Starting", "Active"},
      {true, "", false, "🔴 Offline", "Never"},
  };
  const auto now = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    config::Config config = config_;
    config.heartbeat_enabled = c.enabled;
    config.device_id = c.device_id;
    web::NodeInfo info = UpdateNodeInfo(config, c.running, now);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.last_heartbeat, c.last_heartbeat);
    EXPECT_EQ(info.uptime, "Running");
    EXPECT_EQ(info.network, "Lisk Mainnet");
    EXPECT_EQ(info.tunnel_url, "") << "no tunnel is shown as empty, not as a text";
    EXPECT_EQ(info.start_time, now);
  }
  config::Config unknown = config_;
  unknown.selected_network = "nowhere";
  EXPECT_EQ(UpdateNodeInfo(unknown, false, now).network, "Unknown Network");
}

TEST_F(BackgroundTest, NodePidRecordRoundTrip) {
  const NodePidRecord own = OwnNodePidRecord();
  EXPECT_EQ(own.pid, platform::CurrentProcessId());
  EXPECT_GT(own.start_time, 0u);
  EXPECT_TRUE(NodePidRecordLive(own));
  ASSERT_TRUE(WriteNodePid(PidPath(), own));
  EXPECT_EQ(ReadNodePid(PidPath()), own);
  EXPECT_EQ(std::filesystem::status(PidPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_FALSE(NodePidRecordLive({.pid = own.pid, .start_time = own.start_time + 1}))
      << "the same ID with another start time is another process";
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"12 34\n", true}, {"12 34", true},  {"", false},     {"12", false},       {"x 34", false},
      {"12 y", false},   {"-3 34", false}, {"0 34", false}, {"12 34 56", false},
  };
  for (const Case& c : cases) {
    testing::WriteText(PidPath(), c.text);
    EXPECT_EQ(ReadNodePid(PidPath()).has_value(), c.valid) << c.text;
  }
}

TEST_F(BackgroundTest, StopWithNothingRunningLeavesTheConfiguration) {
  config_.heartbeat_enabled = true;
  ASSERT_TRUE(config_.Save());
  const std::string before = testing::ReadText(home_.ConfigPath());
  ASSERT_TRUE(StopHeartbeatService(console_, {.port = ports_.free()}));
  EXPECT_EQ(Printed(), "Heartbeat service is not running\n");
  EXPECT_EQ(testing::ReadText(home_.ConfigPath()), before);
}

// A process that stands in for a node: it ends on the terminate signal.
platform::ChildProcess Sleeper() {
  auto child = platform::ChildProcess::Spawn({.argv = {"sleep", "60"}});
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST_F(BackgroundTest, AStaleRecordIsRemovedAndNobodySignalled) {
  platform::ChildProcess bystander = Sleeper();
  const uint64_t start = platform::ProcessStartTime(bystander.pid()).value_or(0);
  struct Case {
    std::string name;
    NodePidRecord record;
  };
  // A finished process's ID, and a running process whose start time differs from the record's
  // (its ID was reused).
  platform::ChildProcess ended = Sleeper();
  const int ended_pid = ended.pid();
  ended.Kill();
  const Case cases[] = {
      {"ended", {.pid = ended_pid, .start_time = 1}},
      {"reused", {.pid = bystander.pid(), .start_time = start + 7}},
  };
  for (const Case& c : cases) {
    out_.str("");
    ASSERT_TRUE(WriteNodePid(PidPath(), c.record));
    ASSERT_TRUE(StopHeartbeatService(console_, {.port = ports_.free()}));
    EXPECT_EQ(Printed(), "Heartbeat service is not running\n") << c.name;
    EXPECT_FALSE(platform::Exists(PidPath())) << c.name;
  }
  EXPECT_TRUE(bystander.Running()) << "the process that reused the ID was not signalled";
}

TEST_F(BackgroundTest, StopSignalsTheRecordedNodeAndDisablesTheHeartbeat) {
  config_.heartbeat_enabled = true;
  ASSERT_TRUE(config_.Save());
  platform::ChildProcess node = Sleeper();
  ASSERT_TRUE(WriteNodePid(
      PidPath(), {.pid = node.pid(), .start_time = *platform::ProcessStartTime(node.pid())}));
  ASSERT_TRUE(StopHeartbeatService(console_, {.port = ports_.free(), .stop_wait = 10s}));
  EXPECT_EQ(Printed(), "Heartbeat service stopped\n");
  auto status = node.WaitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(Stored().heartbeat_enabled);
}

TEST_F(BackgroundTest, StopReportsAPortThatStaysTaken) {
  platform::ChildProcess node = Sleeper();
  ASSERT_TRUE(WriteNodePid(
      PidPath(), {.pid = node.pid(), .start_time = *platform::ProcessStartTime(node.pid())}));
  ASSERT_TRUE(StopHeartbeatService(console_, {.port = ports_.busy(), .stop_wait = 200ms}));
  EXPECT_EQ(Printed(), fmt::format("⚠️  Port {} is still in use 200ms after the stop request\n"
                                   "Heartbeat service stopped\n",
                                   ports_.busy()));
}

TEST_F(BackgroundTest, StatusReport) {
  const std::string head = "Heartbeat Service Status\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
  struct Case {
    std::string name;
    bool port_busy;
    bool enabled;
    std::string tunnel_url;
    std::string want;
  };
  const Case cases[] = {
      {"running", true, true, "",
       "Status: Running in background\nDevice ID: device-0123456789\n"
       "Welcome interface: http://localhost:{port}\n"},
      {"running with a tunnel", true, false, "https://box.tunnel.example",
       "Status: Running in background\nDevice ID: device-0123456789\n"
       "Welcome interface: http://localhost:{port}\nPublic URL: https://box.tunnel.example\n"},
      {"configured", false, true, "",
       "Status: Configured but not running\n"
       "Use 'tarnix device heartbeat start' to start the service\n"},
      {"not configured", false, false, "https://box.tunnel.example",
       "Status: Not configured\nUse 'tarnix device register' to set up heartbeat monitoring\n"},
  };
  for (const Case& c : cases) {
    config_.heartbeat_enabled = c.enabled;
    config_.tunnel_public_url = c.tunnel_url;
    ASSERT_TRUE(config_.Save());
    out_.str("");
    const int port = c.port_busy ? ports_.busy() : ports_.free();
    ASSERT_TRUE(CheckHeartbeatStatus(console_, {.port = port}));
    std::string want = c.want;
    if (auto at = want.find("{port}"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(port));
    }
    EXPECT_EQ(out_.str(), head + want) << c.name;
  }
}

TEST_F(BackgroundTest, StartWithoutADeviceOrWithTheNodeRunning) {
  config_.device_id = "";
  ASSERT_TRUE(config_.Save());
  ASSERT_TRUE(StartHeartbeatService(console_, {.port = ports_.busy()}));
  EXPECT_EQ(out_.str(), "No device registered\nUse 'tarnix device register' first\n");

  config_.device_id = "device-1";
  ASSERT_TRUE(config_.Save());
  out_.str("");
  ASSERT_TRUE(StartHeartbeatService(console_, {.port = ports_.busy()}));
  EXPECT_EQ(out_.str(), fmt::format("Heartbeat service is already running in background\n"
                                    "Welcome interface available at: http://localhost:{}\n",
                                    ports_.busy()));
}

TEST_F(BackgroundTest, TheProcessWelcomeServerStartsRestartsAndTakesUpdates) {
  auto shared = std::make_shared<config::SharedConfig>(config_);
  web::WelcomeServerOptions options{.port = 0, .address = "127.0.0.1", .log = [](auto) {}};
  ASSERT_TRUE(StartWelcomeServer(shared, console_, options));
  auto server = CurrentWelcomeServer();
  ASSERT_TRUE(server && server->Running());

  http::testing::WebSocketClient client(server->port(), "localhost", std::nullopt);
  ASSERT_TRUE(client.Read()) << "init";
  config::Config tunnelled = config_;
  tunnelled.tunnel_public_url = "https://box.tunnel.example";
  UpdateWelcomeServer(tunnelled);
  auto update = client.Read();
  ASSERT_TRUE(update);
  EXPECT_THAT(*update, HasSubstr(R"("tunnelUrl":"https://box.tunnel.example")"));
  EXPECT_THAT(*update, HasSubstr(R"("type":"update")"));

  // A second start restarts the same server rather than making another.
  ASSERT_TRUE(StartWelcomeServer(shared, console_, options));
  EXPECT_EQ(CurrentWelcomeServer(), server);
  EXPECT_TRUE(server->Running());

  EndNodeServices();
  EXPECT_FALSE(server->Running());
  EXPECT_EQ(CurrentWelcomeServer(), nullptr);
  UpdateWelcomeServer(tunnelled);  // no server: nothing happens
}

}  // namespace
}  // namespace tarnix::node
