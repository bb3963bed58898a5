// scripts/demo as a new user runs it: the local Device API, the wizard and the background node on
// port 4222 in a temporary HOME, a second run that finds everything in place, and `stop`. Takes
// the port, so CTest runs it under the resource lock "port4222"; by hand:
//   flock /tmp/tarnix-port-4222.lock ./build/tests/e2e/tarnix_e2e_node_tests
//   --gtest_filter='Demo.*'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/client.h"
#include "platform/process_table.h"
#include "platform/tcp_connect.h"
#include "tests/e2e/harness.h"
#include "tests/support/eventually.h"

namespace tarnix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

bool PortAnswers() { return platform::TimeTcpConnect("127.0.0.1", "4222", 1s).has_value(); }

using testing::Eventually;

class Demo : public ::testing::Test {
 protected:
  Demo() {
    // A user manager without the auto-start unit, so nothing reaches the real one.
    const std::filesystem::path bin = machine_.home() / "fake-bin";
    std::filesystem::create_directories(bin);
    testing::WriteText(bin / "systemctl", "#!/bin/sh\n[ \"$2\" = is-enabled ] && exit 1\nexit 0\n");
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    machine_.Set("PATH", bin.string() + ":/usr/bin:/bin");
    machine_.Set("TARNIX_BIN", TarnixBinary().string());
    machine_.Set("TARNIX_DEVAPI_BIN", TARNIX_DEVAPI_BINARY);
    // A free port for the Device API: the default one may be in use on this machine.
    machine_.Set("TARNIX_DEMO_PORT", "0");
  }

  void SetUp() override {
    if (PortAnswers()) GTEST_SKIP() << "port 4222 is taken by something outside this test";
  }

  // Whatever a failed test left running is ended, so the next test finds the port free.
  void TearDown() override {
    for (const std::filesystem::path& file : {NodePidPath(), DevApiPidPath()}) {
      if (auto pid = Pid(file); pid && platform::ProcessRunning(*pid)) {
        ADD_FAILURE() << file << " names a process still running";
        (void)platform::SignalProcess(*pid, platform::ProcessSignal::kKill);
      }
    }
    EXPECT_TRUE(Eventually([] { return !PortAnswers(); })) << "port 4222 stayed taken";
  }

  Outcome RunDemo(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"bash", TARNIX_DEMO_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    return machine_.RunCommand(argv);
  }

  std::filesystem::path NodePidPath() const { return machine_.home() / ".tarnix" / "node.pid"; }
  std::filesystem::path DevApiPidPath() const {
    return machine_.home() / ".tarnix-demo" / "devapi.pid";
  }
  static std::optional<int> Pid(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    try {
      return std::stoi(testing::ReadText(file));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  http::Response Get(const std::string& path) {
    auto response = http::Send({.url = "http://127.0.0.1:4222" + path, .timeout = 10s});
    EXPECT_TRUE(response) << path << ": " << response.error().message();
    return response.value_or(http::Response{});
  }

  Machine machine_;
};

TEST_F(Demo, Port4222StartsEverythingOnceAndStopsIt) {
  const Outcome first = RunDemo();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("🎉 Registration Complete!"));
  EXPECT_THAT(first.out, HasSubstr("Welcome page: http://localhost:4222\n"));
  const json::Json stored =
      json::Parse(testing::ReadText(machine_.ConfigPath())).value_or(json::Json());
  const std::string device_id = stored.value("deviceId", "");
  ASSERT_FALSE(device_id.empty()) << "the wizard stored no device";
  EXPECT_FALSE(
      std::filesystem::exists(machine_.home() / ".config/systemd/user/tarnix-node.service"))
      << "the demo installed the auto-start unit";

  // The node serves the welcome page and reports the device registered with the local API.
  EXPECT_EQ(Get("/").status, 200);
  const http::Response status = Get("/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json::Parse(status.body).value_or(json::Json()).value("deviceId", ""), device_id)
      << status.body;
  // The Device API keeps its state where the demo said, and knows the device.
  EXPECT_THAT(testing::ReadText(machine_.home() / ".tarnix-demo" / "devapi.json"),
              HasSubstr(device_id));

  const std::optional<int> node = Pid(NodePidPath());
  const std::optional<int> devapi = Pid(DevApiPidPath());
  ASSERT_TRUE(node && platform::ProcessRunning(*node));
  ASSERT_TRUE(devapi && platform::ProcessRunning(*devapi));

  // A second run finds everything in place: no new registration, the same processes.
  const Outcome second = RunDemo();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Local Device API already running"));
  EXPECT_THAT(second.out, HasSubstr("already registered as " + device_id));
  EXPECT_THAT(second.out, HasSubstr("Heartbeat service is already running in background"));
  EXPECT_THAT(second.out, Not(HasSubstr("Registration Complete")));
  EXPECT_EQ(Pid(DevApiPidPath()), devapi);
  EXPECT_EQ(Pid(NodePidPath()), node);

  const Outcome stopped = RunDemo({"stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(*node); })) << "node still runs";
  EXPECT_FALSE(platform::ProcessRunning(*devapi)) << "the stop waits for the Device API to end";
  EXPECT_TRUE(Eventually([] { return !PortAnswers(); }));
}

TEST_F(Demo, Port4222StartsOnlyWhatIsStopped) {
  ASSERT_EQ(RunDemo().status, 0);
  const std::optional<int> node = Pid(NodePidPath());
  ASSERT_TRUE(node);
  // The node stopped by its own command; the Device API left running.
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "stop"}).status, 0);
  ASSERT_TRUE(Eventually([&] { return !platform::ProcessRunning(*node); }));

  const Outcome again = RunDemo();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("Local Device API already running"));
  EXPECT_THAT(again.out, HasSubstr("Heartbeat service started successfully in background"));
  EXPECT_TRUE(Eventually([] { return PortAnswers(); }));
  EXPECT_EQ(Get("/").status, 200);

  ASSERT_EQ(RunDemo({"stop"}).status, 0);
  EXPECT_TRUE(Eventually([] { return !PortAnswers(); }));
}

}  // namespace
}  // namespace tarnix::e2e
