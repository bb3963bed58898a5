// The node's tunnel with the fake Device API and the fake cloudflared: set up, the files, the
// process's arguments, environment and output, the checks, the restart after a crash, the
// replacement for the ingress API, and the stop.
#include "tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "tests/support/captured_streams.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/temp_home.h"
#include "tests/support/tool_fakes.h"
#include "tunnel/files.h"

namespace tarnix::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kConfigEndpoint = "/api/tunnel/config";
constexpr const char* kData =
    R"({"success":true,"data":{"tunnelSecret":"c2VjcmV0","accountTag":"acct",)"
    R"("cloudflaredConfig":{"tunnel":"tid","ingress":[)"
    R"({"hostname":"node.tunnel.test","service":"http://localhost:4222"},)"
    R"({"service":"http_status:404"}]}}})";

using testing::CapturedStreams;

// The node's side of a tunnel: its reporter (whose log the test reads), its session, and the
// loop's check requests, counted.
class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() {
    fakes_.Daemon("cloudflared");
    home_.env().Set("FAKE_TOOLS_DIR", fakes_.dir().string());
    home_.env().Set("PATH", fakes_.PathVariable());
    home_.env().Unset("CLOUDFLARE_ACCOUNT_TAG");
    api_.Respond("GET", kConfigEndpoint, {.status = 200, .body = kData});
    config::Config config;
    config.selected_network = "test";
    config.networks["test"] = {.name = "Test", .device_api_url = api_.url()};
    config.device_id = "dev-1";
    config.access_token = "access-token-0123456789abcdef";
    EXPECT_TRUE(config.Save());
    shared_ = std::make_shared<config::SharedConfig>(config);
    session_ = std::make_unique<deviceapi::Session>(shared_, console_);
  }

  TunnelOptions Options() {
    TunnelOptions options;
    options.fetch.retry_unit = 10ms;
    options.fetch.attempt = 2s;
    options.startup_check = 300ms;
    options.stop_grace = 2s;
    return options;
  }

  std::unique_ptr<Tunnel> MakeTunnel(TunnelOptions options) {
    return std::make_unique<Tunnel>(TunnelContext{.report = report_,
                                                  .session = *session_,
                                                  .request_check = [this] { ++check_requests_; }},
                                    std::move(options));
  }

  fs::path Dir() const { return home_.home() / ".cloudflared"; }
  fs::path TunnelLog() const { return home_.home() / ".tarnix" / "logs" / "tunnel.log"; }
  std::string NodeLog() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  std::string Read(const fs::path& path) const {
    return platform::Exists(path) ? testing::ReadText(path) : "";
  }
  size_t Fetches() { return api_.Requests("GET", kConfigEndpoint).size(); }
  // The process the node holds, as the tunnel's own log of it shows: the last one started.
  int Started(size_t count) {
    EXPECT_TRUE(Eventually([&] { return fakes_.Pids("cloudflared").size() == count; }));
    return fakes_.Pids("cloudflared").at(count - 1);
  }

  testing::TempHome home_;
  testing::ToolFakes fakes_;
  FakeDeviceApi api_;
  std::shared_ptr<config::SharedConfig> shared_;
  CapturedStreams* streams_ = new CapturedStreams;
  console::Console console_{std::unique_ptr<console::Streams>(streams_), false};
  std::mutex log_mutex_;
  std::string log_;  // guarded by log_mutex_
  console::Reporter report_{console_, false, [this](std::string_view entry) {
                              std::lock_guard lock(log_mutex_);
                              log_.append(entry);
                            }};
  std::unique_ptr<deviceapi::Session> session_;
  std::atomic<int> check_requests_{0};
};

