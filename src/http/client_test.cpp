// Tests of the HTTP client (libcurl on Linux, WinHTTP on Windows) against in-process fakes on
// 127.0.0.1; those that need a TLS fake are in client_tls_test.cpp.
#include "http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "http/redirect_test_support.h"
#include "http/server.h"
#include "tests/support/fake_device_api.h"
#include "tests/support/fake_raw_server.h"
#include "tests/support/one_connection_server.h"
#include "tests/support/temp_home.h"

namespace tarnix::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using tarnix::testing::FakeDeviceApi;
using tarnix::testing::FakeRawServer;
using tarnix::testing::FakeResponse;
using tarnix::testing::ListenOnLoopback;
using tarnix::testing::OneConnectionServer;
using tarnix::testing::ScopedEnv;

constexpr milliseconds kClientPatience{10000};

// A port on 127.0.0.1 that nothing listens on (free a moment ago).
int UnusedPort() {
  ServerOptions options;
  options.address = "127.0.0.1";
  Server server(Router{}, options);
  EXPECT_TRUE(server.Start().has_value());
  return server.port();
}

// Serves one connection on 127.0.0.1: reads the request, then writes each part in turn and pauses
// for its time after it, then closes. Notes when each part started to go out, on the same clock
// Send uses. Destroying it ends a pause early.
class PacedServer {
 public:
  struct Part {
    std::string bytes;
    milliseconds pause_after{0};
  };

  explicit PacedServer(std::vector<Part> parts) : acceptor_(io_) {
    port_ = ListenOnLoopback(acceptor_);
    thread_ = std::jthread([this, parts = std::move(parts)](std::stop_token stop) {
      boost::system::error_code error;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      if (error || stop.stop_requested()) return;
      std::array<char, 8192> request{};
      socket.read_some(boost::asio::buffer(request), error);
      for (const Part& part : parts) {
        std::unique_lock lock(mutex_);
        written_at_.push_back(Clock::now());
        lock.unlock();
        boost::asio::write(socket, boost::asio::buffer(part.bytes), error);
        lock.lock();
        (void)paused_.wait_for(lock, stop, part.pause_after, [] { return false; });
        if (stop.stop_requested()) return;
      }
    });
  }
  ~PacedServer() {
    thread_.request_stop();
    tarnix::testing::WakeAcceptOn(port_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // When part `index` started to go out; fails the test when it never did.
  Clock::time_point WrittenAt(size_t index) const {
    std::lock_guard lock(mutex_);
    EXPECT_LT(index, written_at_.size());
    return index < written_at_.size() ? written_at_[index] : Clock::time_point::max();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable_any paused_;         // waited on with mutex_, only to be cut short
  std::vector<Clock::time_point> written_at_;  // guarded by mutex_
  std::jthread thread_;
};

TEST(CanonicalHeaderNameTest, CapitalisesEachWord) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x-device-id", "X-Device-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"authorization", "Authorization"},
      {"x", "X"},
      {"x--y", "X--Y"},
      {"user-agent", "User-Agent"},
      {"a b", "a b"},
      {"x-\xc3\xa9", "x-\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderName(c.name), c.want) << c.name;
}

TEST(ClientTest, SendsMethodHeadersAndBody) {
  FakeDeviceApi api;
  api.Respond("POST", "/api/auth/login", {.status = 200, .body = "{\"tokens\":{}}"});
  auto response = Send(Request{.method = "POST",
                               .url = api.url() + "/api/auth/login?x=1",
                               .headers = {{"content-type", "application/json"},
                                           {"x-device-id", "dev-1"},
                                           {"AUTHORIZATION", "Bearer t"},
                                           {"x-empty", ""}},
                               .body = "{\"a\":1}",
                               .timeout = kClientPatience});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"tokens\":{}}");
  EXPECT_EQ(response->Header("content-type"), "application/json");

  auto requests = api.Requests("POST", "/api/auth/login");
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.target, "/api/auth/login?x=1");
  EXPECT_EQ(sent.body, "{\"a\":1}");
  // Names on the wire exactly as canonicalised, in the caller's order; nothing the caller did not
  // ask for but the transport's own Host, Content-Length and (WinHTTP's) Connection, wherever the
  // transport puts them.
  std::vector<std::string> asked;
  std::vector<std::string> added;
  for (const auto& [name, value] : sent.headers) {
    const bool own = name == "Host" || name == "Content-Length" || name == "Connection";
    (own ? added : asked).push_back(name);
  }
  EXPECT_EQ(asked,
            (std::vector<std::string>{"Content-Type", "X-Device-Id", "Authorization", "X-Empty"}));
  EXPECT_EQ(std::count(added.begin(), added.end(), "Host"), 1);
  EXPECT_EQ(std::count(added.begin(), added.end(), "Content-Length"), 1);
  EXPECT_EQ(sent.Header("X-Device-Id"), "dev-1");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer t");
  EXPECT_EQ(sent.Header("X-Empty"), "");
}

