// The reconfigure command: which Device API it asks, and, against the fake Device API and a fake
// cloudflared, how it waits for the old tunnel to go and watches the new one start.
#include "tunnel/reconfigure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.h"
#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using testing::Eventually;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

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

constexpr const char* kAnswer =
    R"({"success":true,"data":{"tunnelId":"tid-7","tunnelName":"n","tunnelSecret":"c2VjcmV0",)"
    R"("subdomain":"box","fullDomain":"box.tunnel.test","targetPort":4222,"accountTag":"acct",)"
    R"("ingressRules":[]}})";

// A limit no run comes near: a wait given it has to end because the process it watches did.
constexpr std::chrono::milliseconds kNever = 1h;

// The fake cloudflared. A run with OLD_TUNNEL set stands for the tunnel of an earlier command:
// it marks "old-ready" once its trap is in place, and on the terminate signal takes a moment,
// notes whether the old credentials file was still there and ends with status 0 (or, with
// "old-ignores-term", ignores the signal). Any other run is the tunnel the command starts: it
// appends its process ID to "started" and runs until killed, or with "new-fails" ends at once.
constexpr const char* kFakeTunnel = R"(d="$FAKE_TOOLS_DIR"
if [ -n "$OLD_TUNNEL" ]; then
  if [ -f "$d/old-ignores-term" ]; then
    trap '' TERM
  else
    trap 'sleep 0.3
      if [ -f "$HOME/.cloudflared/old-tunnel.json" ]; then echo present; else echo gone; fi >"$d/old-ended"
      exit 0' TERM
  fi
  : >"$d/old-ready"
  while :; do sleep 1 & wait $!; done
fi
echo $$ >>"$d/started"
if [ -f "$d/new-fails" ]; then
  echo 'failed to parse the tunnel credentials'
  exit 1
fi
while :; do sleep 1 & wait $!; done
)";

class ReconfigureTest : public ::testing::Test {
 protected:
  ReconfigureTest() {
    home_.env().Set("DEVICE_API_URL", api_.url());
    home_.env().Set("FAKE_TOOLS_DIR", fakes_.dir().string());
    home_.env().Set("PATH", fakes_.PathVariable());
    fakes_.Script("cloudflared", kFakeTunnel);
    api_.Respond("GET", "/api/tunnel/config", {.status = 200, .body = kAnswer});
    config::Config config;
    config.selected_network = "mainnet";
    config.device_id = "dev-9";
    config.access_token = "token-9";
    EXPECT_TRUE(config.Save());
    testing::WriteText(Dir() / "config.yml", "tunnel: old\n");
    testing::WriteText(Dir() / "old-tunnel.json", "stale");
  }

  // The tunnels the command started are this test's to end.
  ~ReconfigureTest() override {
    for (int pid : Started()) (void)platform::SignalProcess(pid, platform::ProcessSignal::kKill);
  }

  fs::path Dir() const { return home_.home() / ".cloudflared"; }
  fs::path Log() const { return home_.home() / ".tarnix" / "logs" / "tunnel.log"; }
  void Mark(const std::string& name) { testing::WriteText(fakes_.dir() / name, ""); }

