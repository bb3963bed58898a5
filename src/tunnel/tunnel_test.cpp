// The tunnel process under the node loop, with the fake Device API and the fake cloudflared: set
// up, the files, the process's arguments, environment and output, the checks, the restart after
// a crash, the restart in place for the ingress API, and the stop.
#include "tunnel/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/captured_streams.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"
#include "tunnel/files.h"

namespace tarnix::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kConfigPath = "/api/tunnel/config";
constexpr const char* kData =
    R"({"success":true,"data":{"tunnelSecret":"c2VjcmV0","accountTag":"acct",)"
    R"("cloudflaredConfig":{"tunnel":"tid","ingress":[)"
    R"({"hostname":"node.tunnel.test","service":"http://localhost:4222"},)"
    R"({"service":"http_status:404"}]}}})";

using testing::CapturedStreams;

// Waits up to `limit` for `done`; the limits only tell a hang from a slow machine.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    fakes_.Daemon("cloudflared");
    home_.env().Set("FAKE_TOOLS_DIR", fakes_.dir().string());
    home_.env().Set("PATH", fakes_.bin().string() + ":/usr/bin:/bin");
    home_.env().Unset("CLOUDFLARE_ACCOUNT_TAG");
    api_.Respond("GET", kConfigPath, {.status = 200, .body = kData});
    api_.Respond("POST", "/api/heartbeat/submit", {.status = 200, .body = "ok"});
    config::Config config;
    config.selected_network = "test";
    config.networks["test"] = {.name = "Test", .device_api_url = api_.url()};
    config.device_id = "dev-1";
    config.access_token = "access-token-0123456789abcdef";
    EXPECT_TRUE(config.Save());
    shared_ = std::make_shared<config::SharedConfig>(config);
  }

  TunnelOptions Options() {
    TunnelOptions options;
    options.fetch.retry_unit = 10ms;
    options.fetch.attempt = 2s;
    options.startup_check = 300ms;
    options.stop_grace = 2s;
    return options;
  }

  // A service whose loop, when started, checks the tunnel every `check` and sends no heartbeat
  // of interest.
  std::unique_ptr<node::HeartbeatService> Service(std::shared_ptr<NodeTunnel> tunnel,
                                                  std::chrono::milliseconds check = 1h) {
    node::HeartbeatOptions options;
    options.timings.interval = 1h;
    options.timings.tunnel_check = check;
    options.handle_signals = false;
    options.tunnel = std::move(tunnel);
    options.collect = [](std::stop_token) -> Result<node::HeartbeatData> {
      return node::HeartbeatData{};
    };
    return std::make_unique<node::HeartbeatService>(shared_, console_, options);
  }

  fs::path Dir() const { return home_.home() / ".cloudflared"; }
  fs::path TunnelLog() const { return home_.home() / ".tarnix" / "logs" / "tunnel.log"; }
  std::string HeartbeatLog() const {
    const fs::path path = home_.home() / ".tarnix" / "heartbeat.log";
    return platform::Exists(path) ? testing::ReadText(path) : "";
  }
  std::string Read(const fs::path& path) const {
    return platform::Exists(path) ? testing::ReadText(path) : "";
  }
  size_t Fetches() { return api_.Requests("GET", kConfigPath).size(); }

  testing::TempHome home_;
  testing::ToolFakes fakes_;
  FakeDeviceApi api_;
  std::shared_ptr<config::SharedConfig> shared_;
  CapturedStreams* streams_ = new CapturedStreams;
  console::Console console_{std::unique_ptr<console::Streams>(streams_), false};
};

