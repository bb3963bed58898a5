// The background node's commands in one process: the port probe and conflict report, "node.pid"
// and the stop of a recorded process (real children and signals), and the status report.
#include "node/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "http/server.h"
#include "node/pid_record.h"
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
  // The busy server is kept as a member so its port answers for the whole test. The probe server
  // is local, so the port it took is held only until this constructor returns. PortProbe relies on
  // nothing listening on that port afterwards.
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
  // Members are built in declaration order, so home_ exists before this body runs and Save writes
  // into the temporary home. The saved device ID and network make every command see a registered
  // device.
  BackgroundTest() {
    config_.selected_network = "mainnet";
    config_.networks = config::DefaultNetworks();
    config_.device_id = "device-0123456789";
    EXPECT_TRUE(config_.Save());
  }

  // Standard output comes first, then the error stream. An exact comparison therefore also
  // requires the error stream to hold only what the test expects.
  std::string Printed() const { return out_.str() + err_.str(); }
  // Loads through a separate console so loading messages never reach the output under test. A
  // failed load yields a default Config.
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
  // Declared after the three streams it binds to, so they already exist when it is built.
  console::Console console_{out_, err_, in_, false};
};

TEST_F(BackgroundTest, PortProbe) {
  EXPECT_TRUE(IsPortInUse(ports_.busy()));
  EXPECT_FALSE(IsPortInUse(ports_.free()));
}

// A free port returns success and prints nothing. A busy port fails with the message naming the
// port and prints the warning with the port in every {0}.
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

// The record holds the process ID and its start time. Liveness needs both to match, so start_time
// + 1 counts as another process. The file must give others no access.
TEST_F(BackgroundTest, NodePidRecordRoundTrip) {
  const NodePidRecord own = OwnNodePidRecord();
  EXPECT_EQ(own.pid, platform::CurrentProcessId());
  EXPECT_GT(own.start_time, 0u);
  EXPECT_TRUE(NodePidRecordLive(own));
  ASSERT_TRUE(WriteNodePid(PidPath(), own));
  EXPECT_EQ(ReadNodePid(PidPath()), own);
  EXPECT_EQ(testing::OthersAccess(PidPath()), std::filesystem::perms::none);

  EXPECT_FALSE(NodePidRecordLive({.pid = own.pid, .start_time = own.start_time + 1}))
      << "the same ID with another start time is another process";
  struct Case {
    std::string text;
    bool valid;
  };
  // Only two positive integers are accepted, with or without a trailing newline. Empty text, one
  // field, non-numbers, a negative or zero ID, and a third field are all rejected.
  const Case cases[] = {
      {"12 34\n", true}, {"12 34", true},  {"", false},     {"12", false},       {"x 34", false},
      {"12 y", false},   {"-3 34", false}, {"0 34", false}, {"12 34 56", false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so every read sees only that case's text.
    testing::WriteText(PidPath(), c.text);
    EXPECT_EQ(ReadNodePid(PidPath()).has_value(), c.valid) << c.text;
  }
}

// With no "node.pid" and a free port, stop still succeeds. The configuration file stays byte for
// byte as it was, so the heartbeat stays enabled.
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
  // "sleep 60" outlives every wait in these tests and ends on SIGTERM under the default
  // disposition.
  auto child = platform::ChildProcess::Spawn({.argv = {"sleep", "60"}});
  EXPECT_TRUE(child);
  return std::move(*child);
}

// Two stale records are tried. One names a process that has ended; the other names a live process
// whose start time differs by 7. Both must be treated as "not running", and the file removed. The
// bystander must still run afterwards, showing that no signal went to the reused ID.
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
  // The child is ended before its record is written, so the record's ID no longer names that
  // process.
  ended.Kill();
  const Case cases[] = {
      {"ended", {.pid = ended_pid, .start_time = 1}},
      {"reused", {.pid = bystander.pid(), .start_time = start + 7}},
  };
  for (const Case& c : cases) {
    // Only out_ is cleared between cases. Printed() also includes err_, so each case also requires
    // that nothing was written to the error stream.
    out_.str("");
    ASSERT_TRUE(WriteNodePid(PidPath(), c.record));
    ASSERT_TRUE(StopHeartbeatService(console_, {.port = ports_.free()}));
    EXPECT_EQ(Printed(), "Heartbeat service is not running\n") << c.name;
    EXPECT_FALSE(platform::Exists(PidPath())) << c.name;
  }
  EXPECT_TRUE(bystander.Running()) << "the process that reused the ID was not signalled";
}

// The free port lets the wait end as soon as it looks. The child's exit status must be the
// terminate signal, and the stored configuration must then have the heartbeat disabled.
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

// A node that still answers after the wait is not reported stopped: the command says the stop is
// not confirmed, fails, and leaves both the record and the enabled heartbeat as they were.
TEST_F(BackgroundTest, AStopThatIsNotConfirmedFailsAndChangesNothing) {
  // The sleeper gets the stop request, but the busy port is held by this test process, so it keeps
  // answering past the 200ms wait. The "200ms" in the expected text comes from stop_wait.
  config_.heartbeat_enabled = true;
  ASSERT_TRUE(config_.Save());
  const std::string before = testing::ReadText(home_.ConfigPath());
  platform::ChildProcess node = Sleeper();
  const NodePidRecord record{.pid = node.pid(),
                             .start_time = *platform::ProcessStartTime(node.pid())};
  ASSERT_TRUE(WriteNodePid(PidPath(), record));

  auto stopped = StopHeartbeatService(console_, {.port = ports_.busy(), .stop_wait = 200ms});

  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            fmt::format("the node was asked to stop but port {} still answers", ports_.busy()));
  EXPECT_EQ(Printed(), fmt::format("⚠️  Port {} is still in use 200ms after the stop request\n"
                                   "⚠️  The stop was requested but is not confirmed\n",
                                   ports_.busy()));
  EXPECT_EQ(testing::ReadText(home_.ConfigPath()), before);
  EXPECT_EQ(ReadNodePid(PidPath()), record);
}

// Whether the port answers decides "running". A tunnel URL adds the Public URL line only while
// running, whatever the enabled flag says. When not running, the enabled flag alone picks
// "configured" or "not configured", and the tunnel URL is ignored.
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
      // 6 is the length of "{port}". Only the first occurrence is replaced, which is the only one
      // any case holds.
      want.replace(at, 6, std::to_string(port));
    }
    EXPECT_EQ(out_.str(), head + want) << c.name;
  }
}

// An empty device ID stops start before any launch, even though the port answers. With a device
// set, an answering port is reported as already running, so no process is launched in either case.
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

}  // namespace
}  // namespace tarnix::node