TEST_F(TunnelTest, SetUpWritesTheFilesAndRunsTheTunnelUntilStopped) {
  auto tunnel = MakeTunnel(Options());
  tunnel->SetUp({});

  const std::string config_path = (Dir() / "config.yml").string();
  EXPECT_EQ(tunnel->ConfigPath(), config_path);
  EXPECT_EQ(Read(Dir() / "config.yml"),
            "tunnel: tid\ncredentials-file: " + (Dir() / "tid.json").string() +
                "\n\ningress:\n  - hostname: node.tunnel.test\n    service: "
                "http://localhost:4222\n  - service: http_status:404\n");
  EXPECT_THAT(Read(Dir() / "tid.json"), HasSubstr(R"("TunnelSecret": "c2VjcmV0")"));

  const std::vector<int> pids = fakes_.Pids("cloudflared");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_THAT(fakes_.Calls("cloudflared"),
              ElementsAre(ElementsAre("tunnel", "--config", config_path, "run")));
  const std::string environment = fakes_.EnvironmentOf("cloudflared", pids[0]);
  EXPECT_THAT(environment, HasSubstr("TUNNEL_ORIGIN_CERT_COMMAND=true\n"));
  EXPECT_THAT(environment, HasSubstr("TUNNEL_TRANSPORT_PROTOCOL=auto\n"));
  EXPECT_THAT(environment, HasSubstr("FAKE_TOOLS_DIR="));  // the node's own environment too
  ASSERT_TRUE(Eventually([&] {
    return Read(TunnelLog()) == fmt::format("cloudflared (fake) running as {}\n", pids[0]);
  })) << Read(TunnelLog());
  // The log holds what cloudflared prints about the owner's tunnel: the owner's alone.
  EXPECT_EQ(testing::OthersAccess(TunnelLog()), fs::perms::none);
  EXPECT_EQ(testing::OthersAccess(TunnelLog().parent_path()), fs::perms::none);

  const std::string printed = streams_->Text();
  EXPECT_THAT(printed, HasSubstr("Setting up tunnel automatically...\nSetting up tunnel...\n"));
  EXPECT_THAT(printed, HasSubstr("Successfully fetched tunnel config from API\n"));
  EXPECT_THAT(printed, HasSubstr("Starting cloudflared process...\nChecking for cloudflared "
                                 "binary...\nCloudflared binary found at: " +
                                 fakes_.Program("cloudflared").string() +
                                 "\nRunning: cloudflared "
                                 "tunnel --config " +
                                 config_path + " run\n"));
  EXPECT_THAT(printed, HasSubstr(fmt::format("Cloudflared started with PID {}\n", pids[0])));
  EXPECT_THAT(printed, HasSubstr("Tunnel setup complete and running\n"
                                 "✅ Tunnel setup completed successfully\n"));
  EXPECT_THAT(printed, Not(HasSubstr("c2VjcmV0")));

  EXPECT_TRUE(tunnel->IsTunnelRunning());
  tunnel->Check({});  // running: nothing happens
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(fakes_.Pids("cloudflared").size(), 1u);

  ASSERT_TRUE(tunnel->Stop());
  EXPECT_FALSE(platform::ProcessRunning(pids[0]));
  EXPECT_FALSE(tunnel->IsTunnelRunning());
  EXPECT_THAT(streams_->Text(), HasSubstr("🌐 Tunnel stopped\n"));
  EXPECT_THAT(NodeLog(), HasSubstr("⚠️  Cloudflared process exited with error: signal: "));
  // An intended end asks the loop for nothing, and after the stop nothing starts again.
  EXPECT_EQ(check_requests_, 0);
  EXPECT_FALSE(tunnel->SetupTunnel({}));
  EXPECT_EQ(fakes_.Pids("cloudflared").size(), 1u);
}

