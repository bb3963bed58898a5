// The background node on its real port 4222, run as a user runs it: start, status and stop from
// separate processes, the terminate signal, what the running node serves to browsers and to
// foreign pages, and the tunnel it keeps running and lets local programs edit. These tests take the
// port, so CTest runs them one at a time (resource lock "port4222"); run by hand under the
// machine-wide lock:
//   flock /tmp/tarnix-port-4222.lock ./build/tests/e2e/tarnix_e2e_node_tests
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/client.h"
#include "http/server.h"
#include "platform/child_process.h"
#include "platform/process_table.h"
#include "platform/tcp_connect.h"
#include "tests/e2e/harness.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/http_clients.h"
#include "tests/support/tool_fakes.h"

namespace tarnix::e2e {
namespace {

using testing::FakeDeviceApi;
using testing::FakeResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The fixed port the node's welcome interface binds; the messages the tests expect also spell it
// out.
constexpr int kPort = 4222;
// The two header lines that every `heartbeat status` output starts with.
const std::string kHead = "Heartbeat Service Status\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";

bool PortAnswers() {
  return platform::TimeTcpConnect("127.0.0.1", std::to_string(kPort), 1s).has_value();
}

using testing::Eventually;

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

  // Skips the test when the port already answers before the test starts, so a foreign server is
  // never taken for the node.
  void SetUp() override {
    if (PortAnswers()) GTEST_SKIP() << "port 4222 is taken by something outside this test";
  }

  // Ends any node a failed test left behind, so the next test finds the port free.
  void TearDown() override {
    // Kill rather than terminate, so even a hung node goes away; the wait that follows makes sure
    // the port is free for the next test.
    if (auto pid = RecordedPid())
      (void)platform::SignalProcess(*pid, platform::ProcessSignal::kKill);
    EXPECT_TRUE(Eventually([] { return !PortAnswers(); })) << "port 4222 stayed taken";
  }

  // Overwrites the whole file. `members` is spliced in as the rest of a JSON object and must carry
  // no trailing comma. For example, Configure(R"("accessToken": "x")") writes {"selectedNetwork":
  // "mainnet", "accessToken": "x"}.
  void Configure(const std::string& members) {
    testing::WriteText(machine_.ConfigPath(),
                       "{\"selectedNetwork\": \"mainnet\", " + members + "}");
  }

  std::filesystem::path PidPath() const { return machine_.home() / ".tarnix" / "node.pid"; }
  // Empty when the node has written no record or has removed it. Otherwise the file's text is
  // parsed as a number; std::stoi throws if the text does not start with a number.
  std::optional<int> RecordedPid() const {
    if (!std::filesystem::exists(PidPath())) return std::nullopt;
    return std::stoi(testing::ReadText(PidPath()));
  }

