// Raw TCP and WebSocket clients and a small waiting helper for the tests of the servers; every
// wait is bounded so a fault fails a test instead of hanging it. The network code lives in
// http_clients.cpp, so a test that uses these does not compile the network library's headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tests/support/eventually.h"

namespace tarnix::http::testing {

// Longest any test waits for something that should happen promptly.
inline constexpr std::chrono::seconds kPatience{10};

// Every test of the server core waits with the one shared helper.
using ::tarnix::testing::Eventually;

// A gate a handler waits at until the test opens it (or the server stops the handler); the test
// can wait until a handler arrived.
class Gate {
 public:
  void Arrive(std::stop_token stop) {
    std::unique_lock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool arrived_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

// A plain TCP connection to 127.0.0.1 that sends bytes as given and collects what comes back.
// One thread at a time.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const;

  // False when the server already closed the connection.
  bool Send(std::string_view bytes);

  // Reads until `needle` has arrived (everything received so far is returned), the server
  // closed the connection, or `patience` passed.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds patience = kPatience);
  // Reads until `needle` has arrived `count` times.
  std::string ReadUntilCount(std::string_view needle, size_t count,
                             std::chrono::milliseconds patience = kPatience);
  size_t Count(std::string_view needle) const;
  // Reads until the server closed the connection or `patience` passed.
  std::string ReadUntilClosed(std::chrono::milliseconds patience = kPatience);

  bool closed() const;
  const std::string& received() const;
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A WebSocket client to 127.0.0.1. The handshake sends `host` as the Host header and, when
// given, `origin`. One thread at a time.
class WebSocketClient {
 public:
  WebSocketClient(int port, std::string host, std::optional<std::string> origin,
                  std::string target = "/ws");
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  bool open() const;
  // The server's answer to the handshake: 101 when accepted, and one of its headers ("" when
  // absent).
  unsigned status() const;
  std::string ResponseHeader(std::string_view name) const;

  bool Write(const std::string& text);

  // The next frame's payload, or nullopt when the connection ended or `patience` passed.
  std::optional<std::string> Read(std::chrono::milliseconds patience = kPatience);
  // Whether the last frame read was a text frame.
  bool GotText() const;
  // Whether the last Read ended because the server closed the connection with a close frame, and
  // the code it gave (1000 normal, 1001 going away, 1013 try again later, ...).
  bool ClosedByServer() const;
  int CloseCode() const;
  // Closes the connection from this side with the normal close code.
  void CloseNormally();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnix::http::testing
