// A peer that answers every connection with fixed bytes: for answers no well-behaved server gives
// (a body cut short, a connection held open mid-answer).
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tarnix::testing {

// Listens on 127.0.0.1 on a free port from construction until destruction. For each connection it
// reads the request (one read), writes `reply` as it is, holds the connection for `hold` and then
// closes it. Connections are served one after another on the server's own thread.
class FakeRawServer {
 public:
  explicit FakeRawServer(std::string reply,
                         std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  ~FakeRawServer();
  FakeRawServer(const FakeRawServer&) = delete;
  FakeRawServer& operator=(const FakeRawServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::testing
