// Timing TCP connections against local sockets: success, refusal, a silent listener, a stop, bad
// input.
#include "platform/tcp_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/tcp_listener_test_support.h"

namespace tarnix::platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(TcpConnect, ConnectsToListeningSockets) {
  struct Case {
    bool ipv6;
    std::string host;
  };
  const Case cases[] = {
      {false, "127.0.0.1"},
      {true, "::1"},
      // A name from the hosts file; when it resolves to ::1 first, the refusal there must not
      // stop the attempt on 127.0.0.1.
      {false, "localhost"},
  };
  for (const Case& c : cases) {
    auto listener = TestListener::Open(c.ipv6);
    if (!listener) {
      if (!c.ipv6) ADD_FAILURE() << "cannot listen for " << c.host;
      continue;  // no IPv6 on this machine
    }
    auto elapsed = TimeTcpConnect(c.host, listener->port(), 2s);
    if (c.ipv6 && !elapsed &&
        elapsed.error().message().find("address not available") != std::string::npos) {
      continue;  // no IPv6 on this machine
    }
    ASSERT_TRUE(elapsed) << c.host << ": " << elapsed.error().message();
    EXPECT_GE(elapsed->count(), 0) << c.host;
  }
}

TEST(TcpConnect, RefusedConnectionFailsWithoutWaitingForTheTimeout) {
  auto listener = TestListener::Open(false);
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
std::unique_ptr<TestListener> SilentListener() {
  auto listener = TestListener::Open(false, 0);
  if (listener) listener->Fill();
  return listener;
}

TEST(TcpConnect, GivesUpOnAListenerThatNeverAnswers) {
  auto listener = SilentListener();
  ASSERT_TRUE(listener);
  auto elapsed = TimeTcpConnect("127.0.0.1", listener->port(), 300ms);
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().message(),
            "connect 127.0.0.1:" + listener->port() + ": timed out after 300ms");
}

TEST(TcpConnect, AStopEndsTheAttemptAtOnce) {
  auto listener = SilentListener();
  ASSERT_TRUE(listener);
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
        TimeTcpConnect("127.0.0.1", listener->port(), std::chrono::hours(1), stop.get_token());
    ASSERT_FALSE(elapsed);
    EXPECT_EQ(elapsed.error().message(), "connect 127.0.0.1:" + listener->port() + ": cancelled");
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
