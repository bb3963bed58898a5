// Tests of WebSocket routes over real sockets: the origin rule, frames both ways, broadcast,
// dropping a client that stopped reading, cutting off one that vanished, the callback thread, and
// closing on shutdown.
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "tests/support/http_clients.h"

namespace tarnix::http {
namespace {

using std::chrono::milliseconds;
using testing::Gate;
using testing::kPatience;
using testing::RawConnection;
using testing::WebSocketClient;

// The server side as a status page uses it: every connection gets "init", then what the test
// broadcasts; messages from clients are recorded.
struct Hub {
  // Runs once per accepted connection, on a handler thread. "init" is queued before the socket
  // joins `clients_`, both under `mu_`, so no Broadcast can put a frame ahead of it. Send only
  // queues, so holding the lock here never waits on the network.
  WebSocketCallbacks Join(std::shared_ptr<WebSocket> socket) {
    std::lock_guard lock(mu_);
    socket->Send("init");
    clients_.push_back(socket);
    changed_.notify_all();
    return WebSocketCallbacks{
        .on_message =
            [this](std::string_view message) {
              // Callbacks come from the server's callback thread while tests read under the same
              // lock, so every change to the recorded state is made under `mu_` and wakes WaitFor.
              std::lock_guard lock(mu_);
              messages_.emplace_back(message);
              changed_.notify_all();
            },
        .on_close =
            [this, socket] {
              // The lambda holds its own copy of the shared pointer, which keeps the handle alive
              // until the callbacks are destroyed. `std::erase` finds it by pointer equality.
              std::lock_guard lock(mu_);
              std::erase(clients_, socket);
              ++closed_;
              changed_.notify_all();
            },
    };
  }

  // How many Sends were accepted.
  size_t Broadcast(std::string text) {
    // Allocated once, outside the lock, and shared by every client's queue.
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mu_);
    size_t accepted = 0;
    // A closed connection or one whose queue was full refuses the frame. With four clients and one
    // of them dropped, the result is 3.
    for (const auto& client : clients_) accepted += client->Send(shared) ? 1 : 0;
    return accepted;
  }

  bool WaitFor(std::function<bool()> condition) {
    std::unique_lock lock(mu_);
    // Returns the predicate's last value: false when `kPatience` passed without it holding. The
    // predicate runs with `mu_` held, which is what lets tests read the fields directly.
    return changed_.wait_for(lock, kPatience, condition);
  }
  size_t clients() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::shared_ptr<WebSocket> client(size_t index) {
    std::lock_guard lock(mu_);
    // `at` throws when fewer clients have joined, which fails the test instead of reading past the
    // end.
    return clients_.at(index);
  }

  // Tests read the fields below directly only inside WaitFor, which holds mu_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<WebSocket>> clients_;  // guarded by mu_
  std::vector<std::string> messages_;                // guarded by mu_
  int closed_ = 0;                                   // guarded by mu_
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Serves the hub on "/ws", besides the routes of `router`.
  void StartServer(ServerOptions options = {}, Router router = {}) {
    // Added to the caller's router, so tests that bring their own routes still get the hub on
    // "/ws".
    router.HandleWebSocket("/ws", [this](const ServerRequest&, std::shared_ptr<WebSocket> socket) {
      return hub_.Join(std::move(socket));
    });
    options.address = "127.0.0.1";
    // The server logs from its own threads, so lines are collected under `log_mu_`.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<Server>(std::move(router), options);
    // Inside a void helper, a failed assertion returns only from StartServer. The calling test
    // goes on with a server that did not start.
    ASSERT_TRUE(server_->Start().has_value());
    host_ = fmt::format("127.0.0.1:{}", server_->port());
  }