TEST_F(SupervisorTest, SetUpWritesTheFilesAndRunsTheTunnelUntilStopped) {
  auto tunnel = std::make_shared<NodeTunnel>(Options());
  auto service = Service(tunnel);
  tunnel->SetUp(*service, {});

  const std::string config_path = (Dir() / "config.yml").string();
  EXPECT_EQ(service->TunnelConfigPath(), config_path);
  EXPECT_EQ(Read(Dir() / "config.yml"),
            "tunnel: tid\ncredentials-file: " + (Dir() / "tid.json").string() +
                "\n\ningress:\n  - hostname: node.tunnel.test\n    service: "
                "http://localhost:4222\n  - service: http_status:404\n");
  EXPECT_THAT(Read(Dir() / "tid.json"), HasSubstr(R"("TunnelSecret": "c2VjcmV0")"));

  const std::vector<int> pids = fakes_.Pids("cloudflared");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_NE(service->TunnelProcess(), nullptr);
  EXPECT_EQ(service->TunnelProcess()->pid(), pids[0]);
  EXPECT_THAT(fakes_.Calls("cloudflared"),
              ElementsAre(ElementsAre("tunnel", "--config", config_path, "run")));
  const std::string environment = fakes_.EnvironmentOf("cloudflared", pids[0]);
  EXPECT_THAT(environment, HasSubstr("TUNNEL_ORIGIN_CERT_COMMAND=true\n"));
  EXPECT_THAT(environment, HasSubstr("TUNNEL_TRANSPORT_PROTOCOL=auto\n"));
  EXPECT_THAT(environment, HasSubstr("FAKE_TOOLS_DIR="));  // the node's own environment too
  ASSERT_TRUE(Eventually([&] {
    return Read(TunnelLog()) == fmt::format("cloudflared (fake) running as {}\n", pids[0]);
  })) << Read(TunnelLog());

  const std::string printed = streams_->Text();
  EXPECT_THAT(printed, HasSubstr("Setting up tunnel automatically...\nSetting up tunnel...\n"));
  EXPECT_THAT(printed, HasSubstr("Successfully fetched tunnel config from API\n"));
  EXPECT_THAT(printed, HasSubstr("Starting cloudflared process...\nChecking for cloudflared "
                                 "binary...\nCloudflared binary found at: " +
                                 (fakes_.bin() / "cloudflared").string() +
                                 "\nRunning: cloudflared "
                                 "tunnel --config " +
                                 config_path + " run\n"));
  EXPECT_THAT(printed, HasSubstr(fmt::format("Cloudflared started with PID {}\n", pids[0])));
  EXPECT_THAT(printed, HasSubstr("Tunnel setup complete and running\n"
                                 "✅ Tunnel setup completed successfully\n"));
  EXPECT_THAT(printed, Not(HasSubstr("c2VjcmV0")));

  EXPECT_TRUE(tunnel->IsTunnelRunning(*service));
  tunnel->Check(*service, {});  // running: nothing happens
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(fakes_.Pids("cloudflared").size(), 1u);

  tunnel->Stop(*service);
  EXPECT_FALSE(platform::ProcessRunning(pids[0]));
  EXPECT_EQ(service->TunnelProcess(), nullptr);
  EXPECT_THAT(streams_->Text(), HasSubstr("🌐 Tunnel stopped\n"));
  EXPECT_THAT(HeartbeatLog(), HasSubstr("⚠️  Cloudflared process exited with error: signal: "));
}

TEST_F(SupervisorTest, FailedSetUpsSayWhy) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no cloudflared", [&] { home_.env().Set("PATH", "/usr/bin:/bin"); },
       "Failed to setup tunnel: failed to start cloudflared: cloudflared not found in PATH.\n"
       "Please install cloudflared:\n  Visit: https://developers.cloudflare.com/cloudflare-one/"
       "connections/connect-apps/install-and-setup/installation/\n"
       "   Tunnel will be retried during heartbeat cycles\n"},
      {"it exits at once", [&] { fakes_.ExitAfter("cloudflared", 0); },
       "Failed to setup tunnel: failed to start cloudflared: cloudflared process exited "
       "immediately after startup\n"},
      {"no configuration",
       [&] { api_.Respond("GET", kConfigPath, {.status = 500, .body = "down"}); },
       "Failed to setup tunnel: failed to fetch tunnel config from API: failed to fetch tunnel "
       "config after 3 attempts\n"},
      {"a configuration without tunnel",
       [&] { api_.Respond("GET", kConfigPath, {.status = 200, .body = R"({"data":{}})"}); },
       "Failed to setup tunnel: failed to create tunnel config from API response: missing "
       "cloudflaredConfig in response\n"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv restore;
    restore.Set("PATH", platform::GetEnvOr("PATH"));
    c.arrange();
    auto tunnel = std::make_shared<NodeTunnel>(Options());
    auto service = Service(tunnel);
    tunnel->SetUp(*service, {});
    EXPECT_THAT(streams_->Text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(service->TunnelProcess(), nullptr) << c.name;
    tunnel->Stop(*service);
    api_.Respond("GET", kConfigPath, {.status = 200, .body = kData});
    fakes_.ExitAfter("cloudflared", -1);
  }
  // A process that ended during its startup check is no crash: no exit line.
  EXPECT_THAT(HeartbeatLog(), Not(HasSubstr("Cloudflared process exited")));
}