TEST(ClientTest, SupportsEveryMethodTheAgentUses) {
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", ""},    {"POST", ""},    {"POST", "{}"}, {"PUT", "{\"x\":1}"},
      {"DELETE", ""}, {"PATCH", "[]"}, {"HEAD", ""},
  };
  FakeDeviceApi api;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string path = "/m" + std::to_string(i);
    api.Respond(c.method, path, {.status = 200});
    auto response = Send(Request{
        .method = c.method, .url = api.url() + path, .body = c.body, .timeout = kClientPatience});
    ASSERT_TRUE(response.has_value()) << c.method << ": " << response.error().message();
    EXPECT_EQ(response->status, 200) << c.method;
    auto requests = api.Requests(c.method, path);
    ASSERT_EQ(requests.size(), 1u) << c.method;
    EXPECT_EQ(requests[0].body, c.body) << c.method;
  }
}

TEST(ClientTest, EveryStatusIsAResponse) {
  FakeDeviceApi api;
  for (int status : {200, 201, 204, 301, 400, 401, 404, 409, 500, 503}) {
    std::string body = status == 204 || status == 301 ? "" : "body " + std::to_string(status);
    api.Respond("GET", "/status", {.status = status, .body = body, .headers = {{"X-Custom", "v"}}});
    auto response = Send(Request{.url = api.url() + "/status", .timeout = kClientPatience});
    ASSERT_TRUE(response.has_value()) << status << ": " << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
    EXPECT_EQ(response->Header("x-custom"), "v");
  }
}

TEST(ClientTest, FollowsASequenceOfAnswers) {
  FakeDeviceApi api;
  api.RespondSequence("POST", "/api/heartbeat",
                      {{.status = 401, .body = "expired"}, {.status = 200, .body = "{}"}});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto response = Send(
        Request{.method = "POST", .url = api.url() + "/api/heartbeat", .timeout = kClientPatience});
    ASSERT_TRUE(response.has_value());
    statuses.push_back(response->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 200, 200}));
  EXPECT_EQ(api.Requests().size(), 3u);
}

TEST(ClientTest, UnhandledPathsGetTheFakes404) {
  FakeDeviceApi api;
  auto response = Send(Request{.url = api.url() + "/nothing", .timeout = kClientPatience});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");
  EXPECT_EQ(api.Requests("GET", "/nothing").size(), 1u);
}

TEST(ClientTest, TimesOutOnASlowServer) {
  FakeDeviceApi api;
  api.Respond("GET", "/slow", {.status = 200, .delay = milliseconds(5000)});
  auto started = std::chrono::steady_clock::now();
  auto response =
      Send(Request{.method = "GET", .url = api.url() + "/slow", .timeout = milliseconds(200)});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            fmt::format("Get \"{}/slow\": request timed out after 200ms", api.url()));
  // The answer would have come after 5 s; the caller was released long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(4000));
}

TEST(ClientTest, TimesOutWaitingForResponseHeaders) {
  FakeDeviceApi api;
  api.Respond("GET", "/api/tunnel/config", {.status = 200, .delay = milliseconds(8000)});
  auto response = Send(Request{.url = api.url() + "/api/tunnel/config",
                               .timeout = kClientPatience,
                               .disable_keep_alive = true,
                               .tls_handshake_timeout = milliseconds(1000),
                               .response_header_timeout = milliseconds(300)});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            fmt::format("Get \"{}/api/tunnel/config\": timed out awaiting response headers "
                        "after 300ms",
                        api.url()));
  EXPECT_EQ(api.Requests()[0].Header("Connection"), "close");
}

