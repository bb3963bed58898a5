// Timing TCP connections on Windows against real loopback sockets: a listener, a closed port, a
// listener that never answers, a stop, and input that cannot be resolved.
#include "platform/windows_shared.h"
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_connect.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A listening socket on a free IPv4 loopback port.
class Listener {
 public:
  // The address has port 0, so bind takes a free port, and getsockname reads it back. If any step
  // fails, the socket is closed and port_ stays 0, which is what ok() reports.
  explicit Listener(int backlog = 8) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // length is in and out: getsockname overwrites address with the bound address.
    int length = sizeof address;
    if (socket_ == INVALID_SOCKET ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, backlog) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Close();
      return;
    }
    // The port arrives in network byte order and is stored in host order.
    port_ = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    // The filler connections are closed before the listening socket.
    for (SOCKET filler : fillers_) ::closesocket(filler);
    Close();
    ::WSACleanup();
  }
  bool ok() const { return port_ != 0; }
  std::string port() const { return std::to_string(port_); }
  void Close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  // Fills the accept queue, so that further handshakes get no answer.
  void Fill() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int i = 0; i < 4; ++i) {
      SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long non_blocking = 1;
      ::ioctlsocket(filler, FIONBIO, &non_blocking);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::vector<SOCKET> fillers_;
};

TEST(WindowsTcpConnectTest, ConnectsToAListeningPort) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  // localhost goes through the resolver and may give ::1 before 127.0.0.1. A failed IPv6 attempt
  // falls through to the next address, because the listener is IPv4 only.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto elapsed = TimeTcpConnect(host, listener.port(), 10s);
    ASSERT_TRUE(elapsed) << host << ": " << elapsed.error().message();
    EXPECT_GT(elapsed->count(), 0);
  }
}

TEST(WindowsTcpConnectTest, AClosedPortIsRefused) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = listener.port();
  // Once the socket is closed, nothing listens on the port. With an hour's time-out, the failure
  // has to come from the refusal, not from the deadline.
  listener.Close();
  auto elapsed = TimeTcpConnect("127.0.0.1", port, std::chrono::hours(1));
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().message(), "connect 127.0.0.1:" + port + ": connection refused");
}

TEST(WindowsTcpConnectTest, GivesUpOnAListenerThatNeverAnswers) {
  // A backlog of 0 plus Fill leaves the handshake unanswered, so only the 300ms deadline can end
  // the attempt. The message repeats timeout.count().
  Listener listener(0);
  ASSERT_TRUE(listener.ok());
  listener.Fill();
  auto elapsed = TimeTcpConnect("127.0.0.1", listener.port(), 300ms);
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().message(),
            "connect 127.0.0.1:" + listener.port() + ": timed out after 300ms");
}

TEST(WindowsTcpConnectTest, AStopEndsTheAttemptAtOnce) {
  Listener listener(0);
  ASSERT_TRUE(listener.ok());
  listener.Fill();
  // With an hour's time-out the test only finishes if the stop ends the attempt.
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped before" : "stopped during");
    std::stop_source stop;
    if (stop_first) stop.request_stop();
    // The stopper is declared after stop, so the jthread is joined at the end of each pass before
    // stop is destroyed.
    std::jthread stopper([&stop, stop_first] {
      if (!stop_first) {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      }
    });
    auto elapsed =
        TimeTcpConnect("127.0.0.1", listener.port(), std::chrono::hours(1), stop.get_token());
    ASSERT_FALSE(elapsed);
    EXPECT_EQ(elapsed.error().message(), "connect 127.0.0.1:" + listener.port() + ": cancelled");
    EXPECT_EQ(elapsed.error().kind(), ErrorKind::kCancelled);
  }
}

TEST(WindowsTcpConnectTest, ReportsInputThatCannotBeResolved) {
  struct Case {
    std::string host;
    std::string port;
    std::string want;
  };
  // A service name the resolver cannot turn into a port gives a resolver error whose wording
  // varies, so only the prefix is checked. 99999 is above 65535 and is rejected before getaddrinfo
  // is called.
  const Case cases[] = {
      {"127.0.0.1", "no-such-service", "resolve 127.0.0.1: "},
      {"::1", "99999", "resolve ::1: invalid port \"99999\""},
  };
  for (const Case& c : cases) {
    auto elapsed = TimeTcpConnect(c.host, c.port, 10s);
    ASSERT_FALSE(elapsed) << c.host << " " << c.port;
    EXPECT_THAT(elapsed.error().message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace tarnix::platform