TEST_F(SupervisorTest, ACrashedTunnelIsBackAtOnceWithAFreshFetch) {
  TunnelOptions options = Options();
  auto tunnel = std::make_shared<NodeTunnel>(options);
  auto service = Service(tunnel, /*check=*/1h);  // only an immediate check can bring it back
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(Eventually([&] { return service->TunnelProcess() != nullptr; }));
  ASSERT_TRUE(Eventually(
      [&] { return streams_->Text().find("✅ Tunnel setup completed") != std::string::npos; }));
  const int first = fakes_.Pids("cloudflared").at(0);
  ASSERT_TRUE(platform::SignalProcess(first, platform::ProcessSignal::kKill));

  ASSERT_TRUE(Eventually([&] { return fakes_.Pids("cloudflared").size() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    return HeartbeatLog().find("✅ Tunnel restarted successfully with fresh credentials") !=
           std::string::npos;
  }));
  EXPECT_EQ(Fetches(), 2u);
  const std::string log = HeartbeatLog();
  EXPECT_THAT(log, HasSubstr("⚠️  Cloudflared process exited with error: signal: killed\n"));
  EXPECT_THAT(log,
              HasSubstr("⚠️  Tunnel process detected as not running, attempting restart...\n"));
  const int second = fakes_.Pids("cloudflared").at(1);
  EXPECT_EQ(service->TunnelProcess()->pid(), second);

  service->RequestStop();
  service->Join();
  EXPECT_FALSE(platform::ProcessRunning(second));
  EXPECT_EQ(service->TunnelProcess(), nullptr);
}