TEST(ClientTest, AnAnswerCutShortIsABodyReadFailure) {
  const std::string headers =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    std::string what;
    std::string reply;
    milliseconds hold;
    std::string want;
  };
  const Case cases[] = {
      {"closed early", headers + "{\"success\"", milliseconds(0),
       "transfer closed with 90 bytes remaining to read"},
      {"stalled past the time-out", headers + "{", milliseconds(1500),
       "request timed out after 300ms"},
  };
  for (const Case& c : cases) {
    FakeRawServer server(c.reply, c.hold);
    auto response = Send(Request{.url = server.url() + "/x", .timeout = milliseconds(300)});
    ASSERT_FALSE(response.has_value()) << c.what;
    EXPECT_EQ(response.error().kind(), ErrorKind::kBodyReadFailed) << c.what;
    EXPECT_EQ(response.error().message(), c.want) << c.what;
  }
  // No answer at all is a failure to send, with the method and URL.
  OneConnectionServer silent;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", silent.port());
  auto response = Send(Request{.url = url, .timeout = milliseconds(300)});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), ErrorKind::kUnknown);
  EXPECT_EQ(response.error().message(), "Get \"" + url + "\": request timed out after 300ms");
}

// "302 Found" sending the client on to `location`, and closing so each hop is a new connection.
std::string RedirectTo(const std::string& location, const std::string& extra_headers = "") {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n" + extra_headers +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(ClientTest, AFailureAfterARedirectIsAFailureToSend) {
  const std::string cut_short =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"success\"";
  FakeRawServer cut_short_target(cut_short);
  // A port bound but not listening: connections to it are refused, and no server of a later case
  // can take it meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io);
  const boost::asio::ip::tcp::endpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
  closed.open(any_port.protocol());
  closed.bind(any_port);
  const int closed_port = closed.local_endpoint().port();
  struct Case {
    std::string what;
    std::string reply;
    std::string want_cause;
    ErrorKind want_kind;
    // The same cause in WinHTTP's words (as Wine's says it), where they differ.
    std::string or_cause = "";
  };
  const Case cases[] = {
      {"target refuses the connection",
       RedirectTo(fmt::format("http://127.0.0.1:{}/next", closed_port)), "connection refused",
       ErrorKind::kUnknown},
      {"redirect loop", RedirectTo("/again"), "maximum (10) redirects followed",
       ErrorKind::kUnknown},
      {"redirect to a scheme not allowed", RedirectTo("ftp://127.0.0.1/x"),
       "protocol \"ftp\" not supported or disabled in libcurl", ErrorKind::kUnknown,
       "protocol \"ftp\" not supported"},
      {"interim answer and nothing after", "HTTP/1.1 100 Continue\r\n\r\n",
       "empty reply from server", ErrorKind::kUnknown, "invalid server response"},
      // The final answer arrived after the redirect, so here its body is what broke.
      {"target cuts its body short", RedirectTo(cut_short_target.url() + "/final"),
       "transfer closed with 90 bytes remaining to read", ErrorKind::kBodyReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRawServer server(c.reply);
    const std::string url = server.url() + "/start";
    auto response = Send(Request{.url = url, .timeout = kClientPatience});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), c.want_kind);
    auto want = [&](const std::string& cause) {
      return c.want_kind == ErrorKind::kBodyReadFailed ? cause : "Get \"" + url + "\": " + cause;
    };
    const std::string& message = response.error().message();
    if (c.or_cause.empty() || message != want(c.or_cause)) {
      EXPECT_EQ(message, want(c.want_cause));
    }
  }
}

TEST(ClientTest, FollowsARedirectToTheFinalAnswerAlone) {
  FakeDeviceApi target;
  target.Respond("GET", "/final",
                 {.status = 200, .body = "final", .headers = {{"X-Final", "yes"}}});
  FakeRawServer redirect(RedirectTo(target.url() + "/final", "X-Redirect: yes\r\n"));
  auto response = Send(Request{.url = redirect.url() + "/start", .timeout = kClientPatience});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "final");
  EXPECT_EQ(response->Header("X-Final"), "yes");
  EXPECT_EQ(response->Header("X-Redirect"), std::nullopt);
  EXPECT_EQ(response->Header("Location"), std::nullopt);
  EXPECT_EQ(target.Requests("GET", "/final").size(), 1u);
}