  // Headers can override Host to pose as a foreign name. When the request fails, the failure is
  // recorded and a default Response comes back, so the caller's status checks fail instead of
  // dereferencing an empty result.
  http::Response Get(const std::string& path, const std::string& method = "GET",
                     http::Headers headers = {}) {
    auto response = http::Send({.method = method,
                                .url = "http://127.0.0.1:" + std::to_string(kPort) + path,
                                .headers = std::move(headers),
                                .timeout = 10s});
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  // The fake Device API that receives the node's heartbeats and, in NodeWithTunnel, its tunnel
  // configuration fetches.
  FakeDeviceApi api_;
  Machine machine_;
};

// The owner's name "<b>&" tests HTML and JSON escaping, and the token is later searched for in the
// log. No trailing comma, so callers can append ", ..." members.
const std::string kRegistered =
    R"("deviceId": "device-box-12345678", "accessToken": "abcdefghijklmnop",)"
    R"("user": {"name": "<b>&"})";

// A configuration with no deviceId: start still exits 0 with a hint, and it neither writes a pid
// record nor binds the port.
TEST_F(BackgroundNode, StartWithNoDeviceRegistered) {
  Configure(R"("accessToken": "x")");
  Outcome outcome = machine_.Run({"device", "heartbeat", "start"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "No device registered\nUse 'tarnix device register' first\n");
  EXPECT_FALSE(std::filesystem::exists(PidPath()));
  EXPECT_FALSE(PortAnswers()) << "no node was launched";
}

// Any listener on the port counts as a running node. The launcher reports it as already running
// and launches nothing.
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
  // heartbeatEnabled starts false, yet the node still sends heartbeats; the stop below must write
  // it back as false after the test has set it to true.
  Configure(kRegistered + R"(, "heartbeatEnabled": false)");
  Outcome started = machine_.Run({"device", "heartbeat", "start"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out,
            "Starting heartbeat monitoring service in background...\n"
            "Heartbeat service started successfully in background\n"
            "Welcome interface available at: http://localhost:4222\n");
  ASSERT_TRUE(PortAnswers());
  ASSERT_TRUE(RecordedPid()) << "the node records itself as soon as it holds the port";
  // Only the owner may read and write the pid record (0600).
  EXPECT_EQ(std::filesystem::status(PidPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(Eventually([&] { return !api_.Requests("POST", "/api/heartbeat/submit").empty(); }))
      << "the node's loop sends its first heartbeat at once";

  // A status run from a separate process reports the running node, its device ID and the interface
  // address.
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
  // The running node picks up the rewritten configuration: its status shows the new tunnel URL.
  // The tunnel hostname is also accepted as Host with a 200, where foreign hosts get 403.
  http::Response api = Get("/api/status");
  EXPECT_THAT(api.body, HasSubstr(R"("tunnelUrl":"https://box-1.tunnel.example")"));
  EXPECT_EQ(Get("/api/status", "GET", {{"Host", "box-1.tunnel.example"}}).status, 200)
      << "the new tunnel host is served without a restart";

  // Stop returns only once the port is free; the pid record disappears soon after, when the node
  // exits.
  Outcome stopped = machine_.Run({"device", "heartbeat", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Heartbeat service stopped\n");
  EXPECT_FALSE(PortAnswers()) << "stop returns once the port is free";
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(PidPath()); }))
      << "a clean exit removes the record";
  auto stored = json::Parse(testing::ReadText(machine_.ConfigPath()));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->value("heartbeatEnabled", false)) << "was true before the stop";

  // With heartbeatEnabled now false, status reports "Not configured" even though the stored
  // deviceId remains.
  status = machine_.Run({"device", "heartbeat", "status"});
  EXPECT_EQ(status.out, kHead +
                            "Status: Not configured\n"
                            "Use 'tarnix device register' to set up heartbeat monitoring\n");
  // A second stop finds nothing to stop and says so.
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
  // The WebSocket is opened and its init message read first, so the test can later see the node
  // close it.
  http::testing::WebSocketClient client(kPort, "localhost:4222", std::nullopt);
  ASSERT_TRUE(client.Read()) << "init";

  // A terminate signal must give exit code 0, a free port, no pid record and a closed socket (no
  // read within 2 s).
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

  // The status follows the heartbeats: once the first is accepted, its time is shown.
  ASSERT_TRUE(Eventually([&] { return !api_.Requests("POST", "/api/heartbeat/submit").empty(); }));
  // Polled until lastHeartbeat is something other than "Never"; only then do the status fields
  // reflect an accepted heartbeat.
  http::Response status;
  EXPECT_TRUE(Eventually([&] {
    status = Get("/api/status");
    return status.body.find(R"("lastHeartbeat":"Never")") == std::string::npos;
  })) << status.body;
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type").value_or(""), "application/json");
  EXPECT_THAT(status.body, HasSubstr(R"("nodeName":"\u003cb\u003e\u0026's Node")"));
  EXPECT_THAT(status.body, HasSubstr(R"("status":"🟢 Online")"));
  EXPECT_THAT(status.body, HasSubstr(R"("tunnelUrl":"Not configured")"));

  http::Response page = Get("/");
  EXPECT_EQ(page.status, 200);
  // In HTML the same name is escaped as &lt;b&gt;&amp;, and the apostrophe becomes &apos;.
  EXPECT_THAT(page.body, HasSubstr("<title>&lt;b&gt;&amp;&apos;s Node - Tarnix Network</title>"));

  // An unknown asset gets a plain-text 404, and POST to the status route gets 405.
  http::Response asset = Get("/assets/x");
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.body, "404 page not found\n");
  EXPECT_EQ(Get("/api/status", "POST").status, 405);

  // DNS rebinding: a foreign name that resolves here is refused, on every route.
  for (const char* path : {"/", "/api/status", "/assets/x"}) {
    // A foreign Host is refused with 403 even on the path that would otherwise be a 404, so the
    // host check comes before routing.
    EXPECT_EQ(Get(path, "GET", {{"Host", "evil.example"}}).status, 403) << path;
  }
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool accepted;
  };
  // A handshake is accepted when Origin is absent or names the same host and port. A different
  // port (8080) is refused, and a foreign Host is refused even when its Origin matches.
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
    // An accepted socket first sends an init message; a refused one is answered with HTTP 403.
    if (c.accepted) {
      auto init = client.Read();
      ASSERT_TRUE(init);
      EXPECT_THAT(*init, HasSubstr(R"("type":"init")"));
    } else {
      EXPECT_EQ(client.status(), 403u);
    }
  }
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "stop"}).status, 0);

