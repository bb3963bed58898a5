// Timing TCP connections against local sockets: success, refusal, a silent listener, bad input.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/tcp_connect.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A listening socket on a free loopback port of the given family; empty when the family is not
// available here.
class Listener {
 public:
  static std::optional<Listener> Open(int family, int backlog = 8) {
    Listener listener;
    listener.fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.fd_ < 0) return std::nullopt;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(listener.fd_, address, length) != 0 || ::listen(listener.fd_, backlog) != 0 ||
        ::getsockname(listener.fd_, address, &length) != 0) {
      return std::nullopt;
    }
    listener.port_ =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return listener;
  }
  Listener() = default;
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TcpConnect, ConnectsToListeningSockets) {
  struct Case {
    int family;
    std::string host;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1"},
      {AF_INET6, "::1"},
      // A name from the hosts file; when it resolves to ::1 first, the refusal there must not
      // stop the attempt on 127.0.0.1.
      {AF_INET, "localhost"},
  };
  for (const Case& c : cases) {
    auto listener = Listener::Open(c.family);
    if (!listener) {
      ADD_FAILURE() << "cannot listen for " << c.host;
      continue;
    }
    auto elapsed = TimeTcpConnect(c.host, listener->port(), 2s);
    if (c.family == AF_INET6 && !elapsed &&
        elapsed.error().message().find("address not available") != std::string::npos) {
      continue;  // no IPv6 on this machine
    }
    ASSERT_TRUE(elapsed) << c.host << ": " << elapsed.error().message();
    EXPECT_GE(elapsed->count(), 0) << c.host;
  }
}

TEST(TcpConnect, RefusedConnectionFailsWithoutWaitingForTheTimeout) {
  auto listener = Listener::Open(AF_INET);
  ASSERT_TRUE(listener);
  const std::string port = listener->port();
  listener->Close();
  // With an hour's time-out this test only finishes if the refusal ends the attempt.
  auto elapsed = TimeTcpConnect("127.0.0.1", port, std::chrono::hours(1));
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().message(), "connect 127.0.0.1:" + port + ": connection refused");
}

// A listener with a full accept queue drops further handshakes, so the next connection neither
// succeeds nor is refused.
class SilentListener {
 public:
  SilentListener() : listener_(Listener::Open(AF_INET, 0)) {
    if (!listener_) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(listener_->port())));
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
  }
  bool ok() const { return listener_.has_value(); }
  std::string port() const { return listener_->port(); }

 private:
  std::optional<Listener> listener_;
  std::vector<int> fillers_;
};

TEST(TcpConnect, GivesUpOnAListenerThatNeverAnswers) {
  SilentListener listener;
  ASSERT_TRUE(listener.ok());
  auto elapsed = TimeTcpConnect("127.0.0.1", listener.port(), 300ms);
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().message(),
            "connect 127.0.0.1:" + listener.port() + ": timed out after 300ms");
}

TEST(TcpConnect, AStopEndsTheAttemptAtOnce) {
  SilentListener listener;
  ASSERT_TRUE(listener.ok());
  // Requested before the call, and from another thread while the connection hangs: with an
  // hour's time-out the test only finishes if the stop ends the attempt.
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped before" : "stopped during");
    std::stop_source stop;
    if (stop_first) stop.request_stop();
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

TEST(TcpConnect, ReportsInputThatCannotBeResolved) {
  struct Case {
    std::string host;
    std::string port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "no-such-service", "resolve 127.0.0.1: "},
      {"::1", "99999", "resolve ::1: invalid port \"99999\""},
      {"127.0.0.1", "123456789012345678901234567890", "invalid port"},
  };
  for (const Case& c : cases) {
    auto elapsed = TimeTcpConnect(c.host, c.port, 1s);
    ASSERT_FALSE(elapsed) << c.host << " " << c.port;
    EXPECT_THAT(elapsed.error().message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace tarnix::platform
