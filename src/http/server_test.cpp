// Tests of the server core over real sockets on 127.0.0.1: routing answers, streaming, limits,
// time-outs, malformed input, origin and host refusal and graceful shutdown.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/host_allow_list.h"
#include "platform/tcp_connect.h"
#include "tests/support/http_clients.h"

namespace tarnix::http {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::Gate;
using testing::kPatience;
using testing::RawConnection;

// Collects the diagnostic lines a server writes.
class LogCapture {
 public:
  // The returned sink captures this object, so each test declares the capture before the server it
  // is given to and it is destroyed after that server.
  LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, since server threads may still be appending.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

ServerOptions LocalOptions(LogCapture* log = nullptr) {
  ServerOptions options;
  options.address = "127.0.0.1";
  if (log != nullptr) options.log = log->sink();
  return options;
}

// EXPECT rather than ASSERT: a failed start is recorded and the unstarted server is still
// returned, so the caller's own checks then fail too.
std::unique_ptr<Server> StartServer(Router router, ServerOptions options) {
  auto server = std::make_unique<Server>(std::move(router), std::move(options));
  auto started = server->Start();
  EXPECT_TRUE(started.has_value()) << started.error().message();
  return server;
}

std::string Url(const Server& server, std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", server.port(), path);
}

// A failed send records a failure and yields an empty Response, so the caller's field checks fail
// rather than crash.
Response Get(const Server& server, std::string_view path, Headers headers = {}) {
  auto response = Send(Request{.method = "GET",
                               .url = Url(server, path),
                               .headers = std::move(headers),
                               .timeout = kPatience});
  EXPECT_TRUE(response.has_value()) << response.error().message();
  return response.value_or(Response{});
}

Response Post(const Server& server, std::string_view path, std::string body, Headers headers = {}) {
  auto response = Send(Request{.method = "POST",
                               .url = Url(server, path),
                               .headers = std::move(headers),
                               .body = std::move(body),
                               .timeout = kPatience});
  EXPECT_TRUE(response.has_value()) << response.error().message();
  return response.value_or(Response{});
}

// Four routes: plain text, an echo of the body, an inline JSON answer, and one that reads a path
// value and a query value.
Router EchoRouter() {
  Router router;
  router.Handle("GET", "/hello", [](const ServerRequest&) {
    return Response{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "hi"};
  });
  router.Handle("POST", "/echo", [](const ServerRequest& request) {
    return Response{.status = 200, .body = request.body};
  });
  router.Handle("GET", "/inline",
                [](const ServerRequest&) {
                  return JsonResponse(json::Json{{"a", 1}});
                },
                {.runs_inline = true});
  router.Handle("GET", "/deploy/{id}/status", [](const ServerRequest& request) {
    return JsonResponse(json::OrderedJson{{"id", request.PathValue("id")},
                                          {"stream", request.QueryValue("stream").value_or("")}});
  });
  return router;
}

TEST(ServerTest, AnswersRoutesAndTheRoutersOwnErrors) {
  auto server = StartServer(EchoRouter(), LocalOptions());
  Response hello = Get(*server, "/hello");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, "hi");
  EXPECT_EQ(hello.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(hello.Header("Date").has_value());

  // The escaped path "d%201" reaches the handler as "d 1"; JsonResponse ends its body with a
  // newline and OrderedJson keeps id before stream.
  Response json = Get(*server, "/deploy/d%201/status?stream=true");
  EXPECT_EQ(json.body, "{\"id\":\"d 1\",\"stream\":\"true\"}\n");
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(Get(*server, "/inline").body, "{\"a\":1}\n");

  // An unmatched path gets the router's own 404 text, with nosniff and a UTF-8 text type.
  Response missing = Get(*server, "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Header("X-Content-Type-Options"), "nosniff");

  // A known path with another method gets 405 with an empty body and an explicit zero length.
  Response wrong_method = Post(*server, "/hello", "");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body, "");
  EXPECT_EQ(wrong_method.Header("Content-Length"), "0");
}

TEST(ServerTest, KeepsConnectionsAliveAcrossRequests) {
  auto server = StartServer(EchoRouter(), LocalOptions());
  RawConnection connection(server->port());
  // All three requests are sent before any answer is read, so the server must answer pipelined
  // requests in order and keep the connection open.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connection.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::string received = connection.ReadUntilCount("HTTP/1.1 200 OK", 3);
  size_t answers = connection.Count("HTTP/1.1 200 OK");
  EXPECT_EQ(answers, 3u) << received;
  EXPECT_FALSE(connection.closed());
}

TEST(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  Gate gate;
  Router router = EchoRouter();
  // The handler waits in the gate until gate.Open below, keeping one handler busy for the whole
  // test.
  router.Handle("POST", "/slow", [&](const ServerRequest& request) {
    gate.Arrive(request.stop);
    return Response{.status = 200, .body = "slow"};
  });
  auto server = StartServer(std::move(router), LocalOptions());
  auto slow = std::async(std::launch::async, [&] { return Post(*server, "/slow", ""); });
  ASSERT_TRUE(gate.WaitArrived());
  // Several at once, on both kinds of route, while the slow one still runs.
  std::vector<std::future<Response>> others;
  // Four ordinary and four inline requests run while the slow one is held; each must answer 200
  // before the gate opens.
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return Get(*server, "/hello"); }));
    others.push_back(std::async(std::launch::async, [&] { return Get(*server, "/inline"); }));
  }
  for (auto& other : others) EXPECT_EQ(other.get().status, 200);
  gate.Open();
  EXPECT_EQ(slow.get().body, "slow");
}