  // What the node said, with its standard streams on the null device, is in its log.
  const std::filesystem::path log = machine_.home() / ".tarnix" / "node.log";
  // The node's output goes to node.log, which is readable by the owner only (0600). The log must
  // never hold the access token whole.
  ASSERT_TRUE(std::filesystem::exists(log));
  const std::string said = testing::ReadText(log);
  EXPECT_THAT(said, HasSubstr("Welcome interface starting on port 4222\n"));
  EXPECT_THAT(said, HasSubstr("Background services started successfully\n"));
  EXPECT_THAT(said, HasSubstr("✅ Heartbeat sent successfully at "));
  EXPECT_THAT(said, HasSubstr("Heartbeat service interrupted\n"));
  EXPECT_THAT(said, HasSubstr("Welcome interface stopped\n"));
  EXPECT_THAT(said, Not(HasSubstr("abcdefghijklmnop"))) << "no token whole";
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A registered node whose tunnel configuration comes from the fake Device API and whose
// cloudflared is the long-running fake.
class NodeWithTunnel : public BackgroundNode {
 protected:
  // PATH puts the fakes first, so the long-running fake is found as cloudflared. The fetched
  // configuration names tunnel tid-7, with one hostname rule followed by a catch-all 404. The
  // configuration on disk has no tunnel fields yet.
  NodeWithTunnel() {
    machine_.Set("FAKE_TOOLS_DIR", fakes_.dir().string());
    machine_.Set("PATH", fakes_.bin().string() + ":/usr/bin:/bin");
    fakes_.Daemon("cloudflared");
    api_.Respond("GET", "/api/tunnel/config",
                 FakeResponse{.body = R"({"success":true,"data":{"tunnelId":"tid-7",)"
                                      R"("tunnelSecret":"c2VjcmV0","accountTag":"acct",)"
                                      R"("cloudflaredConfig":{"tunnel":"tid-7","ingress":[)"
                                      R"({"hostname":"box.tunnel.test","service":)"
                                      R"("http://localhost:4222"},)"
                                      R"({"service":"http_status:404"}]}}})"});
    Configure(kRegistered);
  }

  std::filesystem::path TunnelDir() const { return machine_.home() / ".cloudflared"; }
  // Where the tunnel process's output is appended.
  std::filesystem::path TunnelLog() const {
    return machine_.home() / ".tarnix" / "logs" / "tunnel.log";
  }
  // Empty when the log does not exist yet, so callers can search it before the node writes
  // anything.
  std::string HeartbeatLog() const {
    const auto path = machine_.home() / ".tarnix" / "heartbeat.log";
    return std::filesystem::exists(path) ? testing::ReadText(path) : std::string();
  }
  // Counts configuration fetches; a test uses it to tell a restart after a crash (new fetch) from
  // a restart after an edit (no fetch).
  size_t Fetches() const { return api_.Requests("GET", "/api/tunnel/config").size(); }
  // The pids of every fake tunnel process started, in start order: tests take index 0 as the first
  // and back() as the newest.
  std::vector<int> Tunnels() const { return fakes_.Pids("cloudflared"); }
  // The node's loop sends its first heartbeat only after its tunnel set-up, startup check
  // included, is over: from then on the tunnel counts as started.
  bool FirstHeartbeatSent() const {
    return !api_.Requests("POST", "/api/heartbeat/submit").empty();
  }
  // Waits until `count` tunnel processes have been started and the newest one runs.
  bool TunnelRuns(size_t count) const {
    // The count must match exactly, so waiting for 2 fails if a third process has started
    // meanwhile.
    return Eventually([&] {
      const auto pids = Tunnels();
      return pids.size() == count && platform::ProcessRunning(pids.back());
    });
  }

