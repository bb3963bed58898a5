// The welcome server against real sockets: routes and answers, the host and origin checks, the
// status the node gives and pushes, the WebSocket's init and updates with a client that stopped
// reading, start and stop, and a configuration file changed by another process.
#include "web/welcome_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "common/json.h"
#include "common/time.h"
#include "common/utf8.h"
#include "config/follower.h"
#include "http/client.h"
#include "platform/network_interfaces.h"
#include "platform/tcp_connect.h"
#include "tests/support/http_clients.h"
#include "tests/support/temp_home.h"

namespace tarnix::web {
namespace {

using http::testing::Eventually;
using http::testing::RawConnection;
using http::testing::WebSocketClient;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(NodeInfoJson, KeysInOrderAndHtmlEscaped) {
  NodeInfo info{.device_id = "d",
                .node_name = "<b>&",
                .network = "n",
                .status = "s",
                .tunnel_url = "Not configured",
                .tunnel_id = "t",
                .uptime = "1m",
                .last_heartbeat = "Never",
                .start_time = std::chrono::system_clock::from_time_t(1'700'000'000)};
  std::string text = StatusMessage(info, "init");
  EXPECT_THAT(text, StartsWith(R"({"data":{"deviceId":"d","nodeName":"\u003cb\u003e\u0026",)"
                               R"("network":"n","status":"s","tunnelUrl":"Not configured",)"
                               R"("tunnelId":"t","uptime":"1m","lastHeartbeat":"Never",)"
                               R"("startTime":")"));
  // The closing quote here ends the startTime value and the brace ends "data", so this shows that
  // "type" comes last and that nothing follows "startTime" inside the record.
  EXPECT_THAT(text, ::testing::EndsWith(R"("},"type":"init"})"));
}

// Builds records that differ only in "uptime", so a test can tell which update a frame carries and
// check that they arrive in order. start_time is left at its default.
NodeInfo Numbered(int n) {
  return NodeInfo{.device_id = "d",
                  .node_name = "n",
                  .network = "net",
                  .status = "🔴 Offline",
                  .tunnel_url = "",
                  .tunnel_id = "",
                  .uptime = std::to_string(n),
                  .last_heartbeat = "Active"};
}

// A registered machine's configuration in a temporary home, and a server on a free loopback
// port whose log the test reads.
class WelcomeServerTest : public ::testing::Test {
 protected:
  // home_ is declared before shared_, so the temporary home exists before Save writes
  // "config.json" into it. The device id's last eight characters, "89abcdef", become the default
  // node name "Node-89abcdef" that later tests look for.
  WelcomeServerTest() {
    config::Config config;
    config.selected_network = "mainnet";
    config.networks = config::DefaultNetworks();
    config.device_id = "0123456789abcdef";
    config.heartbeat_enabled = true;
    config.node_start_time = 1'700'000'000;
    EXPECT_TRUE(config.Save());
    shared_ = std::make_shared<config::SharedConfig>(config);
  }

  // What the node would show, from the record: enough to tell which record a page came from.
  NodeInfo Status() {
    // Counted so a test can tell a freshly encoded "/api/status" answer from one served out of the
    // server's cache.
    ++status_calls_;
    const config::Config config = shared_->Get();
    // With a user profile the name is "<name>'s Node"; without one it is "Node-" plus the device
    // id's last eight characters, which gives "Node-89abcdef" for "0123456789abcdef".
    const std::string name = config.user
                                 ? config.user->name + "'s Node"
                                 : "Node-" + std::string(LastCharacters(config.device_id, 8));
    // The tunnel fields come from the shared record, so a change to the record, whether from
    // Update or a followed file, shows in the next status.
    return NodeInfo{.device_id = config.device_id,
                    .node_name = name,
                    .network = "Lisk Mainnet",
                    .status = "🟢 Online",
                    .tunnel_url = config.tunnel_public_url,
                    .tunnel_id = config.tunnel_id,
                    .uptime = "1m",
                    .last_heartbeat = "Never",
                    .start_time = std::chrono::system_clock::from_time_t(1'700'000'000)};
  }
  WelcomeServer::StatusFunction StatusFunction() {
    return [this] { return Status(); };
  }

  // Port 0 lets the system pick a free port, which tests read back through port(). With
  // allow_own_addresses off, only loopback names, the tunnel's host and hosts under "tunnel.test"
  // pass the host check. The log closure takes log_mutex_ because the server logs from its own
  // threads while the test reads Log().
  WelcomeServerOptions Options() {
    WelcomeServerOptions options;
    options.port = 0;
    options.address = "127.0.0.1";
    options.allow_own_addresses = false;
    options.tunnel_domains = {"tunnel.test"};
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    };
    return options;
  }

  // Uses EXPECT rather than ASSERT because an ASSERT cannot appear in a function that returns a
  // value. On a failed Start the stopped server is still returned.
  std::unique_ptr<WelcomeServer> Started(WelcomeServerOptions options) {
    auto server = std::make_unique<WelcomeServer>(shared_, StatusFunction(), std::move(options));
    EXPECT_TRUE(server->Start());
    return server;
  }
  std::unique_ptr<WelcomeServer> Started() { return Started(Options()); }

  http::Response Get(const WelcomeServer& server, const std::string& path,
                     const std::string& host = "localhost", const std::string& method = "GET") {
    http::Request request{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(server.port()) + path,
                          .headers = {{"Host", host}},
                          .timeout = 10s};
    auto response = http::Send(request);
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(http::Response{});
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // logging.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  testing::TempHome home_;
  std::shared_ptr<config::SharedConfig> shared_;
  std::atomic<int> status_calls_{0};
  std::mutex log_mutex_;
  std::vector<std::string> log_;  // guarded by log_mutex_
};

// Checks each welcome route's status, body start and content type. Paths under "/assets/" that
// match nothing get the same plain 404 as unknown paths. A known path with the wrong method gets
// 405, whose body is empty and whose content type is not checked.
TEST_F(WelcomeServerTest, RoutesAnswer) {
  auto server = Started();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body_start;
    std::string content_type;
  };
  const Case cases[] = {
      {"GET", "/", 200, "<!DOCTYPE html>", "text/html"},
      {"GET", "/api/status", 200, R"({"deviceId":"0123456789abcdef","nodeName":"Node-89abcdef",)",
       "application/json"},
      {"GET", "/assets/x", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/assets/css/site.css", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"GET", "/elsewhere", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"POST", "/api/status", 405, "", ""},
      {"POST", "/", 405, "", ""},
  };
  for (const Case& c : cases) {
    http::Response response = Get(*server, c.path, "localhost", c.method);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(response.body, StartsWith(c.body_start)) << c.method << " " << c.path;
    if (!c.content_type.empty()) {
      EXPECT_EQ(response.Header("Content-Type").value_or(""), c.content_type) << c.path;
    }
  }
}

// The page, the WebSocket and "/api/status" show what the node says; "/api/status" answers a
// burst from one encoding, and anew once the node pushed an update or the record changed.
TEST_F(WelcomeServerTest, StatusComesFromTheNodeAndIsEncodedAfreshAfterAPush) {
  auto server = Started();
  http::Response response = Get(*server, "/api/status");
  // The JSON body ends with a newline after the closing brace.
  ASSERT_TRUE(response.body.ends_with("}\n"));
  auto status = json::Parse(response.body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["network"], "Lisk Mainnet");
  // The "startTime" in the answer equals Rfc3339 of the record's start_time, so the server and
  // common/time format the local-zone time the same way.
  EXPECT_EQ((*status)["startTime"], Rfc3339(std::chrono::system_clock::from_time_t(1'700'000'000)));

  // Once the status was pushed, the next answer is built afresh, whatever the clock says.
  const int before = status_calls_;
  // Update advances the pushed-update count that the status cache compares. The next answer
  // therefore calls Status exactly once, even when the clock is still within the same second.
  server->Update(Numbered(7));
  (void)Get(*server, "/api/status");
  EXPECT_EQ(status_calls_, before + 1);
  // Changing the record moves its version, which also invalidates the cached body, so "tun-2"
  // shows in the very next answer.
  ASSERT_TRUE(shared_->Update([](config::Config& config) { config.tunnel_id = "tun-2"; }));
  EXPECT_THAT(Get(*server, "/api/status").body, HasSubstr(R"("tunnelId":"tun-2")"));
}

TEST_F(WelcomeServerTest, StatusEscapesHtmlSignificantCharacters) {
  shared_->Update(
      [](config::Config& config) { config.user = config::UserProfile{.name = "<b>&"}; });
  auto server = Started();
  EXPECT_THAT(Get(*server, "/api/status").body,
              HasSubstr(R"("nodeName":"\u003cb\u003e\u0026's Node")"));
}

TEST_F(WelcomeServerTest, OnlyTheNodesOwnHostsAreServed) {
  shared_->Update(
      [](config::Config& config) { config.tunnel_public_url = "https://Box-1.Tunnel.Example/"; });
  WelcomeServerOptions options = Options();
  options.tunnel_domains = {"tunnel.test"};
  auto server = Started(options);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"localhost", 200},     {"localhost:4222", 200},       {"127.0.0.1", 200},
      {"[::1]:4222", 200},    {"box-1.tunnel.example", 200},  // the tunnel's public host
      {"a.tunnel.test", 200},                                 // under the tunnel domain
      {"tunnel.test", 403},   {"other.tunnel.example", 403}, {"evil.example", 403},
      {"10.9.8.7", 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(*server, "/api/status", c.host).status, c.status) << c.host;
  }
  // The WebSocket passes the same check.
  WebSocketClient rebound(server->port(), "evil.example", std::nullopt);
  EXPECT_FALSE(rebound.open());
  EXPECT_EQ(rebound.status(), 403u);
}

// Status and the host check both read the shared record, which the follow hook refreshes from
// "config.json" before each read. At first the new host is refused because the record has no such
// tunnel.
TEST_F(WelcomeServerTest, FollowsTheConfigurationFileOtherProcessesSave) {
  auto follower = std::make_shared<config::ConfigFollower>(shared_);
  WelcomeServerOptions options = Options();
  options.follow = [follower] { follower->Refresh(); };
  auto server = Started(options);
  EXPECT_EQ(Get(*server, "/api/status", "new-box.tunnel.example").status, 403);
  // Another command allocates a tunnel and saves the file on its own.
  auto other = config::LoadConfig(console::SilentConsole());
  ASSERT_TRUE(other);
  other->tunnel_public_url = "https://new-box.tunnel.example";
  other->tunnel_id = "tun-9";
  ASSERT_TRUE(other->Save());

  // A single request sees the followed record twice: the host check allows the new host, and the
  // status carries the new tunnel URL and id.
  http::Response response = Get(*server, "/api/status", "new-box.tunnel.example");
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr(R"("tunnelUrl":"https://new-box.tunnel.example")"));
  EXPECT_THAT(response.body, HasSubstr(R"("tunnelId":"tun-9")"));
  EXPECT_EQ(shared_->Get().tunnel_id, "tun-9") << "the shared record follows the file";
}

// With no Origin header the upgrade is accepted, and so it is with an origin matching the Host,
// port included. A different host, or the same address on another port, gets 403.
TEST_F(WelcomeServerTest, WebSocketOriginRules) {
  auto server = Started();
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::optional<std::string> origin;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://" + host, true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    WebSocketClient client(server->port(), host, c.origin);
    EXPECT_EQ(client.open(), c.accepted) << c.origin.value_or("(none)");
    if (!c.accepted) {
      EXPECT_EQ(client.status(), 403u);
    }
  }
}

TEST_F(WelcomeServerTest, InitFirstThenEveryUpdateInOrder) {
  auto server = Started();
  WebSocketClient client(server->port(), "localhost", std::nullopt);
  ASSERT_TRUE(client.open());
  // The "init" message arrives first and is built from Status, so it carries the record's node
  // name.
  auto init = client.Read();
  ASSERT_TRUE(init);
  EXPECT_THAT(*init, HasSubstr(R"("nodeName":"Node-89abcdef")"));
  EXPECT_THAT(*init, ::testing::EndsWith(R"("type":"init"})"));
  // All twenty updates are queued before anything is read; the client must still get them in
  // order, each with its own uptime.
  for (int i = 0; i < 20; ++i) server->Update(Numbered(i));
  for (int i = 0; i < 20; ++i) {
    auto frame = client.Read();
    ASSERT_TRUE(frame) << i;
    EXPECT_THAT(*frame, HasSubstr(R"("uptime":")" + std::to_string(i) + "\""));
    EXPECT_THAT(*frame, ::testing::EndsWith(R"("type":"update"})"));
  }
}

TEST_F(WelcomeServerTest, AClientThatStopsReadingDelaysNoOther) {
  WelcomeServerOptions options = Options();
  // A queue limit of 4 lets the stalled client overflow its queue quickly.
  options.server.websocket_queue_limit = 4;
  auto server = Started(options);
  WebSocketClient stalled(server->port(), "localhost", std::nullopt);
  WebSocketClient reader(server->port(), "localhost", std::nullopt);
  ASSERT_TRUE(stalled.open());
  ASSERT_TRUE(reader.open());
  ASSERT_TRUE(reader.Read());
  // Large updates fill the stalled client's socket buffers and then its queue; Update never
  // waits for it.
  NodeInfo big = Numbered(0);
  // Each message carries about 262,144 bytes, so 200 updates come to roughly 52 MB. That is far
  // more than the socket buffers hold, so the stalled client's queue must fill.
  big.network = std::string(256 * 1024, 'x');
  const int kUpdates = 200;
  int received = 0;
  std::string last;
  for (int i = 0; i < kUpdates; ++i) {
    big.uptime = std::to_string(i);
    server->Update(big);
    // The reader takes each frame before the next Update, so its own queue never builds up. Losing
    // any frame would mean the stalled client held it back.
    auto frame = reader.Read();
    ASSERT_TRUE(frame) << "the reading client lost update " << i;
    ++received;
    last = *frame;
  }
  EXPECT_EQ(received, kUpdates);
  EXPECT_THAT(last, HasSubstr(R"("uptime":")" + std::to_string(kUpdates - 1) + "\""));
  // The stalled client was dropped, not waited for.
  std::optional<std::string> frame;
  int stalled_frames = 0;
  while ((frame = stalled.Read(2s))) ++stalled_frames;
  EXPECT_LT(stalled_frames, kUpdates);
}

TEST_F(WelcomeServerTest, StartStopAndRestart) {
  WelcomeServer never_started(shared_, StatusFunction(), Options());
  // Stop on a server that never started succeeds and changes nothing.
  EXPECT_TRUE(never_started.Stop()) << "stopping a server that never ran is fine";
  EXPECT_FALSE(never_started.Running());
  never_started.Update(Numbered(1));  // nothing to send to, nothing happens

  auto server = Started();
  const int port = server->port();
  // The second Start fails with the stated message and leaves the bound port as it was.
  auto again = server->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server is already running");
  EXPECT_EQ(server->port(), port) << "the second Start changed nothing";

  WebSocketClient client(port, "localhost", std::nullopt);
  // Reading the "init" message first makes sure the connection is fully open before Stop.
  ASSERT_TRUE(client.Read());
  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(server->Running());
  EXPECT_FALSE(client.Read()) << "Stop closes the WebSocket clients";
  server->Update(Numbered(2));  // on a stopped server: nothing
  // A refused connection shows that Stop released the listening socket.
  RawConnection refused(port);
  EXPECT_FALSE(refused.connected()) << "the port is free after Stop";

  // Restart on a stopped server only starts it. With port 0 the new port may differ, which is why
  // Get reads port() again.
  ASSERT_TRUE(server->Restart());
  EXPECT_TRUE(server->Running());
  EXPECT_EQ(Get(*server, "/api/status").status, 200);
  EXPECT_THAT(Log(), ::testing::Contains(StartsWith("Welcome interface starting on port ")));
  EXPECT_THAT(Log(), ::testing::Contains("Welcome interface stopped"));
}

TEST_F(WelcomeServerTest, StartOnATakenPortFailsAndLogs) {
  auto first = Started();
  WelcomeServerOptions options = Options();
  options.port = first->port();
  WelcomeServer second(shared_, StatusFunction(), options);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("address already in use"));
  EXPECT_FALSE(second.Running());
  EXPECT_THAT(Log(), ::testing::Contains(StartsWith("Failed to start welcome server: ")));
}

// One of this machine's addresses that is not loopback; nullopt when it has none.
std::optional<std::string> OwnOutsideAddress() {
  auto interfaces = platform::ListNetworkInterfaces();
  if (!interfaces) return std::nullopt;
  for (const auto& interface : *interfaces) {
    for (const auto& address : interface.addresses) {
      if (address.family != platform::AddressFamily::kIPv4 || address.bytes.size() != 4 ||
          address.bytes[0] == 127) {
        continue;
      }
      return fmt::format("{}.{}.{}.{}", address.bytes[0], address.bytes[1], address.bytes[2],
                         address.bytes[3]);
    }
  }
  return std::nullopt;
}

// By default the node's server listens on loopback only: the tunnel reaches it there, and others
// on the local network cannot, on any route. Listening on every interface is the owner's choice,
// and then the machine's own addresses are allowed hosts. A bind error names no address.
TEST_F(WelcomeServerTest, LoopbackOnlyUnlessEveryInterfaceIsAsked) {
  {
    // With an empty address the server binds loopback, so it collides with the first server on
    // 127.0.0.1. The error names only the port, as in "listen tcp :<port>:".
    auto first = Started();
    WelcomeServerOptions options = Options();
    options.address = "";
    options.port = first->port();
    WelcomeServer second(shared_, StatusFunction(), options);
    auto started = second.Start();
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(),
                StartsWith(fmt::format("listen tcp :{}: address already in use", first->port())));
  }
  const std::optional<std::string> outside = OwnOutsideAddress();
  // Loopback requests succeed in both modes. Connecting from the machine's outside address
  // succeeds only when every interface is asked for.
  for (const bool every_interface : {false, true}) {
    SCOPED_TRACE(every_interface ? "every interface" : "loopback");
    WelcomeServerOptions options = Options();
    options.address = "";
    options.every_interface = every_interface;
    options.allow_own_addresses = true;
    auto server = Started(options);
    const int port = server->port();
    EXPECT_EQ(Get(*server, "/api/status").status, 200);
    if (!outside) continue;
    EXPECT_EQ(platform::TimeTcpConnect(*outside, std::to_string(port), 5s).has_value(),
              every_interface)
        << *outside;
    if (every_interface) {
      // No Host header is set here, so the request names the outside address. That address passes
      // only because allow_own_addresses is on and the server listens beyond loopback.
      auto response = http::Send(
          {.url = fmt::format("http://{}:{}/api/status", *outside, port), .timeout = 10s});
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200) << "the machine's own address is an allowed host";
    }
  }
  // The skip comes last so the loopback checks still run on a machine without an outside address.
  if (!outside) GTEST_SKIP() << "this machine has no address but loopback to try from";
}

// Both registrars are added before Start, so their routes take effect at this Start. The attempt
// to re-register GET "/api/status" does not replace the welcome handler, which still answers 200.
TEST_F(WelcomeServerTest, RegisteredRoutesFollowTheWelcomeRoutes) {
  WelcomeServer server(shared_, StatusFunction(), Options());
  server.RegisterRoutes([](http::Router& router) {
    router.Handle("POST", "/deploy", [](const http::ServerRequest&) {
      return http::JsonResponse(json::Json{{"from", "deploy"}});
    });
    // A later route set cannot take over a welcome route.
    router.Handle("GET", "/api/status",
                  [](const http::ServerRequest&) { return http::TextError(500, "taken over"); });
  });
  server.RegisterRoutes([](http::Router& router) {
    router.Handle("GET", "/tunnel/status", [](const http::ServerRequest&) {
      return http::JsonResponse(json::Json{{"from", "tunnel"}});
    });
  });
  ASSERT_TRUE(server.Start());
  EXPECT_THAT(Get(server, "/deploy", "localhost", "POST").body, HasSubstr("deploy"));
  EXPECT_THAT(Get(server, "/tunnel/status").body, HasSubstr("tunnel"));
  EXPECT_EQ(Get(server, "/api/status").status, 200);
}

}  // namespace
}  // namespace tarnix::web
