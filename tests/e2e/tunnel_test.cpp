// The tunnel commands run as a user runs them, against the fake Device API and the fake
// cloudflared: request and status, and reconfigure with its files, its new tunnel process and
// the processes it ends and leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/json.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/e2e/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The separator line that `status` prints under its heading; tests compare against it exactly.
const std::string kRule30 = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";
// The fake `/api/tunnel/config` answer. The written config takes its hostname from fullDomain and
// its port from targetPort, so the ingressRules entry here never appears in the files checked
// below.
constexpr const char* kReconfigureAnswer =
    R"({"success":true,"data":{"tunnelId":"tid-7","tunnelName":"n","tunnelSecret":"c2VjcmV0",)"
    R"("subdomain":"box","fullDomain":"box.tunnel.test","targetPort":4222,"accountTag":"acct",)"
    R"("ingressRules":[{"hostname":"ignored.test","service":"http://localhost:1"}]}})";

using testing::Eventually;

// Returns only the permission bits, masking off the file-type bits. If stat fails, it records a
// non-fatal failure and returns 0 from the zero-initialised struct.
unsigned ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Each test gets its own fake Device API, Machine and tool fakes, so configuration files, recorded
// requests and recorded processes never carry over between tests.
class TunnelCommands : public ::testing::Test {
 protected:
  // The fake bin directory comes first in PATH, so `cloudflared` resolves to the fake while
  // /usr/bin and /bin still supply ordinary tools. Daemon appears to keep the fake running until
  // signalled, which the reconfigure checks of still-running processes depend on.
  TunnelCommands() {
    machine_.Set("TARNIX_PRODUCTION_DEVICE_API_URL", api_.url());
    machine_.Set("TARNIX_TUNNEL_DOMAIN_URL", "tunnel.test");
    machine_.Set("TARNIX_CLOUDFLARED_GUIDE_URL", "https://guide.test");
    machine_.Set("FAKE_TOOLS_DIR", fakes_.dir().string());
    machine_.Set("PATH", fakes_.bin().string() + ":/usr/bin:/bin");
    fakes_.Daemon("cloudflared");
  }

  // Overwrites the whole config each call, so keys stored by earlier runs are dropped. Extra
  // members are spliced in after a comma, and an empty string adds nothing. For example,
  // `"tunnelPort": 4222` yields `{..., "accessToken": "token-9", "tunnelPort": 4222}`.
  void Configure(const std::string& members) {
    testing::WriteText(machine_.ConfigPath(),
                       R"({"selectedNetwork": "mainnet", "deviceId": "dev-9", )"
                       R"("accessToken": "token-9")" +
                           (members.empty() ? std::string() : ", " + members) + "}");
  }
  // Unparseable text yields a default Json, so checks like contains("tunnelId") report false
  // instead of aborting the test.
  json::Json Stored() const {
    return json::Parse(testing::ReadText(machine_.ConfigPath())).value_or(json::Json());
  }
  fs::path TunnelDir() const { return machine_.home() / ".cloudflared"; }

  FakeDeviceApi api_;
  Machine machine_;
  testing::ToolFakes fakes_;
};