// A download trusted for having come over TLS must not be sent on to plain HTTP elsewhere, where
// anyone on the way could answer; from plain HTTP on this computer the same holds, and this
// computer itself is as safe as the first address. (From https: client_tls_test.cpp.)
TEST(ClientTest, HttpsOnlyRedirectsFromThisComputerStayOnIt) {
  FakeDeviceApi api;
  api.Respond("GET", "/final", {.status = 200, .body = "final"});
  const std::string local = api.url();  // plain http on 127.0.0.1
  const std::string local_by_name = fmt::format("http://localhost:{}", api.port());
  struct Case {
    std::string location;                     // what "/start" answers 302 with
    std::optional<std::string> want_refused;  // the cause, or nullopt: "final" arrives
  };
  const Case cases[] = {
      {"http://release-mirror.invalid/x",
       "redirect to http://release-mirror.invalid/x refused: it leaves https"},
      {"http://user:secret@release-mirror.invalid/x",
       "redirect to http://user:xxxxx@release-mirror.invalid/x refused: it leaves https"},
      {"http://192.0.2.10/x", "redirect to http://192.0.2.10/x refused: it leaves https"},
      {"http://[bad", "redirect to http://[bad refused: it leaves https"},
      {"/final", std::nullopt},
      {local + "/final", std::nullopt},
      {local_by_name + "/final", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    api.Respond("GET", "/start", {.status = 302, .headers = {{"Location", c.location}}});
    const size_t finals = api.Requests("GET", "/final").size();
    const std::string url = local + "/start";
    auto response =
        Send(Request{.url = url, .timeout = kClientPatience, .https_only_redirects = true});
    ExpectFinalOrRefused(response, url, c.want_refused, api, finals);
  }
}

TEST(ClientTest, IsHttpsOrLocal) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"https://releases.example/x", true},
      {"HTTPS://releases.example", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.3.4.5/x", true},
      {"http://[::1]:80/x", true},
      {"http://localhost/x", true},
      {"http://LocalHost:1/x", true},
      {"http://mirror.localhost/x", true},
      {"http://releases.example/x", false},
      {"http://192.0.2.10/x", false},
      {"http://localhost.example/x", false},
      {"http://0.0.0.0/x", false},
      {"ftp://127.0.0.1/x", false},
      {"/relative", false},
      {"http://[bad", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHttpsOrLocal(c.url), c.want) << c.url;
}

TEST(ClientTest, InterimAnswersAreSkipped) {
  PacedServer server({
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
       milliseconds(300)},
      {"HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
  });
  auto response = Send(Request{.url = server.url() + "/x", .timeout = kClientPatience});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  EXPECT_EQ(response->headers,
            (Headers{{"X-Final", "yes"}, {"Content-Length", "2"}, {"Connection", "close"}}));
  // Marked by the final answer's headers, not by the interim ones a pause before.
  EXPECT_GE(response->headers_received_at, server.WrittenAt(1));
}

TEST(ClientTest, NotesWhenTheHeadersArrivedBeforeTheBody) {
  PacedServer server({
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", milliseconds(1000)},
      {"body"},
  });
  auto response = Send(Request{.url = server.url() + "/x", .timeout = kClientPatience});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "body");
  EXPECT_GE(response->headers_received_at, server.WrittenAt(0));
  EXPECT_LT(response->headers_received_at, server.WrittenAt(1));
}

TEST(ClientTest, AStopCancelsTheRequestAtAnyStage) {
  const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{";
  struct Case {
    std::string what;
    // Whether the stop comes before Send starts rather than while it waits.
    bool stopped_before = false;
    bool answers_headers = false;
  };
  const Case cases[] = {
      {"stopped before sending", true, false},
      {"server never answers", false, false},
      {"body never ends", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacedServer server({{c.answers_headers ? headers : "", milliseconds(60000)}});
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(milliseconds(100));
      stop.request_stop();
    });
    const std::string url = server.url() + "/x";
    auto started = Clock::now();
    auto response =
        Send(Request{.url = url, .timeout = milliseconds(30000), .stop = stop.get_token()});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(response.error().message(), "Get \"" + url + "\": request cancelled");
    // Far from the 30 s the request would otherwise have waited.
    EXPECT_LT(Clock::now() - started, milliseconds(10000));
  }
}