TEST_F(TunnelTest, FailedSetUpsSayWhyAndOfWhichKind) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
    ErrorKind want_kind;
  };
  const std::vector<Case> cases = {
      {"no cloudflared", [&] { home_.env().Set("PATH", testing::SystemSearchPath()); },
       "Failed to setup tunnel: failed to start cloudflared: cloudflared not found in PATH.\n"
       "Please install cloudflared:\n  Visit: https://developers.cloudflare.com/cloudflare-one/"
       "connections/connect-apps/install-and-setup/installation/\n"
       "   Tunnel will be retried during heartbeat cycles\n",
       ErrorKind::kTunnelProcess},
      {"it exits at once", [&] { fakes_.ExitAfter("cloudflared", 0); },
       "Failed to setup tunnel: failed to start cloudflared: cloudflared process exited "
       "immediately after startup\n",
       ErrorKind::kTunnelProcess},
      {"no configuration",
       [&] { api_.Respond("GET", kConfigEndpoint, {.status = 500, .body = "down"}); },
       "Failed to setup tunnel: failed to fetch tunnel config from API: failed to fetch tunnel "
       "config after 3 attempts\n",
       ErrorKind::kTunnelConfig},
      {"a configuration without tunnel",
       [&] { api_.Respond("GET", kConfigEndpoint, {.status = 200, .body = R"({"data":{}})"}); },
       "Failed to setup tunnel: failed to create tunnel config from API response: missing "
       "cloudflaredConfig in response\n",
       ErrorKind::kTunnelConfig},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv restore;
    restore.Set("PATH", platform::GetEnvOr("PATH"));
    c.arrange();
    auto tunnel = MakeTunnel(Options());
    tunnel->SetUp({});
    EXPECT_THAT(streams_->Text(), HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(tunnel->IsTunnelRunning()) << c.name;
    auto again = tunnel->SetupTunnel({});
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().kind(), c.want_kind) << c.name;
    EXPECT_TRUE(tunnel->Stop());
    api_.Respond("GET", kConfigEndpoint, {.status = 200, .body = kData});
    fakes_.ExitAfter("cloudflared", -1);
  }
  // A process that ended during its start-up check is no crash: no exit line, no check asked.
  EXPECT_THAT(NodeLog(), Not(HasSubstr("Cloudflared process exited")));
  EXPECT_EQ(check_requests_, 0);
}

TEST(RegistrationMessageTest, TheKindDecidesTheWords) {
  struct Case {
    Error cause;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {Error("failed to fetch tunnel config from API: x", ErrorKind::kTunnelConfig),
            "unable to establish network connection - please check your internet and try again"},
           {Error("no such words", ErrorKind::kTunnelConfig),
            "unable to establish network connection - please check your internet and try again"},
           {Error("failed to start cloudflared: x", ErrorKind::kTunnelProcess),
            "network tunnel setup failed - please try again later"},
           // The words of a cause no longer decide anything.
           {Error("failed to fetch tunnel config: cloudflared"),
            "network setup failed - please try again"},
       }) {
    EXPECT_EQ(RegistrationSetupMessage(c.cause), c.want) << c.cause.message();
  }
}

// A tunnel that ended on its own asks the loop for one check at once, which sets it up again
// with a fresh configuration; a second crash within the spacing waits for the regular check.
TEST_F(TunnelTest, ACrashAsksForOneImmediateCheckPerSpacing) {
  TunnelOptions options = Options();
  options.immediate_check_spacing = 1h;
  auto tunnel = MakeTunnel(options);
  tunnel->SetUp({});
  const int first = Started(1);
  ASSERT_TRUE(platform::SignalProcess(first, platform::ProcessSignal::kKill));
  ASSERT_TRUE(Eventually([&] { return check_requests_ == 1; }));

  tunnel->Check({});  // what the loop does when asked
  const int second = Started(2);
  EXPECT_EQ(Fetches(), 2u);
  const std::string log = NodeLog();
  EXPECT_THAT(log, HasSubstr("⚠️  Cloudflared process exited with error: signal: killed\n"));
  EXPECT_THAT(log,
              HasSubstr("⚠️  Tunnel process detected as not running, attempting restart...\n"));
  EXPECT_THAT(log, HasSubstr("✅ Tunnel restarted successfully with fresh credentials\n"));

  ASSERT_TRUE(platform::SignalProcess(second, platform::ProcessSignal::kKill));
  ASSERT_TRUE(Eventually([&] { return !tunnel->IsTunnelRunning(); }));
  // The stop joins the watchers: every decision about asking has been made by then.
  ASSERT_TRUE(tunnel->Stop());
  EXPECT_EQ(check_requests_, 1);
}