  std::unique_ptr<WebSocketClient> Connect(std::optional<std::string> origin = std::nullopt) {
    auto client = std::make_unique<WebSocketClient>(server_->port(), host_, origin);
    // EXPECT rather than ASSERT because the helper returns a value. Callers still get the client
    // to inspect.
    EXPECT_TRUE(client->open());
    return client;
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  Hub hub_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
  std::unique_ptr<Server> server_;
  std::string host_;
};

TEST_F(WebSocketTest, OriginRuleDecidesTheHandshake) {
  StartServer();
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    unsigned want_status;
  };
  const std::vector<Case> cases = {
      {host_, std::nullopt, 101},
      {host_, "http://" + host_, 101},
      {host_, "HTTP://" + host_, 101},
      {"node-1.tunnel.example", "https://node-1.tunnel.example", 101},
      {host_, "https://evil.example", 403},
      {host_, "http://127.0.0.1", 403},
      {host_, "null", 403},
      {"node-1.tunnel.example", "https://node-2.tunnel.example", 403},
  };
  for (const Case& c : cases) {
    WebSocketClient client(server_->port(), c.host, c.origin);
    EXPECT_EQ(client.status(), c.want_status) << c.origin.value_or("no origin");
    EXPECT_EQ(client.open(), c.want_status == 101) << c.origin.value_or("no origin");
  }
  std::vector<std::string> lines = log();
  ASSERT_FALSE(lines.empty());
  // The first refused case is evil.example. Its line coming first shows that the accepted
  // handshakes before it wrote no log line.
  EXPECT_EQ(lines.front(), fmt::format("WebSocket upgrade error: origin https://evil.example not "
                                       "allowed for host {}",
                                       host_));
}

TEST_F(WebSocketTest, RequestsThatAreNoUpgradeAreRefused) {
  StartServer();
  auto plain = Send(Request{.url = "http://" + host_ + "/ws", .timeout = kPatience});
  ASSERT_TRUE(plain.has_value());
  // A GET without the upgrade headers is refused with the plain-text 400 and logged.
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, "Bad Request\n");
  EXPECT_EQ(plain->Header("Content-Type"), "text/plain; charset=utf-8");
  auto post =
      Send(Request{.method = "POST", .url = "http://" + host_ + "/ws", .timeout = kPatience});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
  std::vector<std::string> lines = log();
  // The POST's 405 writes nothing to the log, so only the GET's line is there.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WebSocket upgrade error: GET /ws is not a WebSocket handshake");
}

TEST_F(WebSocketTest, InvalidHandshakesGetThePlainTextAnswer) {
  StartServer();
  const Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  struct Case {
    std::string what;
    Headers extra;
    std::string want_log;
  };
  const Case cases[] = {
      {"no key", {{"Sec-WebSocket-Version", "13"}}, "has no valid Sec-WebSocket-Key"},
      {"short key",
       {{"Sec-WebSocket-Key", "c2hvcnQ="}, {"Sec-WebSocket-Version", "13"}},
       "has no valid Sec-WebSocket-Key"},
      {"old version",
       {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "8"}},
       "asks for a WebSocket version other than 13"},
      {"no version",
       {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       "asks for a WebSocket version other than 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers = upgrade;
    // Each case starts from valid Connection and Upgrade headers, so only the listed extras make
    // it invalid.
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    auto answer =
        Send(Request{.url = "http://" + host_ + "/ws", .headers = headers, .timeout = kPatience});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "Bad Request\n");
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
    // The refusal names the one version the server speaks, even when the client asked for none.
    EXPECT_EQ(answer->Header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(log().back(), "WebSocket upgrade error: GET /ws " + c.want_log);
  }
  // An accepted handshake does not name the library or its version.
  auto client = Connect();
  EXPECT_EQ(client->ResponseHeader("Server"), "tarnix");
}

TEST_F(WebSocketTest, FramesFlowBothWaysInOrder) {
  StartServer();
  auto client = Connect("http://" + host_);
  EXPECT_EQ(client->Read(), "init");
  // The client can read "init" before Join has added the socket to `clients_`. Without this wait,
  // a broadcast could miss the client.
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == 1; }));
  for (int i = 0; i < 20; ++i) hub_.Broadcast(fmt::format("update {}", i));
  // Twenty frames are queued back to back, so this also checks that the single writer keeps their
  // order.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client->Read(), fmt::format("update {}", i));

  ASSERT_TRUE(client->Write("hello"));
  ASSERT_TRUE(client->Write("again"));
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.messages_.size() == 2; }));
  EXPECT_EQ(hub_.messages(), (std::vector<std::string>{"hello", "again"}));
  EXPECT_TRUE(client->GotText());

  client->CloseNormally();
  // on_close removes the handle from the hub, which the next line checks.
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.closed_ == 1; }));
  EXPECT_EQ(hub_.clients(), 0u);
}