TEST_F(TunnelCommands, RequestRecordsTheTunnelAndStatusShowsIt) {
  Configure("");
  api_.Respond("POST", "/api/tunnel/allocate",
               {.status = 201,
                .body = R"({"success":true,"data":{"tunnelId":"tid-1","subdomain":"box",)"
                        R"("targetPort":8080}})"});
  const Outcome request = machine_.Run({"device", "tunnel", "request"});
  EXPECT_EQ(request.status, 0) << request.err;
  EXPECT_THAT(request.out, HasSubstr("🌐 Requesting tunnel allocation...\n"));
  EXPECT_THAT(request.out, HasSubstr("✅ Tunnel allocated successfully\n"));
  const json::Json stored = Stored();
  EXPECT_EQ(stored["tunnelId"], "tid-1");
  EXPECT_EQ(stored["tunnelSubdomain"], "box");
  EXPECT_EQ(stored["tunnelPublicUrl"], "https://box.tunnel.test");
  EXPECT_EQ(stored["tunnelPort"], 4222);
  // Exactly one allocation request must be sent, carrying the access token from the config as a
  // bearer token.
  const auto sent = api_.Requests("POST", "/api/tunnel/allocate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-9");

  // `status` reads only what `request` stored, so this full-output comparison also checks the
  // stored fields.
  const Outcome status = machine_.Run({"device", "tunnel", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "🌐 Tunnel Status\n" + kRule30 +
                            "Status: ✅ Active\nTunnel ID: tid-1\nSubdomain: box\n"
                            "Public URL: https://box.tunnel.test\nTarget Port: 4222\n");
}

TEST_F(TunnelCommands, RequestFailuresAndAMissingDevice) {
  // A config with no deviceId: `request` warns yet still exits 0, and `status` reports no tunnel.
  testing::WriteText(machine_.ConfigPath(), R"({"selectedNetwork": "mainnet"})");
  const Outcome unregistered = machine_.Run({"device", "tunnel", "request"});
  EXPECT_EQ(unregistered.status, 0);
  EXPECT_EQ(unregistered.out, "⚠️  No device registered\nUse 'tarnix device register' first\n");
  const Outcome none = machine_.Run({"device", "tunnel", "status"});
  EXPECT_EQ(none.out, "🌐 Tunnel Status\n" + kRule30 +
                          "Status: ❌ No tunnel allocated\n"
                          "Use 'tarnix device tunnel request' to allocate a tunnel\n");

  Configure("");
  // A 202 counts as failure: the command exits 1, echoes the body, and stores nothing.
  api_.Respond("POST", "/api/tunnel/allocate", {.status = 202, .body = "later"});
  const Outcome failed = machine_.Run({"device", "tunnel", "request"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: tunnel allocation failed: tunnel allocation failed "
                                    "with status 202: later\n"));
  EXPECT_FALSE(Stored().contains("tunnelId"));
}

TEST_F(TunnelCommands, ReconfigureRebuildsTheTunnelAndLeavesItRunning) {
  // The stored port matches the answer's targetPort.
  Configure(R"("tunnelPort": 4222)");
  api_.Respond("GET", "/api/tunnel/config", {.status = 200, .body = kReconfigureAnswer});
  // Each reconfigure test points DEVICE_API_URL at the fake API as well.
  machine_.Set("DEVICE_API_URL", api_.url());
  // A stale file in the tunnel directory, which reconfigure must delete.
  testing::WriteText(TunnelDir() / "old-tunnel.json", "stale");

  // Another tunnel of this user, which is ended, and an editor on a file named for the program,
  // which is left alone.
  fakes_.Daemon("vim");
  // The same path the new config is written to, so this process counts as the user's tunnel for
  // that file.
  const fs::path old_config = TunnelDir() / "config.yml";
  // Children get the machine's environment, so the fakes see FAKE_TOOLS_DIR and record their
  // starts.
  auto spawn = [&](std::vector<std::string> argv) {
    platform::SpawnOptions options;
    options.argv = std::move(argv);
    options.environment = machine_.Environment();
    auto child = platform::ChildProcess::Spawn(options);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  };
  platform::ChildProcess earlier = spawn(
      {(fakes_.bin() / "cloudflared").string(), "tunnel", "--config", old_config.string(), "run"});
  // Its argument names a file containing "cloudflared", yet it is not a tunnel and must survive.
  platform::ChildProcess editor =
      spawn({(fakes_.bin() / "vim").string(), (TunnelDir() / "cloudflared.yml").string()});
  // Waits until both fakes have recorded themselves before the third starts, then until two
  // cloudflared are recorded, so the command sees all three processes running.
  ASSERT_TRUE(Eventually(
      [&] { return fakes_.Pids("cloudflared").size() == 1 && fakes_.Pids("vim").size() == 1; }));
  platform::ChildProcess elsewhere = spawn({(fakes_.bin() / "cloudflared").string(), "tunnel",
                                            "--config", "/elsewhere/config.yml", "run"});
  ASSERT_TRUE(Eventually([&] { return fakes_.Pids("cloudflared").size() == 2; }));

  const Outcome outcome = machine_.Run({"device", "tunnel", "reconfigure"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const fs::path credentials = TunnelDir() / "tid-7.json";
  const fs::path config = TunnelDir() / "config.yml";
  const fs::path log = machine_.home() / ".tarnix" / "logs" / "tunnel.log";
  // The exact output fixes the order: stop, remove old files, fetch, write credentials and config,
  // then start.
  EXPECT_EQ(
      outcome.out,
      "🔄 Reconfiguring tunnel...\nThis will fetch fresh tunnel configuration from the API\n"
      "\n🛑 Stopping existing tunnel...\n🗑️  Removing old tunnel configuration...\n"
      "📥 Fetching fresh tunnel configuration...\n✅ Credentials file created: " +
          credentials.string() + "\n✅ Config file created: " + config.string() +
          "\n🚀 Starting cloudflared tunnel...\n"
          "✅ Tunnel reconfigured and started successfully!\n\nTunnel Details:\n"
          "  • Tunnel ID: tid-7\n  • Subdomain: box\n  • Public URL: https://box.tunnel.test\n"
          "  • Target Port: 4222\n\nNote: DNS propagation may take a few minutes\n");

  // The earlier tunnel must exit within 10s; the other two must still run.
  EXPECT_TRUE(earlier.WaitFor(10s).has_value());  // ended by the command
  EXPECT_TRUE(editor.Running());                  // not a tunnel
  EXPECT_TRUE(elsewhere.Running());               // a tunnel of another file
  EXPECT_FALSE(platform::Exists(TunnelDir() / "old-tunnel.json"));
  // One ingress rule is built from fullDomain and targetPort, followed by a catch-all returning
  // 404.
  EXPECT_EQ(testing::ReadText(config),
            "tunnel: tid-7\ncredentials-file: " + credentials.string() +
                "\ningress:\n  - hostname: box.tunnel.test\n    service: http://localhost:4222\n"
                "  - service: http_status:404\n");
  EXPECT_EQ(testing::ReadText(credentials),
            "{\n  \"AccountTag\": \"acct\",\n  \"TunnelID\": \"tid-7\",\n  \"TunnelSecret\": "
            "\"c2VjcmV0\"\n}");
  // The credentials file holds the tunnel secret and is owner-only; the config file is
  // world-readable.
  EXPECT_EQ(ModeOf(credentials), 0600u);
  EXPECT_EQ(ModeOf(config), 0644u);
  const json::Json stored = Stored();
  EXPECT_EQ(stored["tunnelId"], "tid-7");
  EXPECT_EQ(stored["tunnelPublicUrl"], "https://box.tunnel.test");

  // The new tunnel runs on after the command, with the node's environment unchanged, its output
  // in the log.
  const std::vector<int> pids = fakes_.Pids("cloudflared");
  // Three cloudflared starts are recorded, the ended earlier one included; the new tunnel is the
  // last.
  ASSERT_EQ(pids.size(), 3u);
  const int started = pids[2];
  ASSERT_TRUE(platform::ProcessRunning(started));
  // Ended here, since nothing else will: checked to be the tunnel first.
  struct EndTunnel {
    int pid;
    ~EndTunnel() { (void)platform::SignalProcess(pid, platform::ProcessSignal::kKill); }
  } end_tunnel{started};
  // The fake records each call's arguments; the newest call must be the run against the new
  // config.
  EXPECT_THAT(fakes_.Calls("cloudflared").back(),
              ElementsAre("tunnel", "--config", config.string(), "run"));
  // The same command line and environment as the node's own tunnel.
  const std::string environment = fakes_.EnvironmentOf("cloudflared", started);
  // Neither the fixture nor SystemEnvironment sets these variables, so the started tunnel must
  // receive them from the command.
  EXPECT_THAT(environment, HasSubstr("TUNNEL_ORIGIN_CERT_COMMAND=true\n"));
  EXPECT_THAT(environment, HasSubstr("TUNNEL_TRANSPORT_PROTOCOL=auto\n"));
  // The fake's output, with its own pid, ends up in the log, showing that the tunnel's output is
  // sent there.
  EXPECT_EQ(testing::ReadText(log), fmt::format("cloudflared (fake) running as {}\n", started));
  // One fetch is expected, identified by both the bearer token and the deviceId from the config.
  const auto requests = api_.Requests("GET", "/api/tunnel/config");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-9");
  EXPECT_EQ(requests[0].Header("X-Device-ID"), "dev-9");
}

TEST_F(TunnelCommands, ReconfigureReportsATunnelThatEndedAndAMissingProgram) {
  Configure("");
  api_.Respond("GET", "/api/tunnel/config", {.status = 200, .body = kReconfigureAnswer});
  machine_.Set("DEVICE_API_URL", api_.url());
  // The fake exits at once; reconfigure still exits 0 but warns and names the log.
  fakes_.ExitAfter("cloudflared", 0);
  const Outcome ended = machine_.Run({"device", "tunnel", "reconfigure"});
  EXPECT_EQ(ended.status, 0);
  EXPECT_THAT(ended.out,
              HasSubstr("⚠️  Tunnel started but may have exited. Check logs:\n  tail -f " +
                        (machine_.home() / ".tarnix" / "logs" / "tunnel.log").string() + "\n"));

  // Without the fake bin directory, cloudflared is not found. The install hint begins with
  // TARNIX_CLOUDFLARED_GUIDE_URL.
  machine_.Set("PATH", "/usr/bin:/bin");
  const Outcome missing = machine_.Run({"device", "tunnel", "reconfigure"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("🚀 Starting cloudflared tunnel...\n❌ cloudflared not found "
                                     "in PATH\nPlease install cloudflared:\n  Visit: "
                                     "https://guide.test/cloudflare-one/connections/connect-apps/"
                                     "install-and-setup/installation/\n"));
  EXPECT_THAT(missing.err, HasSubstr("Error: cloudflared not installed\n"));
  // The files and the configuration were already updated.
  EXPECT_TRUE(platform::Exists(TunnelDir() / "config.yml"));
  EXPECT_EQ(Stored()["tunnelId"], "tid-7");
}

TEST_F(TunnelCommands, ReconfigureFailuresLeaveNoTunnelBehind) {
  struct Case {
    const char* name;
    FakeResponse answer;
    const char* want;
  };
  machine_.Set("DEVICE_API_URL", api_.url());
  // Each case expects exit 1, a message starting with its want text, and no tunnel directory left
  // behind.
  for (const Case& c : std::vector<Case>{
           {"expired token",
            {.status = 401, .body = "expired"},
            "Error: API returned error 401: expired\n"},
           {"success false",
            {.status = 200, .body = R"({"success":false})"},
            "Error: API returned success=false\n"},
           {"not JSON", {.status = 200, .body = "<html>"}, "Error: failed to decode response: "},
       }) {
    Configure("");
    // The old config exists before each run; its absence afterwards shows the directory is removed
    // even when the fetch fails.
    testing::WriteText(TunnelDir() / "config.yml", "old");
    api_.Respond("GET", "/api/tunnel/config", c.answer);
    const Outcome outcome = machine_.Run({"device", "tunnel", "reconfigure"});
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_THAT(outcome.err, HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(platform::Exists(TunnelDir())) << c.name;
  }
  // Without a deviceId, reconfigure fails, unlike `request`, which only warns.
  testing::WriteText(machine_.ConfigPath(), R"({"selectedNetwork": "mainnet"})");
  const Outcome unregistered = machine_.Run({"device", "tunnel", "reconfigure"});
  EXPECT_EQ(unregistered.status, 1);
  EXPECT_THAT(unregistered.err,
              HasSubstr("Error: device not registered. Please run 'tarnix device register' "
                        "first\n"));
  // Pids keeps every start, so an empty list means no run in this test launched cloudflared.
  EXPECT_TRUE(fakes_.Pids("cloudflared").empty());
}

}  // namespace
}  // namespace tarnix::e2e