TEST_F(TunnelTest, AReloadRestartsAHeldTunnelOnTheCurrentFilesWithoutAFetch) {
  auto tunnel = MakeTunnel(Options());
  tunnel->SetUp({});
  const int first = Started(1);
  // An edit as the ingress API makes it.
  testing::WriteText(Dir() / "config.yml", "tunnel: tid\ningress:\n  - service: http_status:404\n");

  auto reloaded = tunnel->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_FALSE(platform::ProcessRunning(first));
  const int second = Started(2);
  EXPECT_EQ(*reloaded, second);
  EXPECT_TRUE(tunnel->IsTunnelRunning());
  EXPECT_EQ(Read(Dir() / "config.yml"), "tunnel: tid\ningress:\n  - service: http_status:404\n");
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(fakes_.Calls("cloudflared").at(1), fakes_.Calls("cloudflared").at(0));
  ASSERT_TRUE(tunnel->Stop());
  // The intended end of the first was no crash.
  EXPECT_THAT(NodeLog(), Not(HasSubstr("detected as not running")));
  EXPECT_EQ(check_requests_, 0);
  EXPECT_FALSE(platform::ProcessRunning(second));
  auto after_stop = tunnel->Reload();
  ASSERT_FALSE(after_stop);
  EXPECT_EQ(after_stop.error().message(), "the tunnel is stopped");
}

// A tunnel the node does not hold (one `device tunnel reconfigure` left running) would end on the
// hang-up signal: a reload ends it and starts one the node holds and watches instead.
TEST_F(TunnelTest, AReloadReplacesATunnelTheNodeDoesNotHold) {
  auto tunnel = MakeTunnel(Options());
  auto none = tunnel->Reload();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "failed to find cloudflared process: no cloudflared process found");

  ASSERT_TRUE(fs::create_directories(Dir()));
  testing::WriteText(Dir() / "config.yml", "tunnel: tid\ningress:\n  - service: http_status:404\n");
  auto other =
      platform::ChildProcess::Spawn({.argv = {fakes_.Program("cloudflared").string(), "tunnel",
                                              "--config", (Dir() / "config.yml").string(), "run"}});
  ASSERT_TRUE(other);
  // Found by its command line, which the table shows once the child's exec is through.
  ASSERT_TRUE(Eventually([&] { return tunnel->IsTunnelRunning(); }));

  auto reloaded = tunnel->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_NE(*reloaded, other->pid());
  EXPECT_TRUE(other->WaitFor(10s).has_value());  // ended, not signalled to reload
  EXPECT_TRUE(platform::ProcessRunning(*reloaded));
  // The replacement is the node's: a crash of it now asks the loop for a check.
  ASSERT_TRUE(platform::SignalProcess(*reloaded, platform::ProcessSignal::kKill));
  ASSERT_TRUE(Eventually([&] { return check_requests_ == 1; }));
  EXPECT_EQ(Fetches(), 0u);
  EXPECT_TRUE(tunnel->Stop());
}

// A tunnel whose process could not be ended is not reported stopped: it stays held, and a later
// stop that works ends it.
TEST_F(TunnelTest, AFailedStopKeepsTheProcessAndSaysSo) {
  std::atomic<int> refusals{1};
  TunnelOptions options = Options();
  options.terminate = [&refusals](platform::ChildProcess& child,
                                  std::chrono::milliseconds grace) -> Status {
    if (refusals-- > 0) return Fail("access denied");
    (void)child.Terminate(grace);
    return Ok();
  };
  auto tunnel = MakeTunnel(options);
  tunnel->SetUp({});
  const int pid = Started(1);

  auto stopped = tunnel->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "failed to stop tunnel: access denied");
  EXPECT_THAT(streams_->Text(), Not(HasSubstr("Tunnel stopped")));
  EXPECT_TRUE(platform::ProcessRunning(pid));
  EXPECT_TRUE(tunnel->IsTunnelRunning());

  ASSERT_TRUE(tunnel->Stop());
  EXPECT_FALSE(platform::ProcessRunning(pid));
  EXPECT_THAT(streams_->Text(), HasSubstr("🌐 Tunnel stopped\n"));
}