TEST_F(SupervisorTest, ATunnelThatKeepsCrashingIsRetriedAtTheRegularPeriod) {
  TunnelOptions options = Options();
  options.immediate_check_spacing = 1h;
  auto tunnel = std::make_shared<NodeTunnel>(options);
  auto service = Service(tunnel, /*check=*/1h);
  ASSERT_TRUE(service->Start());
  ASSERT_TRUE(Eventually(
      [&] { return streams_->Text().find("✅ Tunnel setup completed") != std::string::npos; }));
  ASSERT_TRUE(
      platform::SignalProcess(fakes_.Pids("cloudflared").at(0), platform::ProcessSignal::kKill));
  ASSERT_TRUE(Eventually([&] { return fakes_.Pids("cloudflared").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return service->TunnelProcess() != nullptr; }));
  ASSERT_TRUE(
      Eventually([&] { return HeartbeatLog().find("✅ Tunnel restarted") != std::string::npos; }));
  // The second crash within the spacing asks for no check: the tunnel stays down until the
  // regular check, an hour away here.
  ASSERT_TRUE(
      platform::SignalProcess(fakes_.Pids("cloudflared").at(1), platform::ProcessSignal::kKill));
  ASSERT_TRUE(Eventually([&] { return service->TunnelProcess() == nullptr; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fakes_.Pids("cloudflared").size(), 2u);
  EXPECT_EQ(Fetches(), 2u);
  service->RequestStop();
  service->Join();
}

TEST_F(SupervisorTest, ARestartInPlaceKeepsTheFilesAndFetchesNothing) {
  auto tunnel = std::make_shared<NodeTunnel>(Options());
  auto service = Service(tunnel);
  EXPECT_FALSE(tunnel->RestartHeldTunnel().has_value());  // nothing held yet
  tunnel->SetUp(*service, {});
  const int first = fakes_.Pids("cloudflared").at(0);
  // An edit as the ingress API makes it.
  testing::WriteText(Dir() / "config.yml", "tunnel: tid\ningress:\n  - service: http_status:404\n");

  auto restarted = tunnel->RestartHeldTunnel();
  ASSERT_TRUE(restarted.has_value());
  ASSERT_TRUE(*restarted) << restarted->error().message();
  EXPECT_FALSE(platform::ProcessRunning(first));
  ASSERT_TRUE(Eventually([&] { return fakes_.Pids("cloudflared").size() == 2; }));
  const std::vector<int> pids = fakes_.Pids("cloudflared");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(**restarted, pids[1]);
  EXPECT_EQ(service->TunnelProcess()->pid(), pids[1]);
  EXPECT_EQ(Read(Dir() / "config.yml"), "tunnel: tid\ningress:\n  - service: http_status:404\n");
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(fakes_.Calls("cloudflared").at(1), fakes_.Calls("cloudflared").at(0));
  // The intended end of the first is no crash.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(HeartbeatLog(), Not(HasSubstr("detected as not running")));
  tunnel->Stop(*service);
  EXPECT_FALSE(platform::ProcessRunning(pids[1]));
  EXPECT_FALSE(tunnel->RestartHeldTunnel().has_value());
}

TEST_F(SupervisorTest, KeptRulesSurviveEverySetUp) {
  ASSERT_TRUE(SaveKeptRules(KeptRulesPath(),
                            {{.hostname = "app.example.com", .service = "http://localhost:3000"}}));
  auto tunnel = std::make_shared<NodeTunnel>(Options());
  auto service = Service(tunnel);
  ASSERT_TRUE(tunnel->SetupTunnel(*service, {}));
  EXPECT_THAT(Read(Dir() / "config.yml"),
              HasSubstr("  - hostname: node.tunnel.test\n    service: http://localhost:4222\n"
                        "  - hostname: app.example.com\n    service: http://localhost:3000\n"
                        "  - service: http_status:404\n"));
  tunnel->Stop(*service);
}

TEST_F(SupervisorTest, ATunnelTheNodeDoesNotHoldCountsWhenItRunsOurConfiguration) {
  auto tunnel = std::make_shared<NodeTunnel>(Options());
  auto service = Service(tunnel);
  service->SetTunnelConfigPath((Dir() / "config.yml").string());
  EXPECT_FALSE(tunnel->IsTunnelRunning(*service));
  auto other =
      platform::ChildProcess::Spawn({.argv = {(fakes_.bin() / "cloudflared").string(), "tunnel",
                                              "--config", (Dir() / "config.yml").string(), "run"}});
  ASSERT_TRUE(other);
  // Found by its command line, which the table shows once the child's exec is through.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!tunnel->IsTunnelRunning(*service) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(tunnel->IsTunnelRunning(*service));
  tunnel->Check(*service, {});
  EXPECT_EQ(Fetches(), 0u);
  other->Kill();
  EXPECT_FALSE(tunnel->IsTunnelRunning(*service));
}

TEST_F(SupervisorTest, TheTunnelLogIsCappedWithOneOlderCopy) {
  fakes_.Script("cloudflared",
                "i=0; while [ $i -lt 40 ]; do echo \"line $i of the tunnel output\"; "
                "i=$((i+1)); done; mkfifo \"$FAKE_TOOLS_DIR/block.$$\"; read _ "
                "<>\"$FAKE_TOOLS_DIR/block.$$\"\n");
  TunnelOptions options = Options();
  options.log_limit = 200;
  auto tunnel = std::make_shared<NodeTunnel>(options);
  auto service = Service(tunnel);
  tunnel->SetUp(*service, {});
  const fs::path older = TunnelLog().string() + ".1";
  ASSERT_TRUE(Eventually([&] { return Read(TunnelLog()).find("line 39") != std::string::npos; }));
  EXPECT_TRUE(platform::Exists(older));
  EXPECT_LE(Read(TunnelLog()).size(), 200u + 40u);
  EXPECT_LE(Read(older).size(), 200u + 40u);
  tunnel->Stop(*service);
}

TEST(RegistrationMessageTest, TheCauseDecidesTheWords) {
  struct Case {
    const char* cause;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"no AccountTag", "network configuration incomplete - please contact support"},
           {"failed to fetch tunnel config from API: x",
            "unable to establish network connection - please check your internet and try again"},
           {"failed to write", "network setup failed - please try again"},
           {"failed to start cloudflared: x",
            "network tunnel setup failed - please try again later"},
       }) {
    EXPECT_EQ(RegistrationSetupMessage(Error(c.cause)), c.want) << c.cause;
  }
}

TEST_F(SupervisorTest, TheRegistrationTunnelRunsUntilItsOwnerLetsGo) {
  auto held = SetupTunnelDuringRegistration(shared_->Get(), console_, Options());
  ASSERT_TRUE(held) << held.error().message();
  const int pid = fakes_.Pids("cloudflared").at(0);
  EXPECT_TRUE(platform::ProcessRunning(pid));
  EXPECT_EQ(streams_->Text(), "Setting up network connection...\n");  // quiet otherwise
  held->reset();
  EXPECT_FALSE(platform::ProcessRunning(pid));

  api_.Respond("GET", kConfigPath, {.status = 500, .body = "x"});
  auto failed = SetupTunnelDuringRegistration(shared_->Get(), console_, Options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "unable to establish network connection - please check your internet and try again");
}

}  // namespace
}  // namespace tarnix::tunnel