TEST(ClientTest, AnOptionLibcurlRefusesStopsTheRequest) {
  // libcurl refuses strings longer than 8,000,000 bytes, and its text keeps its capital.
  const std::string url = "http://127.0.0.1:1/" + std::string(8'000'001, 'a');
  auto response = Send(Request{.url = url, .timeout = kClientPatience});
  ASSERT_FALSE(response.has_value());
  const std::string& message = response.error().message();
  EXPECT_TRUE(message.starts_with("Get \"http://127.0.0.1:1/aaaa")) << message.substr(0, 40);
  EXPECT_TRUE(message.ends_with(
      "\": failed to set libcurl option CURLOPT_URL: A libcurl function was given a bad argument"))
      << message.substr(message.size() - std::min<size_t>(message.size(), 120));
}

TEST(ClientTest, BodySinkTakesTheBodyInPieces) {
  FakeDeviceApi api;
  const std::string big(3 << 20, 'z');
  api.Respond("GET", "/big", {.status = 200, .body = big});
  api.Respond("GET", "/missing", {.status = 404, .body = "gone"});
  std::string received;
  int pieces = 0;
  int seen_status = 0;
  Request request{.url = api.url() + "/big", .timeout = kClientPatience};
  request.body_sink = [&](const Response& head, std::string_view piece) {
    seen_status = head.status;
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(head.status == 200 ? big.size() : 4));
    received.append(piece);
    ++pieces;
    return true;
  };
  auto response = Send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(received, big);
  EXPECT_GT(pieces, 1);

  received.clear();
  request.url = api.url() + "/missing";
  response = Send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(seen_status, 404);
  EXPECT_EQ(received, "gone");

  // A receiver that has had enough stops the transfer.
  request.url = api.url() + "/big";
  request.body_sink = [](const Response&, std::string_view) { return false; };
  response = Send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), ErrorKind::kBodyReadFailed);
  EXPECT_EQ(response.error().message(), "body refused by the receiver");
}

TEST(ClientTest, TimesOutWhenTheTlsHandshakeHangs) {
  OneConnectionServer silent;
  std::string url = fmt::format("https://127.0.0.1:{}/api/tunnel/config", silent.port());
  auto response = Send(Request{.url = url,
                               .timeout = kClientPatience,
                               .tls_handshake_timeout = milliseconds(300),
                               .response_header_timeout = milliseconds(5000)});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            fmt::format("Get \"{}\": connection and TLS handshake timed out after 300ms", url));
}

TEST(ClientTest, ReportsARefusedConnection) {
  int port = UnusedPort();
  auto response = Send(Request{.method = "POST",
                               .url = fmt::format("http://127.0.0.1:{}/api/auth/login", port),
                               .body = "{}",
                               .timeout = kClientPatience});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            fmt::format("Post \"http://127.0.0.1:{}/api/auth/login\": connection refused", port));
}

TEST(ClientTest, ErrorTextNeverShowsAPassword) {
  int port = UnusedPort();
  auto response = Send(Request{.url = fmt::format("http://user:secret@127.0.0.1:{}/x", port),
                               .timeout = kClientPatience});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            fmt::format("Get \"http://user:xxxxx@127.0.0.1:{}/x\": connection refused", port));
}

TEST(ClientTest, RefusesMalformedRequests) {
  struct Case {
    Request request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.url = "http://127.0.0.1:1/x", .headers = {{"X-A", "1\r\nX-Injected: 1"}}},
       "Get \"http://127.0.0.1:1/x\": invalid header field value for \"X-A\""},
      {{.url = "http://127.0.0.1:1/x", .headers = {{"Bad Name", "1"}}},
       "Get \"http://127.0.0.1:1/x\": invalid header field name \"Bad Name\""},
      {{.method = "GET /x", .url = "http://127.0.0.1:1/x"},
       "Get /x \"http://127.0.0.1:1/x\": invalid method \"GET /x\""},
      {{.url = "ftp://127.0.0.1:1/x"}, ""},
      {{.url = "not a url"}, ""},
  };
  for (const Case& c : cases) {
    auto response = Send(c.request);
    ASSERT_FALSE(response.has_value()) << c.request.url;
    if (!c.want.empty()) {
      EXPECT_EQ(response.error().message(), c.want);
    } else {
      EXPECT_TRUE(response.error().message().starts_with("Get \"" + c.request.url + "\": "))
          << response.error().message();
    }
  }
}