TEST_F(TunnelTest, KeptRulesSurviveEverySetUp) {
  ASSERT_TRUE(SaveKeptRules(KeptRulesPath(),
                            {{.hostname = "app.example.com", .service = "http://localhost:3000"}}));
  auto tunnel = MakeTunnel(Options());
  ASSERT_TRUE(tunnel->SetupTunnel({}));
  EXPECT_THAT(Read(Dir() / "config.yml"),
              HasSubstr("  - hostname: node.tunnel.test\n    service: http://localhost:4222\n"
                        "  - hostname: app.example.com\n    service: http://localhost:3000\n"
                        "  - service: http_status:404\n"));
  EXPECT_TRUE(tunnel->Stop());
}

TEST_F(TunnelTest, ATunnelTheNodeDoesNotHoldCountsWhenItRunsOurConfiguration) {
  auto tunnel = MakeTunnel(Options());
  EXPECT_FALSE(tunnel->IsTunnelRunning());
  auto other =
      platform::ChildProcess::Spawn({.argv = {fakes_.Program("cloudflared").string(), "tunnel",
                                              "--config", (Dir() / "config.yml").string(), "run"}});
  ASSERT_TRUE(other);
  // Found by its command line, which the table shows once the child's exec is through.
  EXPECT_TRUE(Eventually([&] { return tunnel->IsTunnelRunning(); }));
  tunnel->Check({});
  EXPECT_EQ(Fetches(), 0u);
  other->Kill();
  EXPECT_FALSE(tunnel->IsTunnelRunning());
}

TEST_F(TunnelTest, TheTunnelLogIsCappedWithOneOlderCopy) {
  fakes_.Script("cloudflared",
                "i=0; while [ $i -lt 40 ]; do echo \"line $i of the tunnel output\"; "
                "i=$((i+1)); done; mkfifo \"$FAKE_TOOLS_DIR/block.$$\"; read _ "
                "<>\"$FAKE_TOOLS_DIR/block.$$\"\n");
  TunnelOptions options = Options();
  options.log_limit = 200;
  auto tunnel = MakeTunnel(options);
  tunnel->SetUp({});
  const fs::path older = TunnelLog().string() + ".1";
  ASSERT_TRUE(Eventually([&] { return Read(TunnelLog()).find("line 39") != std::string::npos; }));
  EXPECT_TRUE(platform::Exists(older));
  EXPECT_LE(Read(TunnelLog()).size(), 200u + 40u);
  EXPECT_LE(Read(older).size(), 200u + 40u);
  EXPECT_TRUE(tunnel->Stop());
}

// Something else holding the tunnel's output pipe after the process ended (a program it started
// in a session of its own) does not keep the tunnel's stop waiting for the copy of its output: a
// hang here would be ended only by the test's time-out.
TEST_F(TunnelTest, APipeHeldByAnotherProcessDoesNotHoldTheStop) {
  fakes_.Script("cloudflared",
                "echo started; setsid sh -c 'echo $$ >\"$FAKE_TOOLS_DIR/holder\"; exec sleep 3600' "
                "& mkfifo \"$FAKE_TOOLS_DIR/block.$$\"; read _ <>\"$FAKE_TOOLS_DIR/block.$$\"\n");
  auto tunnel = MakeTunnel(Options());
  tunnel->SetUp({});
  const fs::path holder = fakes_.dir() / "holder";
  ASSERT_TRUE(Eventually([&] { return !Read(holder).empty(); }));
  EXPECT_TRUE(tunnel->Stop());
  (void)platform::SignalProcess(std::stoi(Read(holder)), platform::ProcessSignal::kKill);
}

}  // namespace
}  // namespace tarnix::tunnel