  // Has a longer timeout (20 s) than Get; edits and reloads answer only after the tunnel has been
  // restarted.
  http::Response Post(const std::string& path, const std::string& body) {
    auto response = http::Send({.method = "POST",
                                .url = "http://127.0.0.1:" + std::to_string(kPort) + path,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body,
                                .timeout = 20s});
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  // The node's own process, as the launcher starts it but as this test's child, so that the test
  // can signal it and read its exit status.
  platform::ChildProcess SpawnNode() {
    // The node runs in background mode as this test's child, so the test can signal it and read
    // its exit code. A failed spawn is recorded with EXPECT, because this helper returns a value
    // and cannot use ASSERT.
    platform::SpawnOptions options{
        .argv = {TarnixBinary().string(), "device", "heartbeat", "start"},
        .environment = machine_.Environment(),
        .extra_environment = {"TARNIX_BACKGROUND_MODE=true"},
        .working_directory = machine_.WorkDir()};
    auto node = platform::ChildProcess::Spawn(options);
    EXPECT_TRUE(node) << node.error().message();
    return std::move(*node);
  }

  testing::ToolFakes fakes_;
};

TEST_F(NodeWithTunnel, KeepsItsTunnelRunningThroughACrashAndEndsItOnStop) {
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "start"}).status, 0);
  ASSERT_TRUE(TunnelRuns(1)) << "the node did not start its tunnel";
  ASSERT_TRUE(Eventually([&] { return FirstHeartbeatSent(); }));
  // Starting the tunnel takes exactly one configuration fetch.
  EXPECT_EQ(Fetches(), 1u);

  const std::filesystem::path config = TunnelDir() / "config.yml";
  const std::filesystem::path credentials = TunnelDir() / "tid-7.json";
  // config.yml lists the tunnel ID, the absolute path of the credentials file, then the ingress
  // rules in the order they were fetched.
  EXPECT_EQ(testing::ReadText(config),
            "tunnel: tid-7\ncredentials-file: " + credentials.string() +
                "\n\ningress:\n  - hostname: box.tunnel.test\n    service: http://localhost:4222\n"
                "  - service: http_status:404\n");
  // The credentials file is built from accountTag, tunnelId and tunnelSecret, and only its owner
  // may read and write it (0600).
  EXPECT_EQ(testing::ReadText(credentials),
            "{\n  \"AccountTag\": \"acct\",\n  \"TunnelID\": \"tid-7\",\n  \"TunnelSecret\": "
            "\"c2VjcmV0\"\n}");
  EXPECT_EQ(std::filesystem::status(credentials).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const int first = Tunnels()[0];
  // One start, with the generated config passed explicitly: tunnel --config <path> run.
  EXPECT_THAT(fakes_.Calls("cloudflared"), ::testing::ElementsAre(std::vector<std::string>{
                                               "tunnel", "--config", config.string(), "run"}));
  // The node adds its own tunnel variables to the child's environment and passes its own
  // environment through as well; FAKE_TOOLS_DIR shows that.
  const std::string environment = fakes_.EnvironmentOf("cloudflared", first);
  EXPECT_THAT(environment, HasSubstr("TUNNEL_ORIGIN_CERT_COMMAND=true\n"));
  EXPECT_THAT(environment, HasSubstr("TUNNEL_TRANSPORT_PROTOCOL=auto\n"));
  EXPECT_THAT(environment, HasSubstr("FAKE_TOOLS_DIR=" + fakes_.dir().string() + "\n"))
      << "the node's own environment is passed on";
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(TunnelLog()) &&
           testing::ReadText(TunnelLog())
                   .find("cloudflared (fake) running as " + std::to_string(first)) !=
               std::string::npos;
  })) << "the tunnel's output goes to tunnel.log";

  // A crash: the node checks at once instead of waiting for its next regular check, fetches a
  // fresh configuration and starts a new process.
  ASSERT_TRUE(platform::SignalProcess(first, platform::ProcessSignal::kKill));
  // After a kill the node starts a second process and fetches the configuration again; the killed
  // one must be reaped, not left a zombie.
  ASSERT_TRUE(TunnelRuns(2)) << "no new tunnel after the crash";
  EXPECT_EQ(Fetches(), 2u) << "a restart fetches the configuration again";
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(first); }))
      << "the crashed process was not reaped";
  const std::string restarted = "✅ Tunnel restarted successfully with fresh credentials";
  ASSERT_TRUE(Eventually([&] { return HeartbeatLog().find(restarted) != std::string::npos; }))
      << HeartbeatLog();
  // The log must show, in this order: the exit, then its detection, then the restart.
  const std::string log = HeartbeatLog();
  const size_t exited = log.find("⚠️  Cloudflared process exited with error: ");
  const size_t detected =
      log.find("⚠️  Tunnel process detected as not running, attempting restart...");
  ASSERT_NE(exited, std::string::npos) << log;
  ASSERT_NE(detected, std::string::npos) << log;
  EXPECT_LT(exited, detected);
  EXPECT_LT(detected, log.find(restarted));
  const int second = Tunnels()[1];
  // Both runs' lines appear in tunnel.log, so the node opens it for appending.
  EXPECT_THAT(testing::ReadText(TunnelLog()),
              HasSubstr("cloudflared (fake) running as " + std::to_string(first) +
                        "\ncloudflared (fake) running as " + std::to_string(second) + "\n"))
      << "tunnel.log is appended across runs";

  // Stop must end the tunnel too, without another tunnel starting on the way out.
  Outcome stopped = machine_.Run({"device", "heartbeat", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(second); }))
      << "the tunnel outlived the node";
  EXPECT_EQ(Tunnels().size(), 2u) << "nothing started another tunnel on the way out";
}