TEST_F(WebSocketTest, BroadcastReachesEveryClient) {
  StartServer();
  const size_t kClients = 50;
  std::vector<std::unique_ptr<WebSocketClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    EXPECT_EQ(clients.back()->Read(), "init");
  }
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == kClients; }));
  // All 50 Sends are accepted because each client's queue holds at most one frame here.
  EXPECT_EQ(hub_.Broadcast("status"), kClients);
  for (auto& client : clients) EXPECT_EQ(client->Read(), "status");
}

TEST_F(WebSocketTest, ClientThatStopsReadingIsDroppedWithoutDelayingOthers) {
  ServerOptions options;
  // With a limit of 4, the fifth frame queued behind a stalled write drops the connection: Send
  // checks the size before pushing.
  options.websocket_queue_limit = 4;
  StartServer(options);
  auto slow = Connect();
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == 1; }));
  auto fast = Connect();
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == 2; }));
  EXPECT_EQ(fast->Read(), "init");
  std::shared_ptr<WebSocket> slow_socket = hub_.client(0);
  std::shared_ptr<WebSocket> fast_socket = hub_.client(1);

  // Large frames fill the socket buffers of the client that never reads, then its queue.
  auto frame = std::make_shared<const std::string>(1 << 20, 'x');
  int sent = 0;
  // The 1000 bound stops the loop if the drop never happens, so the test fails instead of running
  // on.
  while (slow_socket->Send(frame) && sent < 1000) {
    ++sent;
    // The fast client keeps up and keeps receiving meanwhile.
    ASSERT_TRUE(fast_socket->Send(frame));
    // Reading each frame before sending the next keeps the fast client's queue short, so it never
    // reaches the limit.
    ASSERT_EQ(fast->Read(), *frame);
  }
  EXPECT_LT(sent, 1000) << "the slow client was never dropped";
  // A drop closes the handle at once, before the network side has finished cutting the connection.
  EXPECT_FALSE(slow_socket->IsOpen());
  EXPECT_FALSE(slow_socket->Send("more"));
  // A drop still ends in on_close, even without a closing handshake.
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.closed_ == 1; }));
  EXPECT_TRUE(fast_socket->Send("still here"));
  EXPECT_EQ(fast->Read(), "still here");
}

TEST_F(WebSocketTest, CloseSendsQueuedFramesFirst) {
  StartServer();
  auto client = Connect();
  EXPECT_EQ(client->Read(), "init");
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == 1; }));
  std::shared_ptr<WebSocket> socket = hub_.client(0);
  EXPECT_TRUE(socket->Send("last"));
  socket->Close();
  // Close marks the handle closed at once, so later Sends fail while the frames queued before it
  // still go out.
  EXPECT_FALSE(socket->IsOpen());
  EXPECT_FALSE(socket->Send("too late"));
  EXPECT_EQ(client->Read(), "last");
  // After "last" comes the server's closing handshake instead of another frame, so Read returns
  // nullopt.
  EXPECT_EQ(client->Read(), std::nullopt);
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_EQ(client->CloseCode(), 1000);  // normal
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.closed_ == 1; }));
}

// A handshake that a raw connection sends; after it, the peer never answers anything.
std::string RawHandshake(const std::string& host) {
  // A well-formed version 13 handshake with a fixed key, written by hand so that nothing answers
  // the server's pings afterwards.
  return "GET /ws HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

TEST_F(WebSocketTest, PeerThatVanishedIsCutOffAndFreesItsConnection) {
  ServerOptions options;
  options.websocket_idle_timeout = milliseconds(200);
  // A single connection slot makes the end of the test show that the vanished peer's slot was
  // released.
  options.max_connections = 1;
  StartServer(options);
  std::shared_ptr<WebSocket> socket;
  {
    RawConnection dead(server_->port());
    ASSERT_TRUE(dead.Send(RawHandshake(host_)));
    EXPECT_TRUE(dead.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == 1; }));
    socket = hub_.client(0);
    // Taking what arrives is not answering it: the pings stay unanswered.
    std::string received = dead.ReadUntilClosed();
    EXPECT_TRUE(dead.closed());
    // A ping frame (0x89) followed the "init" frame.
    EXPECT_NE(received.find('\x89'), std::string::npos);
    ASSERT_TRUE(hub_.WaitFor([&] { return hub_.closed_ == 1; }));
  }
  EXPECT_FALSE(socket->IsOpen());
  // Its place among the connections came free: with a limit of one, a new client gets in.
  std::unique_ptr<WebSocketClient> next;
  auto until = std::chrono::steady_clock::now() + kPatience;
  // The slot may come free only some time after on_close, so refused attempts are retried until
  // `kPatience` runs out.
  do {
    next = std::make_unique<WebSocketClient>(server_->port(), host_, std::nullopt);
  } while (!next->open() && std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(next->open());
  EXPECT_EQ(next->Read(), "init");
}