TEST(ClientTest, UsesTheProxyOfTheEnvironment) {
  FakeDeviceApi proxy;
  proxy.Respond("GET", "/via-proxy", {.status = 200, .body = "proxied"});
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv env;
    for (const char* unset : {"HTTP_PROXY", "http_proxy", "no_proxy", "NO_PROXY"}) env.Unset(unset);
    env.Set(name, proxy.url());
    auto response = Send(
        Request{.url = "http://tarnix-proxy-test.invalid/via-proxy", .timeout = kClientPatience});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, "proxied");
  }
  auto requests = proxy.Requests("GET", "/via-proxy");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // The absolute form, with the default port spelt out or not (Wine's WinHTTP does).
    EXPECT_TRUE(request.target == "http://tarnix-proxy-test.invalid/via-proxy" ||
                request.target == "http://tarnix-proxy-test.invalid:80/via-proxy")
        << request.target;
    EXPECT_EQ(request.Header("Host"), "tarnix-proxy-test.invalid");
  }
}

TEST(ClientTest, ChoosesTheProxyByScheme) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"http://api.example/x", {{"http_proxy", "http://lower:1"}}, "http://lower:1"},
      {"http://api.example/x", {{"HTTPS_PROXY", "http://secure:1"}}, std::nullopt},
      {"https://api.example/x",
       {{"HTTPS_PROXY", "http://secure:1"}, {"HTTP_PROXY", "http://p:1"}},
       "http://secure:1"},
      {"HTTPS://api.example/x", {{"https_proxy", "http://secure:1"}}, "http://secure:1"},
      {"https://api.example/x",
       {{"HTTP_PROXY", "http://p:1"}, {"ALL_PROXY", "socks5://all:1"}},
       "socks5://all:1"},
      {"http://api.example/x", {{"HTTP_PROXY", ""}, {"all_proxy", "http://all:1"}}, "http://all:1"},
      {"http://api.example/x", {}, std::nullopt},
      // This computer itself is always reached directly.
      {"http://localhost:3443/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"http://LocalHost/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"http://127.0.0.1:3443/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"http://127.8.9.10/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"http://[::1]:3443/x", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"http://128.0.0.1/x", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env.Unset(name);
    }
    for (const auto& [name, value] : c.env) env.Set(name, value);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url;
  }
}

// Where names differ in case only (not on Windows, whose environment ignores case), the upper-case
// one counts.
TEST(ClientTest, UpperCaseProxyVariablesComeFirst) {
  ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) env.Unset(name);
  env.Set("HTTP_PROXY", "http://upper:1");
  env.Set("http_proxy", "http://lower:1");
  EXPECT_EQ(ProxyFromEnvironment("http://api.example/x"), "http://upper:1");
}

TEST(ClientTest, ReachesThisComputerDirectlyDespiteAProxy) {
  FakeDeviceApi api;
  api.Respond("GET", "/direct", {.status = 200, .body = "direct"});
  ScopedEnv env;
  env.Set("HTTP_PROXY", "http://127.0.0.1:1");
  env.Set("http_proxy", "http://127.0.0.1:1");
  auto response = Send(Request{.url = api.url() + "/direct", .timeout = kClientPatience});
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "direct");
}

TEST(ClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  FakeDeviceApi api;
  api.Handle("POST", "/echo", [](const tarnix::testing::RecordedRequest& request) {
    return FakeResponse{.status = 200, .body = request.body};
  });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        auto response = Send(Request{.method = "POST",
                                     .url = api.url() + "/echo",
                                     .body = body,
                                     .timeout = kClientPatience});
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, body);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(api.Requests().size(), 40u);
}

}  // namespace
}  // namespace tarnix::http