  std::vector<int> Started() const {
    std::vector<int> pids;
    std::ifstream file(fakes_.dir() / "started");
    for (int pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
  }

  // A tunnel on this home's configuration, running before the command, its trap in place.
  platform::ChildProcess StartOldTunnel() {
    auto child =
        platform::ChildProcess::Spawn({.argv = {fakes_.Program("cloudflared").string(), "tunnel",
                                                "--config", (Dir() / "config.yml").string(), "run"},
                                       .extra_environment = {"OLD_TUNNEL=1"}});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    EXPECT_TRUE(Eventually([&] { return fs::exists(fakes_.dir() / "old-ready"); }));
    return std::move(*child);
  }

  // The lines of the two files written and the start.
  std::string FilesWrittenAndStart(const std::string& credentials) const {
    return "✅ Credentials file created: " + credentials +
           "\n✅ Config file created: " + (Dir() / "config.yml").string() +
           "\n🚀 Starting cloudflared tunnel...\n";
  }

  testing::TempHome home_;
  testing::ToolFakes fakes_;
  testing::FakeDeviceApi api_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::istringstream in_;
  console::Console console_{out_, err_, in_, false};
};

const std::string kStartedText =
    "✅ Tunnel reconfigured and started successfully!\n\nTunnel Details:\n  • Tunnel ID: tid-7\n"
    "  • Subdomain: box\n  • Public URL: https://box.tunnel.test\n  • Target Port: 4222\n\n"
    "Note: DNS propagation may take a few minutes\n";

TEST_F(ReconfigureTest, TheOldTunnelIsGoneBeforeItsFilesAre) {
  platform::ChildProcess old = StartOldTunnel();
  Status status = ReconfigureTunnel(console_, {.stop_wait = kNever, .start_check = 100ms});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(out_.str(),
            "🔄 Reconfiguring tunnel...\nThis will fetch fresh tunnel configuration from the API\n"
            "\n🛑 Stopping existing tunnel...\n🗑️  Removing old tunnel configuration...\n"
            "📥 Fetching fresh tunnel configuration...\n" +
                FilesWrittenAndStart((Dir() / "tid-7.json").string()) + kStartedText);
  EXPECT_EQ(testing::ReadText(fakes_.dir() / "old-ended"), "present\n");
  // It ended on its own after the signal; nothing had to kill it.
  auto ended = old.WaitFor(testing::kEventuallyLimit);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, 0) << "killed instead of given its moment";
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_FALSE(platform::Exists(Dir() / "old-tunnel.json"));
}

TEST_F(ReconfigureTest, ATunnelThatIgnoresTheSignalHoldsTheCommandOnlyUntilTheDeadline) {
  Mark("old-ignores-term");
  platform::ChildProcess old = StartOldTunnel();
  Status status = ReconfigureTunnel(console_, {.stop_wait = 200ms, .start_check = 100ms});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_THAT(out_.str(), EndsWith(kStartedText));
  EXPECT_TRUE(old.Running());
  EXPECT_FALSE(platform::Exists(Dir() / "old-tunnel.json"));
  EXPECT_TRUE(platform::Exists(Dir() / "tid-7.json"));
}

TEST_F(ReconfigureTest, TheStartCheckTellsATunnelThatEndedFromOneThatRuns) {
  struct Case {
    const char* name;
    bool fails;
    std::chrono::milliseconds start_check;
    std::string want_end;
    bool running_after;
  };
  const std::vector<Case> cases = {
      // Reported as soon as it ended: the check's whole time is never waited for.
      {"ends at once", true, kNever,
       "🚀 Starting cloudflared tunnel...\n⚠️  Tunnel started but may have exited. Check "
       "logs:\n  tail -f " +
           Log().string() + "\n",
       false},
      {"still runs at the end of the check", false, 100ms,
       "🚀 Starting cloudflared tunnel...\n" + kStartedText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      Mark("new-fails");
    } else {
      fs::remove(fakes_.dir() / "new-fails");
    }
    out_.str("");
    Status status = ReconfigureTunnel(console_, {.stop_wait = 100ms, .start_check = c.start_check});
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_THAT(out_.str(), EndsWith(c.want_end));
    ASSERT_FALSE(Started().empty());
    EXPECT_EQ(platform::ProcessRunning(Started().back()), c.running_after);
  }
  EXPECT_THAT(testing::ReadText(Log()), HasSubstr("failed to parse the tunnel credentials\n"));
  EXPECT_EQ(testing::OthersAccess(Log()), fs::perms::none);
  EXPECT_EQ(testing::OthersAccess(Log().parent_path()), fs::perms::none);
}

}  // namespace
}  // namespace tarnix::tunnel