TEST_F(NodeWithTunnel, IngressEditsOverHttpSurviveARestartOfTheTunnel) {
  platform::ChildProcess node = SpawnNode();
  ASSERT_TRUE(TunnelRuns(1)) << "the node did not start its tunnel";
  ASSERT_TRUE(Eventually([&] { return FirstHeartbeatSent(); }));
  const std::filesystem::path config = TunnelDir() / "config.yml";

  // Right after the first start, the status reports pid 0 while running is true. After the reload
  // below it reports the actual pid.
  http::Response status = Get("/tunnel/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"config":")" + config.string() +
                             R"(","ingress":[{"hostname":"box.tunnel.test","service":)"
                             R"("http://localhost:4222"},{"service":"http_status:404"}],)"
                             R"("pid":0,"running":true})"
                             "\n");

  // The rule goes before the catch-all, and the held tunnel is restarted on the edited file
  // without a new fetch.
  http::Response added =
      Post("/tunnel/add-ingress", R"({"hostname":"app.example.com","port":3000})");
  // Adding a rule restarts the tunnel from the edited file, and the rule is also kept in
  // ingress.json.
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body,
            R"({"success":true,"message":"Ingress rule added for app.example.com","ingress":[)"
            R"({"hostname":"box.tunnel.test","service":"http://localhost:4222"},)"
            R"({"hostname":"app.example.com","service":"http://localhost:3000"},)"
            R"({"service":"http_status:404"}]})"
            "\n");
  const std::string added_rule =
      "  - hostname: app.example.com\n    service: http://localhost:3000\n"
      "  - service: http_status:404\n";
  EXPECT_THAT(testing::ReadText(config), HasSubstr(added_rule));
  auto kept = json::Parse(testing::ReadText(machine_.home() / ".tarnix" / "ingress.json"));
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->dump(), HasSubstr(R"("hostname":"app.example.com")"));
  EXPECT_THAT(kept->dump(), HasSubstr(R"("service":"http://localhost:3000")"));
  ASSERT_TRUE(TunnelRuns(2)) << "the edit did not reach the tunnel";
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(Tunnels()[0]); }))
      << "the edit left the earlier tunnel running";

  // A hostname already present is refused with 409, even with a different port.
  EXPECT_EQ(Post("/tunnel/add-ingress", R"({"hostname":"app.example.com","port":3001})").status,
            409);

  // A rule added and removed again is gone from the file and from what the node keeps.
  http::Response other = Post(
      "/tunnel/add-ingress", R"({"hostname":"old.example.com","service":"http://127.0.0.1:8080"})");
  EXPECT_EQ(other.status, 200) << other.body;
  ASSERT_TRUE(TunnelRuns(3));
  http::Response removed = Post("/tunnel/remove-ingress", R"({"hostname":"old.example.com"})");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_THAT(removed.body, HasSubstr(R"("message":"Ingress rule removed for old.example.com")"));
  ASSERT_TRUE(TunnelRuns(4));
  EXPECT_THAT(testing::ReadText(config), Not(HasSubstr("old.example.com")));
  const std::string kept_text = testing::ReadText(machine_.home() / ".tarnix" / "ingress.json");
  EXPECT_THAT(kept_text, Not(HasSubstr("old.example.com")));
  EXPECT_THAT(kept_text, HasSubstr("app.example.com"));

  http::Response reloaded = Post("/tunnel/reload", "{}");
  EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_EQ(reloaded.body, R"({"success":true,"message":"Cloudflared reloaded successfully"})"
                           "\n");
  ASSERT_TRUE(TunnelRuns(5));
  // Four restarts after edits and a reload, and still just one fetch: those restarts use the files
  // on disk.
  EXPECT_EQ(Fetches(), 1u) << "an edit or reload restarts from the files on disk";
  status = Get("/tunnel/status");
  EXPECT_THAT(status.body,
              HasSubstr(R"("pid":)" + std::to_string(Tunnels()[4]) + R"(,"running":true})"));

  // A crash: the fresh configuration from the Device API does not know the rule, and the node
  // adds it back from what it keeps; the removed one stays away.
  ASSERT_TRUE(platform::SignalProcess(Tunnels()[4], platform::ProcessSignal::kKill));
  // A crash does fetch again. The kept rule from ingress.json is merged into the fresh
  // configuration, and the removed rule stays out.
  ASSERT_TRUE(TunnelRuns(6)) << "no new tunnel after the crash";
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_THAT(testing::ReadText(config), HasSubstr(added_rule));
  EXPECT_THAT(testing::ReadText(config), Not(HasSubstr("old.example.com")));
  status = Get("/tunnel/status");
  EXPECT_THAT(status.body, HasSubstr(R"({"hostname":"app.example.com","service":)"
                                     R"("http://localhost:3000"},{"service":"http_status:404"}])"));
  EXPECT_THAT(status.body, HasSubstr(R"("running":true})"));

  // The node's terminate signal ends the tunnel with it.
  const int last = Tunnels()[5];
  // Terminating the node ends its sixth tunnel with it, and no seventh tunnel starts.
  ASSERT_TRUE(node.Signal(platform::ProcessSignal::kTerminate));
  auto ended = node.WaitFor(20s);
  ASSERT_TRUE(ended) << "the node did not end on the terminate signal";
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(last); }))
      << "the tunnel outlived the node";
  EXPECT_EQ(Tunnels().size(), 6u);
}