TEST(ServerTest, HandlerExceptionAnswers500AndIsLogged) {
  LogCapture log;
  Router router;
  router.Handle("GET", "/throw",
                [](const ServerRequest&) -> Response { throw std::runtime_error("boom"); });
  auto server = StartServer(std::move(router), LocalOptions(&log));
  Response response = Get(*server, "/throw");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Internal Server Error\n");
  // CallHandler turns the exception into one log line with method, path and what(), and into a 500
  // with a text body.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"handler for GET /throw failed: boom"});
}

TEST(ServerTest, StreamsEachPieceAsItIsWritten) {
  Gate gate;
  Router router;
  router.HandleStream(
      "GET", "/deploy/{id}/logs", [&](const ServerRequest& request, ResponseWriter& out) {
        EXPECT_TRUE(out.Start(200, {{"Content-Type", "text/plain; charset=utf-8"}}).has_value());
        EXPECT_TRUE(out.Write("first line\n").has_value());
        // An empty write succeeds and must not end the stream: the zero chunk read below must come
        // only after "second line".
        EXPECT_TRUE(out.Write("").has_value());
        gate.Arrive(request.stop);
        EXPECT_TRUE(out.Write("second line\n").has_value());
        // Send after Start is refused, as the status line is already out.
        EXPECT_FALSE(out.Send(Response{}).has_value());
      });
  auto server = StartServer(std::move(router), LocalOptions());
  RawConnection connection(server->port());
  ASSERT_TRUE(connection.Send("GET /deploy/d1/logs?stream=true HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived());
  // The first piece is on the wire while the handler still holds the second.
  std::string received = connection.ReadUntil("first line\n");
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << received;
  // Chunk sizes are hexadecimal: "b" is 11, the length of "first line\n"; the "c" below is 12 for
  // "second line\n".
  EXPECT_NE(received.find("b\r\nfirst line\n\r\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("second"), std::string::npos);
  gate.Open();
  received = connection.ReadUntil("0\r\n\r\n");
  EXPECT_TRUE(received.ends_with("c\r\nsecond line\n\r\n0\r\n\r\n")) << received;
  // The connection carries the next request.
  ASSERT_TRUE(connection.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(connection.ReadUntil("404 page not found").find("HTTP/1.1 404"), std::string::npos);
}

TEST(ServerTest, StreamingRouteCanAnswerWhole) {
  Router router;
  router.HandleStream("GET", "/logs", [](const ServerRequest&, ResponseWriter& out) {
    // Send before Start answers as a whole response with a length: "Logs not available\n" is 19
    // bytes. A Write after it fails.
    EXPECT_TRUE(out.Send(TextError(404, "Logs not available")).has_value());
    EXPECT_FALSE(out.Write("late").has_value());
  });
  // A handler that writes nothing still yields 200 with an empty body.
  router.HandleStream("GET", "/silent", [](const ServerRequest&, ResponseWriter&) {});
  auto server = StartServer(std::move(router), LocalOptions());
  Response logs = Get(*server, "/logs");
  EXPECT_EQ(logs.status, 404);
  EXPECT_EQ(logs.body, "Logs not available\n");
  EXPECT_EQ(logs.Header("Content-Length"), "19");
  Response silent = Get(*server, "/silent");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
}

TEST(ServerTest, StreamWriteFailsAndStopsOnceTheClientLeft) {
  std::promise<bool> stopped;
  Router router;
  router.HandleStream("GET", "/follow", [&](const ServerRequest& request, ResponseWriter& out) {
    // Writes 16 KiB every 5 ms until a write fails or kPatience passes, then records whether the
    // stop token was requested by then.
    std::string piece(16384, 'x');
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (out.Write(piece) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    stopped.set_value(request.stop.stop_requested());
  });
  auto server = StartServer(std::move(router), LocalOptions());
  {
    // Leaving this scope destroys the connection as soon as the first bytes arrived, so later
    // writes find the client gone.
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send("GET /follow HTTP/1.1\r\nHost: x\r\n\r\n"));
    connection.ReadUntil("xxxx");
  }
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(ServerTest, EnforcesBodyAndHeaderLimits) {
  Router router = EchoRouter();
  auto server = StartServer(std::move(router), LocalOptions());

  // A body of exactly kMaxBodyBytes passes; one byte more gets 413.
  std::string exactly(kMaxBodyBytes, 'a');
  Response accepted = Post(*server, "/echo", exactly);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body.size(), kMaxBodyBytes);

  Response too_large = Post(*server, "/echo", exactly + "a");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Request Entity Too Large\n");

  struct Case {
    std::string name;
    std::string request;
    std::string want_status_line;
  };
  // The announced length of 2097152 (2 MiB) is refused without any body sent; chunk size 100001 is
  // hexadecimal for 1048577 bytes, matching 0x100001; 64 << 10 is 65536 header bytes, and 100
  // fewer pass.
  const std::vector<Case> cases = {
      {"announced length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 "},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      // A header block over 64 KiB, and one just under.
      {"headers",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"headers just under the limit",
       "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
           std::string((64 << 10) - 100, 'c') + "\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    RawConnection connection(server->port());
    connection.Send(c.request);
    // Every case must end with the server closing: the refusals after their error answer, the last
    // case because it asks for Connection: close.
    std::string received = connection.ReadUntilClosed();
    EXPECT_TRUE(received.starts_with(c.want_status_line))
        << c.name << ": " << received.substr(0, 80);
    EXPECT_TRUE(connection.closed()) << c.name;
  }
  // The server still serves ordinary requests after the refusals.
  EXPECT_EQ(Get(*server, "/hello").status, 200);
}

TEST(ServerTest, ContinuesAfterExpect100) {
  auto server = StartServer(EchoRouter(), LocalOptions());
  RawConnection connection(server->port());
  ASSERT_TRUE(connection.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim 100 Continue must arrive before the client sends its 4-byte body, which is then
  // echoed.
  EXPECT_TRUE(connection.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
  ASSERT_TRUE(connection.Send("ping"));
  EXPECT_TRUE(connection.ReadUntil("ping").ends_with("\r\n\r\nping"));
}

TEST(ServerTest, DisconnectsClientsThatDoNotSendTheirHeaders) {
  ServerOptions options = LocalOptions();
  // Three connections: one sends nothing, one stops inside its headers, one is kept alive after a
  // full answer; all must be closed by the 200 ms header time-out.
  options.header_read_timeout = milliseconds(200);
  auto server = StartServer(EchoRouter(), options);

  RawConnection silent(server->port());
  RawConnection partial(server->port());
  ASSERT_TRUE(partial.Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  RawConnection idle(server->port());
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.ReadUntil("hi");

  for (RawConnection* connection : {&silent, &partial, &idle}) {
    connection->ReadUntilClosed();
    EXPECT_TRUE(connection->closed());
  }
  // The first two are closed without any answer, not with a 400.
  EXPECT_EQ(silent.received(), "");
  EXPECT_EQ(partial.received(), "");
}

TEST(ServerTest, HeaderTimeoutSparesEstablishedStreams) {
  const milliseconds header_timeout(100);
  Router router;
  router.HandleStream("GET", "/follow", [&](const ServerRequest&, ResponseWriter& out) {
    (void)out.Write("one\n");
    // Sleeps five header time-outs (500 ms) between two writes; the stream must survive, "4" being
    // the chunk size of "two\n".
    std::this_thread::sleep_for(header_timeout * 5);
    (void)out.Write("two\n");
  });
  ServerOptions options = LocalOptions();
  options.header_read_timeout = header_timeout;
  auto server = StartServer(std::move(router), options);
  RawConnection connection(server->port());
  ASSERT_TRUE(connection.Send("GET /follow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(connection.ReadUntil("0\r\n\r\n").find("4\r\ntwo\n\r\n0\r\n\r\n"), std::string::npos);
}

TEST(ServerTest, SurvivesABurstOfMalformedRequests) {
  LogCapture log;
  auto server = StartServer(EchoRouter(), LocalOptions(&log));
  struct Case {
    std::string name;
    std::string bytes;
    bool answered_400;  // false: the server may also just close
  };
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", true},
      {"binary", std::string("\x00\x01\x02\xff\r\n\r\n", 8), true},
      {"no host", "GET /hello HTTP/1.1\r\n\r\n", true},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"relative target", "GET hello HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"bad version", "GET /hello HTTP/9.9\r\nHost: x\r\n\r\n", true},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost x\r\n\r\n", true},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", true},
      {"two lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       true},
      {"truncated", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
      {"only newlines", "\r\n\r\n\r\n\r\n", false},
  };
  std::vector<std::jthread> clients;
  // Ten rounds of the twelve cases give 120 client threads at once, each checking its own answer.
  for (int round = 0; round < 10; ++round) {
    for (const Case& c : cases) {
      clients.emplace_back([&, c, port = server->port()] {
        RawConnection connection(port);
        connection.Send(c.bytes);
        // The truncated case sends 3 of its 10 announced body bytes, then closes from the client
        // side without reading.
        if (c.name == "truncated") connection.Close();
        std::string received = c.name == "truncated" ? "" : connection.ReadUntilClosed();
        if (c.answered_400) {
          EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n"))
              << c.name << ": " << received;
        }
      });
    }
  }
  // Destroying the jthreads joins them all before the final check that the server still answers.
  clients.clear();
  EXPECT_EQ(Get(*server, "/hello").body, "hi");
}

TEST(ServerTest, RefusesCrossOriginChangesWith403) {
  Router router = EchoRouter();
  // This route takes any origin, so the cross-origin POST to it below passes.
  router.Handle("POST", "/open", [](const ServerRequest&) { return Response{.status = 200}; },
                {.origin = OriginPolicy::kAnyOrigin});
  auto server = StartServer(std::move(router), LocalOptions());
  std::string self = fmt::format("http://127.0.0.1:{}", server->port());

  // A POST naming a foreign origin, or a foreign Referer, gets 403; the server's own origin, no
  // origin at all and a GET all pass.
  Response refused = Post(*server, "/echo", "x", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden\n");
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Post(*server, "/echo", "x", {{"Referer", "https://evil.example/a"}}).status, 403);
  EXPECT_EQ(Post(*server, "/echo", "x", {{"Origin", self}}).status, 200);
  EXPECT_EQ(Post(*server, "/echo", "x").status, 200);
  EXPECT_EQ(Get(*server, "/hello", {{"Origin", "https://evil.example"}}).status, 200);
  EXPECT_EQ(Post(*server, "/open", "x", {{"Origin", "https://evil.example"}}).status, 200);
}

// Whether a new connection gets an answer to a request, rather than being closed unanswered.
bool Served(int port) {
  RawConnection connection(port);
  // Connection: close makes the server end the connection after its answer, so the read ends.
  connection.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return connection.ReadUntilClosed().starts_with("HTTP/1.1 200 ");
}

TEST(ServerTest, ClosesConnectionsBeyondTheLimitAtOnce) {
  ServerOptions options = LocalOptions();
  // Two places: two kept-alive connections fill them and the third is closed unanswered.
  options.max_connections = 2;
  auto server = StartServer(EchoRouter(), options);
  RawConnection first(server->port());
  RawConnection second(server->port());
  for (RawConnection* connection : {&first, &second}) {
    ASSERT_TRUE(connection->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(connection->ReadUntil("hi").find("200 OK"), std::string::npos);
  }
  RawConnection third(server->port());
  third.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.ReadUntilClosed(), "");
  EXPECT_TRUE(third.closed());
  // The kept-alive ones are still served, and a place that came free is taken again.
  ASSERT_TRUE(first.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Being at the limit does not make the server ask kept-alive clients to close.
  EXPECT_EQ(first.ReadUntilCount("200 OK", 2).find("Connection: close"), std::string::npos);
  EXPECT_EQ(first.Count("200 OK"), 2u);
  // The place frees only when the second connection's session has ended, some time after the
  // client closes, so the check polls.
  second.Close();
  EXPECT_TRUE(Eventually([&] { return Served(server->port()); }));
}

TEST(ServerTest, AnswersBusyWhenHandlerThreadsAndQueueAreFull) {
  Gate gate;
  Router router = EchoRouter();
  router.Handle("GET", "/slow", [&](const ServerRequest& request) {
    gate.Arrive(request.stop);
    return Response{.status = 200, .body = "slow"};
  });
  ServerOptions options = LocalOptions();
  // One handler thread and a queue of one: the held /slow fills the thread.
  options.max_handler_threads = 1;
  options.handler_queue_limit = 1;
  auto server = StartServer(std::move(router), options);
  RawConnection running(server->port());
  ASSERT_TRUE(running.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived());
  // With the one thread busy, one of these two waits in the queue and the other finds it full.
  RawConnection one(server->port());
  RawConnection other(server->port());
  ASSERT_TRUE(one.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Which of the two requests got the queue place is not known; only the refused one can receive
  // bytes before the gate opens, so the first to receive is taken as refused.
  ASSERT_TRUE(Eventually([&] {
    one.ReadUntil("\r\n\r\n", milliseconds(10));
    other.ReadUntil("\r\n\r\n", milliseconds(10));
    return !one.received().empty() || !other.received().empty();
  }));
  RawConnection& refused = one.received().empty() ? other : one;
  RawConnection& queued = one.received().empty() ? one : other;
  std::string answer = refused.ReadUntil("server busy\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nserver busy\n")) << answer;
  // Inline routes never wait for a handler thread.
  EXPECT_EQ(Get(*server, "/inline").status, 200);

  // Opening the gate lets /slow finish and the queued request run on the freed thread.
  gate.Open();
  EXPECT_NE(running.ReadUntil("slow").find("200 OK"), std::string::npos);
  EXPECT_NE(queued.ReadUntil("hi").find("200 OK"), std::string::npos);
  // The refused connection stays usable.
  ASSERT_TRUE(refused.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(refused.ReadUntil("hi").find("200 OK"), std::string::npos);
}

TEST(ServerTest, AnswersBusyBeyondTheStreamLimitWhileOtherRoutesGoOn) {
  Gate gate;
  Router router = EchoRouter();
  router.HandleStream("GET", "/follow", [&](const ServerRequest& request, ResponseWriter& out) {
    (void)out.Write("first\n");
    gate.Arrive(request.stop);
  });
  ServerOptions options = LocalOptions();
  // One stream place; State builds the stream pool with a queue limit of 0, so a second stream is
  // refused at once rather than queued.
  options.max_streams = 1;
  options.max_handler_threads = 1;
  auto server = StartServer(std::move(router), options);
  RawConnection following(server->port());
  ASSERT_TRUE(following.Send("GET /follow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate.WaitArrived());

  Response refused = Get(*server, "/follow");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "server busy\n");
  // Streams have threads of their own: the one handler thread is free for ordinary routes.
  EXPECT_EQ(Get(*server, "/hello").body, "hi");

  gate.Open();
  // Once the gate opens the handler returns and the terminating zero chunk is sent.
  EXPECT_TRUE(following.ReadUntil("0\r\n\r\n").ends_with("0\r\n\r\n"));
  // The stream's place comes free once its handler returned.
  EXPECT_TRUE(Eventually([&] { return Get(*server, "/follow").status == 200; }));
}

TEST(ServerTest, RefusesHostsNotAllowedBeforeRouting) {
  LogCapture log;
  ServerOptions options = LocalOptions(&log);
  // Allows loopback names and node.example; any other Host value is refused before a route is
  // looked up.
  options.allowed_host = HostAllowList().AllowLoopback().AllowHost("node.example").Predicate();
  Router router = EchoRouter();
  router.HandleWebSocket(
      "/ws", [](const ServerRequest&, std::shared_ptr<WebSocket>) { return WebSocketCallbacks{}; });
  auto server = StartServer(std::move(router), options);
  // The headers of a version 13 WebSocket handshake, appended to the two WebSocket cases.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string want_status_line;
  };
  // An unknown path with a foreign host gets 403, not 404, since the host check comes first;
  // HTTP/1.0 without Host is refused too, and allowed names match in any case, with or without a
  // port.
  const std::vector<Case> cases = {
      {"rebound name",
       "GET /hello HTTP/1.1\r\nHost: evil.example:4222\r\nOrigin: http://evil.example:4222\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"rebound name, change",
       "POST /echo HTTP/1.1\r\nHost: evil.example:4222\r\nOrigin: http://evil.example:4222\r\n"
       "Content-Length: 1\r\n\r\nx",
       "HTTP/1.1 403 Forbidden"},
      {"rebound name, unknown path", "GET /nothing HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"rebound name, WebSocket",
       "GET /ws HTTP/1.1\r\nHost: evil.example:4222\r\nOrigin: http://evil.example:4222\r\n" +
           upgrade + "\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"no host, HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden"},
      {"localhost", "GET /hello HTTP/1.1\r\nHost: localhost:4222\r\n\r\n", "HTTP/1.1 200 OK"},
      {"loopback IPv6", "GET /hello HTTP/1.1\r\nHost: [::1]:4222\r\n\r\n", "HTTP/1.1 200 OK"},
      {"allowed name, any case", "GET /hello HTTP/1.1\r\nHost: Node.Example\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"allowed name, WebSocket",
       "GET /ws HTTP/1.1\r\nHost: node.example\r\nOrigin: https://node.example\r\n" + upgrade +
           "\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.Send(c.request));
    // Reads the status line and headers; the 403 cases then read the body "Forbidden\n".
    std::string received = connection.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(received.starts_with(c.want_status_line + "\r\n"))
        << c.name << ": " << received.substr(0, 80);
    if (c.want_status_line.ends_with("403 Forbidden")) {
      EXPECT_TRUE(connection.ReadUntil("Forbidden\n").ends_with("\r\n\r\nForbidden\n")) << c.name;
    }
  }
  // Only the refused WebSocket upgrade writes a log line; the refused plain requests write none.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WebSocket upgrade error: host evil.example:4222 not allowed"});
}

TEST(ServerTest, StartFailsWhenThePortIsTaken) {
  // The second server asks for the first one's port, so its Open fails with the system's
  // address-in-use text.
  auto first = StartServer(EchoRouter(), LocalOptions());
  ServerOptions options = LocalOptions();
  options.port = first->port();
  Server second(EchoRouter(), options);
  auto started = second.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: address already in use", first->port()));
  // A started server refuses a second Start.
  EXPECT_EQ(first->Start().error().message(), "server already started");
}

// Further addresses share the port of the first; one the host does not have is left out, one that
// is taken fails the start; a bind error names the address as the caller asks.
TEST(ServerTest, ListensOnFurtherAddressesOnTheSamePort) {
  ServerOptions options = LocalOptions();
  // 203.0.113.77 is reserved for documentation and is nobody's address.
  options.more_addresses = {"::1", "203.0.113.77"};
  auto server = StartServer(EchoRouter(), options);
  EXPECT_EQ(Get(*server, "/hello").status, 200);
  // The IPv6 check runs only when a connection to ::1 on that port succeeds, so hosts without IPv6
  // skip it.
  if (platform::TimeTcpConnect("::1", std::to_string(server->port()), kPatience)) {
    auto response = Send(Request{.url = fmt::format("http://[::1]:{}/hello", server->port()),
                                 .headers = {{"Host", "localhost"}},
                                 .timeout = kPatience});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
  }

  ServerOptions taken = LocalOptions();
  taken.address = "::1";
  taken.more_addresses = {"127.0.0.1"};
  taken.port = server->port();
  // An empty address_in_errors yields an empty name in the message, "listen tcp :<port>: ",
  // whichever address failed.
  taken.address_in_errors = "";
  Server second(EchoRouter(), taken);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().message().starts_with(fmt::format("listen tcp :{}: ", server->port())))
      << started.error().message();
}

TEST(ServerTest, ListensOnAllInterfacesByDefault) {
  // Default options listen on all interfaces; the bound port read back is nonzero.
  Server server(EchoRouter(), ServerOptions{});
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(Get(server, "/hello").status, 200);
}

TEST(ServerTest, ShutdownLetsRunningRequestsFinish) {
  Gate gate;
  Router router = EchoRouter();
  router.Handle("POST", "/slow", [&](const ServerRequest& request) {
    gate.Arrive(request.stop);
    return Response{.status = 200, .body = "finished"};
  });
  auto server = StartServer(std::move(router), LocalOptions());
  int port = server->port();
  RawConnection idle(port);  // kept alive, no request: closed by the shutdown
  auto slow = std::async(std::launch::async, [&] { return Post(*server, "/slow", ""); });
  ASSERT_TRUE(gate.WaitArrived());

  // Shutdown runs on its own thread because it blocks until the connections end or kPatience
  // passes.
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(kPatience); });
  idle.ReadUntilClosed();
  EXPECT_TRUE(idle.closed());
  // Shutdown still waits 50 ms later, as the held request has not finished.
  EXPECT_EQ(shutdown.wait_for(milliseconds(50)), std::future_status::timeout);
  gate.Open();
  Response response = slow.get();
  EXPECT_EQ(response.body, "finished");
  // The request running during shutdown is answered with Connection: close.
  EXPECT_EQ(response.Header("Connection"), "close");
  auto stopped = shutdown.get();
  EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
  // After Shutdown returns, the port no longer takes connections.
  EXPECT_FALSE(RawConnection(port).connected());

  // A new server takes the same port at once.
  ServerOptions options = LocalOptions();
  options.port = port;
  auto again = StartServer(EchoRouter(), options);
  EXPECT_EQ(Get(*again, "/hello").body, "hi");
  // A server once started refuses Start even after shutdown.
  EXPECT_EQ(server->Start().error().message(), "server already started");
}

TEST(ServerTest, ShutdownFailsWhenTheDeadlinePasses) {
  Gate gate;
  Router router;
  router.Handle("GET", "/stuck", [&](const ServerRequest& request) {
    gate.Arrive(request.stop);
    return Response{.status = 200, .body = "late"};
  });
  auto server = StartServer(std::move(router), LocalOptions());
  auto stuck = std::async(std::launch::async, [&] { return Get(*server, "/stuck"); });
  ASSERT_TRUE(gate.WaitArrived());
  // The held request keeps one connection open past the 100 ms deadline, and the error counts it.
  auto stopped = server->Shutdown(milliseconds(100));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "deadline of 100ms passed with 1 connection still open");
  gate.Open();
  // The request still gets its answer; the destructor then finds nothing left.
  EXPECT_EQ(stuck.get().body, "late");
}

TEST(ServerTest, DestructorStopsHandlersThatWatchTheirStopToken) {
  std::promise<void> entered;
  Router router;
  router.HandleStream("GET", "/forever", [&](const ServerRequest& request, ResponseWriter& out) {
    (void)out.Write("started\n");
    entered.set_value();
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    // The predicate is never true, so only a stop request ends this wait; the server's destructor
    // must make it.
    never.wait(lock, request.stop, [] { return false; });
  });
  auto server = StartServer(std::move(router), LocalOptions());
  RawConnection connection(server->port());
  ASSERT_TRUE(connection.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  server.reset();
  connection.ReadUntilClosed();
  EXPECT_TRUE(connection.closed());
}

TEST(ServerTest, ShutdownOfAServerNeverStartedSucceeds) {
  Server server(EchoRouter(), LocalOptions());
  // Shutdown of an unstarted server succeeds, and port() stays 0.
  EXPECT_TRUE(server.Shutdown(milliseconds(10)).has_value());
  EXPECT_EQ(server.port(), 0);
}

}  // namespace
}  // namespace tarnix::http