TEST_F(WebSocketTest, QuietClientThatAnswersPingsStaysConnected) {
  ServerOptions options;
  // Long enough for a loaded machine to answer a ping within half of it.
  options.websocket_idle_timeout = milliseconds(400);
  StartServer(options);
  auto client = Connect();
  EXPECT_EQ(client->Read(), "init");
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.clients_.size() == 1; }));
  // Several idle time-outs pass without a frame either way but the pings and their answers, which
  // the client's pending read gives.
  std::jthread later([&] {
    // 2000 ms is five idle time-outs of 400 ms. The client stays connected only because its
    // pending Read answers the pings.
    std::this_thread::sleep_for(milliseconds(2000));
    hub_.Broadcast("still here");
  });
  EXPECT_EQ(client->Read(), "still here");
  EXPECT_EQ(hub_.closed(), 0);
}

TEST_F(WebSocketTest, CallbacksRunWhileEveryHandlerThreadIsBusy) {
  Gate gate;
  Router router;
  router.Handle("GET", "/slow", [&](const ServerRequest& request) {
    // The stop token lets the server release the handler if the test fails before `gate.Open`.
    gate.Arrive(request.stop);
    return Response{.status = 200};
  });
  ServerOptions options;
  // The single handler thread stays held at the gate, so the WebSocket's callbacks can only run on
  // the callback thread.
  options.max_handler_threads = 1;
  StartServer(options, std::move(router));
  auto client = Connect();
  EXPECT_EQ(client->Read(), "init");
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived());

  ASSERT_TRUE(client->Write("hello"));
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.messages_.size() == 1; }));
  client->CloseNormally();
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.closed_ == 1; }));
  // Opening the gate lets the held request finish with 200, showing it was only waiting and never
  // lost.
  gate.Open();
  EXPECT_NE(slow.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
}

TEST_F(WebSocketTest, ClosedAsTryAgainLaterWhenNoHandlerThreadIsFree) {
  Gate gate;
  Router router;
  router.Handle("GET", "/slow", [&](const ServerRequest& request) {
    gate.Arrive(request.stop);
    return Response{.status = 200};
  });
  ServerOptions options;
  options.max_handler_threads = 1;
  // With the only thread busy and no queue, the WebSocket handler cannot be run at all.
  options.handler_queue_limit = 0;
  StartServer(options, std::move(router));
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived());

  // The handshake itself still succeeds (`open` is expected). The refusal comes afterwards as a
  // close frame.
  auto client = Connect();
  EXPECT_EQ(client->Read(), std::nullopt);
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_EQ(client->CloseCode(), 1013);  // try again later
  gate.Open();
  // The handler has left the gate once its answer is out.
  EXPECT_NE(slow.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  // Join never ran, so the hub gained no client.
  EXPECT_EQ(hub_.clients(), 0u);
}

TEST_F(WebSocketTest, ShutdownClosesConnectionsAsGoingAway) {
  ServerOptions options;
  // 300 ms is six times this time-out, long enough to show that it no longer applies once the
  // upgrade is done.
  options.header_read_timeout = milliseconds(50);
  StartServer(options);
  auto client = Connect();
  EXPECT_EQ(client->Read(), "init");
  // Well past the header time-out, which does not apply to an open WebSocket.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(hub_.Broadcast("alive"), 1u);
  EXPECT_EQ(client->Read(), "alive");

  std::shared_ptr<WebSocket> socket = hub_.client(0);
  // Shutdown waits for connections to end, so it runs on another thread while this one reads the
  // close frame.
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(kPatience); });
  EXPECT_EQ(client->Read(), std::nullopt);
  EXPECT_EQ(client->CloseCode(), 1001);  // going away
  auto result = stopped.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  // on_close runs after the connection ended; Shutdown does not wait for it.
  ASSERT_TRUE(hub_.WaitFor([&] { return hub_.closed_ == 1; }));
  EXPECT_FALSE(socket->Send("after shutdown"));
  server_.reset();
  // The handle outlives the server and refuses frames without touching the freed network side.
  EXPECT_FALSE(socket->Send("after the server is gone"));
}

}  // namespace
}  // namespace tarnix::http