TEST_F(NodeWithTunnel, ATunnelEndingWithStatusZeroIsRestartedToo) {
  // The fake is set to end on its own with status 0. A clean exit still counts as unexpected: the
  // node fetches again and starts a second process.
  fakes_.ExitAfter("cloudflared", 3, 0);
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "start"}).status, 0);
  ASSERT_TRUE(TunnelRuns(1));
  ASSERT_TRUE(TunnelRuns(2)) << "no new tunnel after the first one ended";
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_TRUE(Eventually([&] {
    return HeartbeatLog().find("⚠️  Cloudflared process exited normally (unexpected)") !=
           std::string::npos;
  })) << HeartbeatLog();
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "stop"}).status, 0);
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(Tunnels().back()); }));
}

TEST_F(NodeWithTunnel, WithoutCloudflaredTheNodeRunsOnWithoutATunnel) {
  // PATH without the fakes' directory, so no cloudflared can be found.
  machine_.Set("PATH", "/usr/bin:/bin");
  ASSERT_EQ(machine_.Run({"device", "heartbeat", "start"}).status, 0);
  // The heartbeat must not wait on the failed tunnel set-up. The fetch still happens and
  // config.yml is still written, but no tunnel process is started.
  ASSERT_TRUE(Eventually([&] { return FirstHeartbeatSent(); }))
      << "a failed tunnel set-up held up the heartbeat";
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_TRUE(std::filesystem::exists(TunnelDir() / "config.yml"));
  EXPECT_TRUE(Tunnels().empty());
  EXPECT_TRUE(fakes_.Calls("cloudflared").empty());

  // The status reports pid 0 and running false. A reload fails with 500, but an add is still saved
  // to ingress.json for a later start.
  http::Response status = Get("/tunnel/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr(R"("pid":0,"running":false})"));
  http::Response reloaded = Post("/tunnel/reload", "{}");
  EXPECT_EQ(reloaded.status, 500);
  EXPECT_THAT(reloaded.body, HasSubstr("Failed to reload cloudflared: "));
  // An edit is still saved and kept for the tunnel's next start.
  http::Response added =
      Post("/tunnel/add-ingress", R"({"hostname":"app.example.com","port":3000})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_THAT(testing::ReadText(machine_.home() / ".tarnix" / "ingress.json"),
              HasSubstr("app.example.com"));

  // Stop behaves as usual when no tunnel has been started.
  Outcome stopped = machine_.Run({"device", "heartbeat", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Heartbeat service stopped\n");
}

}  // namespace
}  // namespace tarnix::e2e
