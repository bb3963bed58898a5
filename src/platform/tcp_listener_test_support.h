// Test fixture: listening sockets on loopback, made with each system's own socket calls so the
// connect probe is tested against something it does not share code with.
#pragma once

#include <memory>
#include <string>

namespace tarnix::platform {

class TestListener {
 public:
  // A listener on a free loopback port (::1 when `ipv6`, else 127.0.0.1) with the given accept
  // backlog; null when that family is not available here.
  static std::unique_ptr<TestListener> Open(bool ipv6, int backlog = 8);
  virtual ~TestListener() = default;

  virtual std::string port() const = 0;
  // Stops listening: connections to the port are refused from now on.
  virtual void Close() = 0;
  // Fills the accept queue (of a listener opened with backlog 0) with handshakes nobody accepts,
  // so the system drops further ones: a connection then neither succeeds nor is refused.
  virtual void Fill() = 0;
};

}  // namespace tarnix::platform
